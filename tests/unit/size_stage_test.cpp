/*
 * Tests the size stage of the duplicate search. Each case builds a temporary tree of regular,
 * sparse, hidden, linked and special files, then calls quorrin::Reset, then runs
 * quorrin::StageSize over one or more locations. It checks both the returned size map and the
 * status published through quorrin::Status. Reset comes before every StageSize call, so the
 * TotalCount, Location and Count checks see only that run. Table tests also fix the exact
 * behaviour of LowerUnicode, ExtensionKey and CleanPath.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "quorrin/size_stage.h"
#include "quorrin/state.h"
#include "support/fixture.h"
#include "unit/search_support.h"

namespace {

namespace fs = std::filesystem;
using quorrin::ExtensionSet;
using quorrin::SizeMap;

// Base names of every candidate, in map order.
std::vector<std::string> CandidateNames(const SizeMap& m) {
  std::vector<std::string> names;
  for (const auto& [size, paths] : m)
    for (const std::string& p : paths) names.push_back(fs::path(p).filename().string());
  // Sorting makes the result independent of map and walk order, so each expected list is written
  // in byte order; "Photo.JPG" sorts before "a.jpeg" because uppercase letters come before
  // lowercase.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SizeStage, LowerUnicodeAndExtensionKey) {
  struct Case {
    std::string in, lower;
  };
  // Each case pairs an input with the exact bytes LowerUnicode must return; the empty string maps
  // to itself, and the leading space and dot of " .MP3" are kept while only the letters change.
  for (const Case& c : std::vector<Case>{{"JPG", "jpg"},
                                         {"\xC3\x84" "BC", "\xC3\xA4" "bc"},              // ÄBC
                                         {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x83"},  // ΣΑΣ, no final sigma
                                         {"\xC4\xB0", "i"},                              // İ, simple mapping
                                         {"\xFF" "A\xC3", "\xFF" "a\xC3"},               // invalid bytes kept
                                         {" .MP3", " .mp3"},
                                         {"", ""}}) {
    EXPECT_EQ(quorrin::LowerUnicode(c.in), c.lower) << c.in;
  }
  struct Key {
    std::string name, key;
  };
  // The key is the text after the last dot, lowercased: "archive.tar.gz" gives "gz", while
  // "Makefile", a bare "jpg" and "a." give the empty key, which is why the file named jpg is not
  // taken by the "include jpg" filter below.
  for (const Key& k : std::vector<Key>{{"archive.tar.gz", "gz"},
                                       {"Photo.JPG", "jpg"},
                                       {"Makefile", ""},
                                       {"a.", ""},
                                       {"jpg", ""},
                                       {"x.J\xFF" "PG", "j\xFF" "pg"}}) {
    EXPECT_EQ(quorrin::ExtensionKey(k.name), k.key) << k.name;
  }
}

TEST(SizeStage, CleanPath) {
  struct Case {
    std::string in, out;
  };
  // Cleaning is lexical. Doubled separators and "." segments drop, and ".." removes the segment
  // before it. At the root, ".." stays at "/", but in a relative path a surplus ".." is kept, so
  // "a/../../b" gives "../b". A trailing slash drops except on "/" itself, and an empty result
  // becomes ".".
  for (const Case& c : std::vector<Case>{{"/a/b/", "/a/b"},
                                         {"/a//b/./c", "/a/b/c"},
                                         {"/a/b/../c", "/a/c"},
                                         {"/../a", "/a"},
                                         {"a/../../b", "../b"},
                                         {"./a", "a"},
                                         {"/", "/"},
                                         {"", "."},
                                         {"a/..", "."}}) {
    EXPECT_EQ(quorrin::CleanPath(c.in), c.out) << c.in;
  }
}

TEST(SizeStage, FilterTable) {
  qtest::InitOnce();
  qtest::TempTree t;
  for (const char* name : {"Photo.JPG", "a.jpg", "a.jpeg", "jpg", "arch.tar.GZ", "\xC3\x9Cn.\xC3\x84" "BC"})
    t.File(std::string("f/") + name, std::string(100, 'x'));
  // Sparse files reach their size without writing data; with min and max measured in millions of
  // bytes, 500000 is exactly 0.5 and 500001 is one byte over, so the cases below show both bounds
  // are inclusive.
  qtest::SparseFile(t.Path("f/half.bin"), 500000);
  qtest::SparseFile(t.Path("f/halfplus.bin"), 500001);
  t.File("f/empty.jpg", "");
  // Every non-empty file; empty.jpg is absent even from the min 0 case, so zero-byte files are
  // never candidates.
  const std::vector<std::string> all = {"Photo.JPG", "a.jpeg", "a.jpg", "arch.tar.GZ", "half.bin", "halfplus.bin",
                                        "jpg", "\xC3\x9Cn.\xC3\x84" "BC"};
  struct Case {
    const char* what;
    ExtensionSet ext;
    bool include;
    double min, max;
    std::vector<std::string> expected;
  };
  // Fields are label, extension set, include or exclude, then min and max where -1 means no bound.
  // The lowercased key is matched, so "Photo.JPG" passes "jpg" but "a.jpeg" does not. Bounds are
  // truncated toward zero first: -1.5 becomes -1, meaning no bound, -0.9 becomes 0, which rejects
  // every non-empty file, and -2 rejects them too.
  const std::vector<Case> cases = {
      {"include jpg", {{"jpg", 1}}, true, -1, -1, {"Photo.JPG", "a.jpg"}},
      {"exclude jpg", {{"jpg", 1}}, false, -1, -1,
       {"a.jpeg", "arch.tar.GZ", "half.bin", "halfplus.bin", "jpg", "\xC3\x9Cn.\xC3\x84" "BC"}},
      {"include nothing", {}, true, -1, -1, {}},
      {"exclude nothing", {}, false, -1, -1, all},
      {"last extension only", {{"gz", 1}, {"tar", 1}}, true, -1, -1, {"arch.tar.GZ"}},
      {"non-ASCII extension", {{"\xC3\xA4" "bc", 1}}, true, -1, -1, {"\xC3\x9Cn.\xC3\x84" "BC"}},
      {"min 0.5 inclusive", {}, false, 0.5, -1, {"half.bin", "halfplus.bin"}},
      {"max 0.5 inclusive", {}, false, -1, 0.5,
       {"Photo.JPG", "a.jpeg", "a.jpg", "arch.tar.GZ", "half.bin", "jpg", "\xC3\x9Cn.\xC3\x84" "BC"}},
      {"min and max 0.5", {}, false, 0.5, 0.5, {"half.bin"}},
      {"max -1.5 truncates to no bound", {}, false, -1, -1.5, all},
      {"max -2 passes nothing", {}, false, -1, -2, {}},
      {"max -0.9 truncates to 0", {}, false, -1, -0.9, {}},
      {"min 0 lets non-empty files pass", {}, false, 0, -1, all},
      {"huge max", {}, false, -1, 1e300, all},
  };
  for (const Case& c : cases) {
    quorrin::Reset();
    auto r = quorrin::StageSize({t.Path("f")}, c.ext, c.include, c.min, c.max);
    // half.bin and halfplus.bin each have a size of their own yet are expected in the map, so a
    // size kept here need not be shared by two files.
    EXPECT_EQ(CandidateNames(r.duplicateSizeData), c.expected) << c.what;
    // TotalCount equals the number of files that passed the filters, not the number in shared
    // sizes.
    EXPECT_EQ(quorrin::Status().TotalCount, static_cast<int64_t>(c.expected.size())) << c.what;
  }
}

TEST(SizeStage, SizeLimitOfTenToTheEleven) {
  qtest::InitOnce();
  qtest::TempTree t;
  // A file of exactly kMaxCandidateBytes is accepted; one byte more is dropped and not counted.
  qtest::SparseFile(t.Path("big/a"), quorrin::kMaxCandidateBytes);
  qtest::SparseFile(t.Path("big/b"), quorrin::kMaxCandidateBytes + 1);
  quorrin::Reset();
  auto r = quorrin::StageSize({t.Path("big")}, {}, false, -1, -1);
  ASSERT_EQ(r.duplicateSizeData.size(), 1u);
  EXPECT_EQ(r.duplicateSizeData.begin()->first, quorrin::kMaxCandidateBytes);
  EXPECT_EQ(r.duplicateSizeData.begin()->second, std::vector<std::string>{t.Path("big/a")});
  quorrin::SearchStatus s = quorrin::Status();
  EXPECT_EQ(s.TotalCount, 1);
  // 10^11 bytes in millions of bytes is 100000.
  EXPECT_EQ(s.TotalSize, 100000.0);
  EXPECT_EQ(s.Location, "");  // the skipped file is not published
}

// A tree with hidden entries, links, special files and two size groups.
struct WalkTree {
  qtest::TempTree t;
  // Gives three 1000-byte and two 2000-byte visible files, plus hidden files of the same sizes, an
  // empty file, two symlinks, a FIFO and a Unix socket, so only the five visible regular files
  // should be taken.
  WalkTree() {
    t.File("w/B.txt", std::string(1000, 'b'));
    t.File("w/a.txt", std::string(1000, 'a'));
    t.File("w/sub/c.txt", std::string(1000, 'c'));
    t.File("w/sub2/d.txt", std::string(2000, 'd'));
    t.File("w/e.txt", std::string(2000, 'e'));
    t.File("w/.profile", std::string(1000, 'p'));
    t.File("w/.cache/h.txt", std::string(1000, 'h'));
    t.File("w/sub/.hidden/i.txt", std::string(1000, 'i'));
    t.File("w/empty.txt", "");
    fs::create_directory_symlink(t.Path("w/sub"), t.Path("w/link"));
    fs::create_symlink(t.Path("w/a.txt"), t.Path("w/flink"));
    EXPECT_EQ(::mkfifo(t.Path("w/fifo").c_str(), 0644), 0);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sp = t.Path("w/sock");
    // The socket is bound only when the path and its terminator fit in sun_path; on a long
    // temporary path the socket entry is simply absent.
    if (sp.size() < sizeof addr.sun_path) {
      std::memcpy(addr.sun_path, sp.c_str(), sp.size() + 1);
      EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    ::close(s);
  }
  std::string P(const std::string& rel) const { return t.Path(rel); }
};

TEST(SizeStage, WalkOrderHiddenLinksAndSpecialFiles) {
  qtest::InitOnce();
  WalkTree w;
  quorrin::Reset();
  auto r = quorrin::StageSize({w.P("w")}, {}, false, -1, -1);
  // Within a size, paths come in byte order of their full spelling, B.txt before a.txt, and the
  // hidden files of equal size are left out.
  SizeMap expected = {{1000, {w.P("w/B.txt"), w.P("w/a.txt"), w.P("w/sub/c.txt")}},
                      {2000, {w.P("w/e.txt"), w.P("w/sub2/d.txt")}}};
  EXPECT_EQ(r.duplicateSizeData, expected);
  // Five candidates in two sizes give 5 - 2 = 3 files beyond the first of each size.
  EXPECT_EQ(r.duplicateFileCount, 3);
  quorrin::SearchStatus s = quorrin::Status();
  EXPECT_EQ(s.Stage, 1);
  EXPECT_EQ(s.Input, std::vector<std::string>{w.P("w")});
  EXPECT_EQ(s.TotalCount, 5);
  // 3 × 1000 + 2 × 2000 = 7000 bytes, reported as 0.007.
  EXPECT_DOUBLE_EQ(s.TotalSize, 0.007);
  // The empty file is the only non-candidate met; a.txt had already made one potential duplicate.
  EXPECT_EQ(s.Location, w.P("w/empty.txt"));
  EXPECT_EQ(s.Count, 1);
}

TEST(SizeStage, LocationForms) {
  qtest::InitOnce();
  WalkTree w;
  struct Case {
    std::string location;
    SizeMap expected;
  };
  const std::string root = w.t.root().string();
  // Missing paths, hidden folders and files, links to a folder or a file, a FIFO and the empty
  // string each contribute nothing, and the unclean folder form still skips sub/.hidden.
  const std::vector<Case> cases = {
      // Entries are joined in clean form; a file location keeps its own spelling.
      {root + "//w/../w/sub/", {{1000, {root + "/w/sub/c.txt"}}}},
      {root + "/w/./a.txt", {{1000, {root + "/w/./a.txt"}}}},
      {root + "/w/missing", {}},
      {root + "/w/.cache", {}},
      {root + "/w/.profile", {}},
      {root + "/w/link", {}},
      {root + "/w/flink", {}},
      {root + "/w/fifo", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    quorrin::Reset();
    auto r = quorrin::StageSize({c.location}, {}, false, -1, -1);
    EXPECT_EQ(r.duplicateSizeData, c.expected) << c.location;
  }
}

TEST(SizeStage, SameFileIsTakenOnce) {
  qtest::InitOnce();
  qtest::TempTree t;
  t.File("x/a.txt", "12345");
  t.File("x/sub/b.txt", "67890");
  fs::create_hard_link(t.Path("x/a.txt"), t.Path("x/hl.txt"));
  struct Case {
    std::vector<std::string> locations;
  };
  // Each list must give one size-5 group of two paths and two counted files: repeated or nested
  // locations, a file named alongside its folder, and hl.txt, which shares a.txt's file, are taken
  // once.
  for (const Case& c : std::vector<Case>{{{t.Path("x")}},
                                         {{t.Path("x"), t.Path("x")}},
                                         {{t.Path("x/sub"), t.Path("x")}},
                                         {{t.Path("x"), t.Path("x/sub")}},
                                         {{t.Path("x/a.txt"), t.Path("x")}},
                                         {{t.Path("x"), t.Path("x/hl.txt")}}}) {
    quorrin::Reset();
    auto r = quorrin::StageSize(c.locations, {}, false, -1, -1);
    ASSERT_EQ(r.duplicateSizeData.size(), 1u);
    EXPECT_EQ(r.duplicateSizeData.at(5).size(), 2u) << c.locations.size();
    EXPECT_EQ(r.duplicateFileCount, 1);
    EXPECT_EQ(quorrin::Status().TotalCount, 2);
  }
}

TEST(SizeStage, UnlistableFolderContributesNothing) {
  qtest::InitOnce();
  qtest::TempTree t;
  t.File("u/open/a.txt", "same");
  t.File("u/shut/b.txt", "same");
  t.File("u/z.txt", "same");
  ::chmod(t.Path("u/shut").c_str(), 0);
  quorrin::SizeStageResult r;
  {
    qtest::WithoutPermissionOverride noOverride;
    quorrin::Reset();
    // b.txt is passed both through its folder and by name, and neither reaches it, since mode 0 on
    // its folder denies search permission.
    r = quorrin::StageSize({t.Path("u"), t.Path("u/shut/b.txt")}, {}, false, -1, -1);
  }
  // z.txt and open/a.txt still form a group, so one unreadable folder does not stop the walk of
  // its siblings.
  SizeMap expected = {{4, {t.Path("u/open/a.txt"), t.Path("u/z.txt")}}};
  EXPECT_EQ(r.duplicateSizeData, expected);
}

TEST(SizeStage, ThousandFoldersDeepWithFewDescriptors) {
  qtest::InitOnce();
  qtest::TempTree t;
  std::string rel = "deep";
  t.File("deep/top.txt", "1234567");
  // Builds 1000 nested "d" folders under deep, with mid.txt after the 500th (i == 499) and
  // deep.txt at the bottom; all three files hold 7 bytes.
  for (int i = 0; i < 1000; ++i) {
    rel += "/d";
    if (i == 499) t.File(rel + "/mid.txt", "1234567");
  }
  t.File(rel + "/deep.txt", "1234567");
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // With only 128 descriptors, a walk holding one open descriptor per level would fail long before
  // depth 1000; the test requires the stage to reach the bottom anyway.
  low.rlim_cur = 128;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  quorrin::Reset();
  auto r = quorrin::StageSize({t.Path("deep")}, {}, false, -1, -1);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  // "deep" plus 500 "/d" pieces is 4 + 2 × 500 characters. deep.txt sorts first because "/d"
  // precedes "/m", and top.txt sorts last because "t" follows "d".
  SizeMap expected = {{7, {t.Path(rel + "/deep.txt"), t.Path(rel.substr(0, 4 + 2 * 500) + "/mid.txt"),
                           t.Path("deep/top.txt")}}};
  EXPECT_EQ(r.duplicateSizeData, expected);
}

TEST(SizeStage, NamesWithNewlinesAndInvalidUtf8) {
  qtest::InitOnce();
  qtest::TempTree t;
  // Names with a newline or with bytes that are not UTF-8 must survive intact, and the uppercase
  // .TXT still matches "txt".
  std::string odd1 = t.File("n/line\nbreak.TXT", "abc");
  std::string odd2 = t.File("n/bad\xFF\xFE.txt", "abc");
  quorrin::Reset();
  auto r = quorrin::StageSize({t.Path("n")}, {{"txt", 1}}, true, -1, -1);
  // odd2 precedes odd1 because "bad" sorts before "line".
  SizeMap expected = {{3, {odd2, odd1}}};
  EXPECT_EQ(r.duplicateSizeData, expected);
}

}  // namespace
