/*
 * Exercises the POST /fix/ endpoint of a running test server, which takes a JSON object with
 * "keep" and "delete" path lists. Each test builds files in a temporary tree, posts a body made by
 * Body, and checks the status, the answer text, the lines captured by qtest::CapturedLines, and
 * whether files still exist afterwards. Successful calls answer the deletion record as JSON.
 * Refused groups answer 409, and decode or engine failures answer 500. In every refused or failed
 * case the copy must survive.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "quorrin/json.h"
#include "quorrin/state.h"
#include "support/fixture.h"

namespace {

// Uses lstat, so a path counts as present even when it is a dangling symbolic link; only whether
// the call succeeds matters.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string Body(const std::vector<std::string>& keep, const std::vector<std::string>& del) {
  return nlohmann::json{{"keep", keep}, {"delete", del}}.dump();
}

// Each test gets its own server, temporary tree and client; members initialise in declaration
// order, so client can be built from server only because server is declared first.
class FixEndpoint : public ::testing::Test {
 protected:
  qtest::TestServer server;
  qtest::TempTree tree;
  std::unique_ptr<httplib::Client> client = server.Client();

  // Sends the body unchanged with a JSON content type; callers check the Result before
  // dereferencing it, since a failed request yields an empty result.
  httplib::Result PostFix(const std::string& body) { return client->Post("/fix/", body, "application/json"); }
};

TEST_F(FixEndpoint, DeletesCopiesAndAnswersTheRecord) {
  std::string keep = tree.File("keep", "same bytes");
  std::string copy = tree.File("copy", "same bytes");
  // Lines are captured only while this object lives, so it is created before the request.
  qtest::CapturedLines lines;
  auto r = PostFix(Body({keep}, {copy}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  nlohmann::json record = nlohmann::json::parse(r->body);
  // The record maps each deleted path to a count; one deletion of copy gives 1.
  EXPECT_EQ(record.at("DeletedFiles").at(copy), 1);
  EXPECT_FALSE(record.at("DeletedFiles").contains(keep));
  EXPECT_FALSE(Exists(copy));
  EXPECT_TRUE(Exists(keep));
  // Expects one "10" line per file in the group, matching the ten bytes of "same bytes".
  EXPECT_EQ(lines.Lines(), (std::vector<std::string>{"10", "10"}));

  // A second group afterwards: the answer holds both removals.
  std::string keep2 = tree.File("keep2", "other");
  std::string copy2 = tree.File("copy2", "other");
  auto r2 = PostFix(Body({keep2}, {copy2}));
  ASSERT_TRUE(r2);
  ASSERT_EQ(r2->status, 200);
  // The second answer still lists copy, so the record accumulates across requests instead of
  // describing only the latest group.
  nlohmann::json deleted = nlohmann::json::parse(r2->body).at("DeletedFiles");
  EXPECT_EQ(deleted.at(copy), 1);
  EXPECT_EQ(deleted.at(copy2), 1);
}

TEST_F(FixEndpoint, RefusalsAnswer409AndDeleteNothing) {
  std::string keep = tree.File("keep", "hello");
  std::string other = tree.File("other", "jelly");
  std::string copy = tree.File("copy", "hello");
  const std::vector<std::string> bodies = {
      Body({other}, {copy}),                                               // same size, other content
      Body({}, {copy}),                                                    // nothing kept
      nlohmann::json{{"delete", {copy}}}.dump(),                           // no "keep": an empty list
      nlohmann::json{{"delete", {copy}}, {"keep", keep}}.dump(),           // "keep" not an array
      Body({copy, keep}, {copy}),                                          // on both lists
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    qtest::CapturedLines lines;
    auto r = PostFix(body);
    ASSERT_TRUE(r);
    // A refusal is 409 with an empty body, unlike the 500 used for undecodable input.
    EXPECT_EQ(r->status, 409);
    EXPECT_EQ(r->body, "");
    for (const std::string& line : lines.Lines()) EXPECT_EQ(line, "5");  // size lines only
    EXPECT_TRUE(Exists(copy));
  }
}

TEST_F(FixEndpoint, BadBodiesAnswer500) {
  std::string keep = tree.File("keep", "hello");
  std::string copy = tree.File("copy", "hello");
  {
    // Not JSON: the decoder's text on one line.
    qtest::CapturedLines lines;
    // Parses the same bad text locally so the expected line is exactly the library's exception
    // message, whatever its wording.
    std::string text;
    try {
      nlohmann::json unused = nlohmann::json::parse("{\"delete\": oops}");
      (void)unused;
    } catch (const nlohmann::json::exception& e) {
      text = e.what();
    }
    auto r = PostFix("{\"delete\": oops}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(lines.Lines(), std::vector<std::string>{text});
  }
  {
    // A top-level array: nothing printed.
    qtest::CapturedLines lines;
    // A well-formed array is still rejected because the endpoint needs an object, and this failure
    // prints no line.
    auto r = PostFix(nlohmann::json::array({copy}).dump());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_TRUE(lines.Lines().empty());
  }
  // Bodies that would delete the copy if they were taken apart wrongly.
  const std::string valid = Body({keep}, {copy});
  // Each hostile body starts as the valid request, so a decoder that stopped early or skipped
  // errors would delete copy; the last one adds 6 << 20 = 6291456 spaces before the junk.
  const std::vector<std::string> hostile = {
      valid.substr(0, valid.size() - 1) + ",\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
      valid.substr(0, valid.size() - 1) + ",\"x\":\"\xC3\x28\"}",  // not UTF-8
      valid + std::string(6 << 20, ' ') + "x",                        // megabytes, then junk
  };
  for (const std::string& body : hostile) {
    qtest::CapturedLines lines;
    auto r = PostFix(body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    // Exactly one printed line with no newline inside, so the decoder's message cannot spill
    // across lines.
    EXPECT_EQ(lines.Lines().size(), 1u);
    for (const std::string& line : lines.Lines()) EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_TRUE(Exists(copy));
  }
}

TEST_F(FixEndpoint, EngineErrorsArePrintedAndAnswer500) {
  std::string keep = tree.File("keep", "hello");
  std::string copy = tree.File("copy", "hello");
  std::string missing = tree.Path("missing");
  {
    qtest::CapturedLines lines;
    // missing is a path in the tree that was never created, so both existing files print their
    // size 5 first and the third line is the open error.
    auto r = PostFix(Body({keep, missing}, {copy}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(lines.Lines(), (std::vector<std::string>{"5", "5", "open " + missing + ": No such file or directory"}));
  }
  {
    qtest::CapturedLines lines;
    // A number in the delete list is not a path; the size of keep is printed, then one error line
    // whose exact text is not pinned down.
    auto r = PostFix(nlohmann::json{{"keep", {keep}}, {"delete", {copy, 7}}}.dump());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    ASSERT_EQ(lines.Lines().size(), 2u);  // the first size, then the error
    EXPECT_EQ(lines.Lines()[0], "5");
  }
  // Neither failure may delete copy, even though its size matches keep.
  EXPECT_TRUE(Exists(copy));
}

TEST_F(FixEndpoint, EmptyListsAnswerTheRecord) {
  // Extra keys such as "other" are ignored, and empty lists delete nothing but still answer the
  // current record.
  auto r = PostFix(R"({"delete": [], "keep": [], "other": true})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Reads the engine's record while holding recordLock and statusLock, so the expected text is
  // taken under the same locks as the engine state it serialises.
  quorrin::EngineState& e = quorrin::Engine();
  std::lock_guard<std::mutex> record(e.recordLock);
  std::lock_guard<std::mutex> status(e.statusLock);
  EXPECT_EQ(r->body, quorrin::ToJson(e.duplicateBinaryData));
}

}  // namespace
