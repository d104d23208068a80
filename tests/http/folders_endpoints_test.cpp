/*
 * Drives three endpoints of a test server through tables of inputs. POST /path/verify/ checks a
 * JSON array of folder paths for nesting, PUT /handle/ echoes a decimal 64-bit integer in
 * canonical form, and GET /selectfolder/ runs a picker program found on PATH and returns its
 * output. Each case is traced with SCOPED_TRACE so a failure names its input. SearchPath swaps
 * PATH for the lifetime of one object and restores or removes it afterwards.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/fixture.h"

namespace {

TEST(FoldersEndpoints, PathVerifyAnswers) {
  struct Case {
    std::string body;
    int status;
  };
  // 200 means no entry lies inside another, 409 means one does, and 400 means the body is not a
  // JSON array of strings; "/home/ab" is not inside "/home/a", so nesting needs a separator after
  // the prefix.
  const std::vector<Case> cases = {
      {R"([])", 200},
      {R"([5])", 200},                      // fewer than two: nothing is read
      {R"(["/home/a"])", 200},
      {R"(["/home/a", "/home/b", "/srv"])", 200},
      {R"(["/home/a", "/home/a/b"])", 409},
      {R"(["/home/a/b", "/home/a"])", 409},
      {R"(["/home/a", "/home/ab"])", 200},
      {R"(["/x", "/home/a", "/home/a/b"])", 409},  // only the second and third overlap
      {R"([1, "/home/a"])", 400},
      {R"(["/home/a", "/home/b", 5])", 400},
      {R"(["/home/a", "/home/a/b", 5])", 409},      // the overlap comes before the number
      {R"({"a": 1})", 400},
      {R"("/home/a")", 400},
      {"not json", 400},
      {"", 400},
      {"[\"/home/\xFF\", \"/x\"]", 400},             // not UTF-8
      {std::string(100000, '['), 400},               // nested too deep to decode
      {"[\"/" + std::string(5 << 20, 'a') + "\", \"/b\"]", 200},
      {std::string(5 << 20, 'x'), 400},
  };
  qtest::TestServer server;
  qtest::CapturedLines lines;
  auto c = server.Client();
  for (const Case& k : cases) {
    // Traces only the first 60 characters, since some bodies are megabytes long.
    SCOPED_TRACE(k.body.substr(0, 60));
    auto r = c->Post("/path/verify/", k.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->body, "");
  }
  // No case, valid or not, may print anything.
  EXPECT_TRUE(lines.Lines().empty());
}

TEST(FoldersEndpoints, HandleEchoesADecimalInteger) {
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  // Leading zeros and one sign are accepted and dropped, and "-0" becomes "0". The range is a
  // signed 64-bit integer, so 9223372036854775807 passes while 9223372036854775808 fails.
  // Whitespace, exponents, hex and empty text give 400 with an empty body.
  const std::vector<Case> cases = {
      {"0042", 200, "42"},
      {"-0", 200, "0"},
      {"+7", 200, "7"},
      {"0", 200, "0"},
      {"9223372036854775807", 200, "9223372036854775807"},
      {"-9223372036854775808", 200, "-9223372036854775808"},
      {"-00009223372036854775808", 200, "-9223372036854775808"},
      {"42\n", 400, ""},
      {" 42", 400, ""},
      {"", 400, ""},
      {"9223372036854775808", 400, ""},
      {"-9223372036854775809", 400, ""},
      {"99999999999999999999", 400, ""},
      {"+", 400, ""},
      {"-", 400, ""},
      {"+-1", 400, ""},
      {"1e3", 400, ""},
      {"0x10", 400, ""},
      {"4 2", 400, ""},
  };
  qtest::TestServer server;
  auto c = server.Client();
  for (const Case& k : cases) {
    SCOPED_TRACE("body: \"" + k.body + "\"");
    auto r = c->Put("/handle/", k.body, "text/plain");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->body, k.answer);
  }
}

// Puts only the given folder on the executable search path while alive.
class SearchPath {
 public:
  // Records whether PATH was set at all, so an unset PATH is unset again instead of being set to
  // an empty string.
  explicit SearchPath(const std::string& dir) {
    const char* old = std::getenv("PATH");
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv("PATH", dir.c_str(), 1);
  }
  ~SearchPath() {
    if (had_) ::setenv("PATH", old_.c_str(), 1);
    else ::unsetenv("PATH");
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(FoldersEndpoints, SelectFolderRunsThePickerOnTheSearchPath) {
  struct Case {
    const char* name;
    std::string script;  // "" for no picker at all
    int status;
    std::string body;
  };
  // The picker's standard output comes back byte for byte, trailing newlines and spaces included.
  // A nonzero exit, a kill, endless output or a missing picker all give 500 with no partial text.
  const std::vector<Case> cases = {
      {"windows-style answer", "#!/bin/sh\nprintf 'C:\\\\Music'\n", 200, "C:\\Music"},
      {"bytes kept as written, standard error dropped",
       "#!/bin/sh\necho noise >&2\nprintf '/home/u/My Folder\\n \\n'\n", 200, "/home/u/My Folder\n \n"},
      {"empty standard input", "#!/bin/sh\nif read line; then printf 'input'; else printf 'no input'; fi\n", 200,
       "no input"},
      {"prints nothing", "#!/bin/sh\nexit 0\n", 200, ""},
      {"fails after printing", "#!/bin/sh\nprintf '/home/u'\nexit 1\n", 500, ""},
      {"killed", "#!/bin/sh\nprintf '/home/u'\nkill -9 $$\n", 500, ""},
      {"endless output", "#!/bin/sh\nwhile :; do printf '/home/u/very/long/folder/name'; done\n", 500, ""},
      {"missing", "", 500, ""},
  };
  qtest::TestServer server;
  auto c = server.Client();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh folder for each case, so a picker left from an earlier case cannot be found.
    qtest::TempTree bin;
    if (!k.script.empty()) {
      std::string picker = bin.File("SelectFolder.exe", k.script);
      // The script must be executable to be run from the search path.
      ASSERT_EQ(::chmod(picker.c_str(), 0755), 0);
    }
    // PATH is replaced only for this iteration; the destructor restores it before the next case.
    SearchPath path(bin.root().string());
    auto r = c->Get("/selectfolder/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->body, k.body);
  }
}

TEST(FoldersEndpoints, SelectFolderFindsThePickerInALaterSearchPathFolder) {
  qtest::TempTree empty, bin;
  std::string picker = bin.File("SelectFolder.exe", "#!/bin/sh\nprintf '/srv/photos'\n");
  ASSERT_EQ(::chmod(picker.c_str(), 0755), 0);
  // The first folder holds no picker, so success shows the lookup continues through later
  // colon-separated entries.
  SearchPath path(empty.root().string() + ":" + bin.root().string());
  qtest::TestServer server;
  auto r = server.Client()->Get("/selectfolder/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "/srv/photos");
}

}  // namespace
