/*
 * Drives the search endpoints of a real service over loopback HTTP and checks status codes,
 * bodies, headers, diagnostic lines and engine state. Each test starts a TestServer, often hands a
 * fresh TempTree to OwnTempDir, and builds a second tree of files to search. A POST to /search/
 * answers at once while the run goes on, so tests wait with WaitForRunEnd or WaitForRunStage
 * before reading /status/, /data/, /download/ or /errors/. Holding one of the engine's mutexes
 * from the test thread pins a run at a known point, so a concurrent request lands at a predictable
 * moment. CapturedLines records engine output only while it is in scope.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "quorrin/json.h"
#include "quorrin/results.h"
#include "quorrin/state.h"
#include "support/fixture.h"
#include "unit/search_support.h"

namespace {

// Folders go through nlohmann so paths are escaped, while filters are spliced in raw so that
// malformed filter objects can be sent; Body({"/a"}, "{}") gives {"folders":["/a"],"filters":{}}.
std::string Body(const std::vector<std::string>& folders, const std::string& filters) {
  nlohmann::json f = folders;
  return "{\"folders\":" + f.dump() + ",\"filters\":" + filters + "}";
}

using qtest::OwnTempDir;

TEST(SearchEndpoints, RefusedRequests) {
  qtest::TestServer server;
  auto c = server.Client();
  // The same filter object starts a run that answers 200 in the later tests, so each case below
  // breaks exactly one thing.
  const std::string okFilters = "{\"min\":-1,\"max\":-1,\"include\":[],\"exclude\":[]}";
  struct Case {
    const char* what;
    std::string body;
    // Exact diagnostic lines expected; most refusals print nothing, and only filter-level problems
    // print one line.
    std::vector<std::string> lines;
  };
  // The deep-nesting body is far above 8192 bytes and so goes as text/plain; the UTF-8 case
  // inserts a key holding a 0xFF byte right after the opening brace of an otherwise valid body.
  const std::vector<Case> cases = {
      {"not JSON", "folders", {}},
      {"empty body", "", {}},
      {"top-level array", "[]", {}},
      {"no folders", "{\"filters\":" + okFilters + "}", {}},
      {"folders not an array", "{\"folders\":\"/tmp\",\"filters\":" + okFilters + "}", {}},
      {"folder not a string", "{\"folders\":[1],\"filters\":" + okFilters + "}", {}},
      {"no filters", "{\"folders\":[]}", {"invalid filter"}},
      {"filters a string", "{\"folders\":[],\"filters\":\"x\"}", {"invalid filter"}},
      {"no include", Body({}, "{\"min\":-1,\"max\":-1,\"exclude\":[]}"), {}},
      {"no exclude", Body({}, "{\"min\":-1,\"max\":-1,\"include\":[]}"), {}},
      {"include not an array", Body({}, "{\"min\":-1,\"max\":-1,\"include\":\"mp3\",\"exclude\":[]}"), {}},
      {"both lists", Body({}, "{\"min\":-1,\"max\":-1,\"include\":[\"a\"],\"exclude\":[\"b\"]}"),
       {"include and exlcude both provided"}},
      {"include element not a string", Body({}, "{\"min\":-1,\"max\":-1,\"include\":[1],\"exclude\":[]}"), {}},
      {"exclude element not a string", Body({}, "{\"min\":-1,\"max\":-1,\"include\":[],\"exclude\":[null]}"), {}},
      {"no min", Body({}, "{\"max\":-1,\"include\":[],\"exclude\":[]}"), {}},
      {"min a string of digits", Body({}, "{\"min\":\"5\",\"max\":-1,\"include\":[],\"exclude\":[]}"), {}},
      {"max a boolean", Body({}, "{\"min\":-1,\"max\":true,\"include\":[],\"exclude\":[]}"), {}},
      {"deep nesting", "{\"folders\":" + std::string(100000, '[') + std::string(100000, ']') + "}", {}},
      {"invalid UTF-8", Body({}, okFilters).replace(1, 0, "\"\xFF\":1,"), {}},
  };
  for (const Case& k : cases) {
    qtest::CapturedLines lines;
    // Start is recorded first so the loop can show that a refused request leaves the status record
    // untouched.
    quorrin::Time before = quorrin::Status().Start;
    // (httplib itself refuses form-encoded bodies above 8 KiB, so the large case goes as text.)
    auto r = c->Post("/search/", k.body, k.body.size() > 8192 ? "text/plain" : "application/x-www-form-urlencoded; charset=UTF-8");
    ASSERT_TRUE(r) << k.what;
    EXPECT_EQ(r->status, 400) << k.what;
    EXPECT_EQ(r->body, "") << k.what;
    EXPECT_EQ(lines.Lines(), k.lines) << k.what;
    // A refusal must not start a run.
    EXPECT_FALSE(quorrin::Engine().running.load()) << k.what;
    EXPECT_EQ(quorrin::Status().Start, before) << k.what;
  }
}

TEST(SearchEndpoints, ResultsBeforeAnyRun) {
  qtest::TestServer server;
  qtest::TempTree dir;
  OwnTempDir own(dir.root().string());
  {
    // ErrorFiles is reset with both engine locks held, leaving no error record as if no run had
    // happened.
    std::lock_guard<std::mutex> record(quorrin::Engine().recordLock);
    std::lock_guard<std::mutex> status(quorrin::Engine().statusLock);
    quorrin::Engine().duplicateBinaryData.ErrorFiles.reset();
  }
  auto c = server.Client();
  for (const char* path : {"/data/", "/download/"}) {
    auto r = c->Get(path);
    ASSERT_TRUE(r);
    // With no result yet, /data/ and /download/ answer 500 with an empty body.
    EXPECT_EQ(r->status, 500) << path;
    EXPECT_EQ(r->body, "") << path;
  }
  auto e = c->Get("/errors/");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status, 200);
  // The reset pointer serialises as JSON null, while /errors/ still answers 200.
  EXPECT_EQ(e->body, "null");
}

// A whole search over HTTP with an include list that lower-cases and collapses,
// and a result larger than one streamed block.
TEST(SearchEndpoints, SearchAndItsResults) {
  qtest::TestServer server;
  qtest::TempTree dir;
  OwnTempDir own(dir.root().string());
  qtest::TempTree t;
  // a.mp3 and b.MP3 share 5 bytes and the two avi files share 6 bytes, each pair forming one
  // group; the txt pair would form a third group if the include list let it in.
  t.File("m/a.mp3", "sound");
  t.File("m/b.MP3", "sound");
  t.File("m/c.avi", "moving");
  t.File("m/d.AVI", "moving");
  t.File("m/e.txt", "texts");
  t.File("m/f.txt", "texts");
  // 300 more pairs with 150-character names and 9-byte contents from "pair10000" to "pair10299",
  // each content unique to its pair: 300 + 2 = 302 groups, and a JSON result above 64 KiB.
  for (int i = 0; i < 300; ++i) {
    std::string name = "m/many/" + std::string(150, 'n') + std::to_string(i);
    t.File(name + "a.mp3", "pair" + std::to_string(i + 10000));
    t.File(name + "b.mp3", "pair" + std::to_string(i + 10000));
  }
  auto c = server.Client();
  auto r = c->Post("/search/", Body({t.Path("m")}, "{\"min\":-1,\"max\":-1,\"include\":[\"MP3\",\"mp3\",\"Avi\"],\"exclude\":[]}"),
                   "application/x-www-form-urlencoded; charset=UTF-8");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "Search Started");
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  qtest::WaitForRunEnd();

  auto st = c->Get("/status/");
  ASSERT_TRUE(st);
  // Stage 3 is what the status record shows once the run has ended.
  EXPECT_EQ(nlohmann::json::parse(st->body)["Stage"], 3);

  auto data = c->Get("/data/");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->status, 200);
  EXPECT_EQ(data->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  // /data/ serves exactly the sorted result file written to the temporary folder.
  EXPECT_EQ(data->body, qtest::ReadFile(quorrin::ResultPath("search_data_sorted")));
  ASSERT_GT(data->body.size(), 64u * 1024);
  nlohmann::json result = nlohmann::json::parse(data->body);
  ASSERT_EQ(result["Files"].size(), 302u);
  EXPECT_EQ(result["Files"][0]["Size"], 9);  // "pair1xxxx" largest first
  bool sawTxt = false;
  for (const auto& g : result["Files"])
    for (const auto& p : g["Files"]) sawTxt = sawTxt || p.get<std::string>().ends_with(".txt");
  EXPECT_FALSE(sawTxt);

  auto report = c->Get("/download/");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->status, 200);
  EXPECT_EQ(report->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(report->body, qtest::ReadFile(quorrin::ResultPath("search_data_html")));

  auto errors = c->Get("/errors/");
  ASSERT_TRUE(errors);
  EXPECT_EQ(errors->body, "{}");

  qtest::CapturedLines lines;
  auto sorted = c->Get("/data/sort/");
  ASSERT_TRUE(sorted);
  EXPECT_EQ(sorted->status, 200);
  // /data/sort/ returns the same record without the trailing newline and prints it as a single
  // diagnostic line.
  EXPECT_EQ(sorted->body + "\n", data->body);
  EXPECT_EQ(lines.Lines(), std::vector<std::string>{sorted->body});
  EXPECT_TRUE(quorrin::Status().Sorted);
}

TEST(SearchEndpoints, SecondSearchWhileOneRunsIsRefused) {
  qtest::TestServer server;
  qtest::TempTree dir;
  OwnTempDir own(dir.root().string());
  qtest::TempTree t;
  t.File("x/a", "same");
  t.File("x/b", "same");
  auto c = server.Client();
  const std::string body = Body({t.Path("x")}, "{\"min\":-1,\"max\":-1,\"include\":[],\"exclude\":[]}");
  qtest::CapturedLines lines;
  {
    // Holding the result lock keeps the run from finishing.
    std::unique_lock<std::mutex> hold(quorrin::Engine().resultLock);
    auto first = c->Post("/search/", body, "text/plain");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    // Waiting for stage 2 makes sure the first run is active before the second request.
    qtest::WaitForRunStage({t.Path("x")}, 2);
    auto second = c->Post("/search/", body, "text/plain");
    ASSERT_TRUE(second);
    // 409 means a run is already active; nothing is returned.
    EXPECT_EQ(second->status, 409);
    EXPECT_EQ(second->body, "");
  }
  qtest::WaitForRunEnd();
  // One size group of two files gives exactly one line, and the refused second request prints
  // nothing.
  EXPECT_EQ(lines.Lines(), std::vector<std::string>{"Potential Duplicates 1"});
  auto data = c->Get("/data/");
  ASSERT_TRUE(data);
  EXPECT_EQ(nlohmann::json::parse(data->body)["Files"].size(), 1u);
}

TEST(SearchEndpoints, StopDuringTheContentStage) {
  qtest::TestServer server;
  qtest::TempTree dir;
  OwnTempDir own(dir.root().string());
  qtest::TempTree t;
  t.File("x/a", "same");
  t.File("x/b", "same");
  auto c = server.Client();
  qtest::CapturedLines lines;
  {
    // Holding the record lock keeps the content stage before its first file.
    std::unique_lock<std::mutex> hold(quorrin::Engine().recordLock);
    auto r = c->Post("/search/", Body({t.Path("x")}, "{\"min\":-1,\"max\":-1,\"include\":[],\"exclude\":[]}"), "text/plain");
    ASSERT_TRUE(r);
    qtest::WaitForRunStage({t.Path("x")}, 2);
    // Both stop requests arrive while the content stage is blocked, and each answers 200.
    for (int i = 0; i < 2; ++i) {
      auto stop = c->Get("/stop/");
      ASSERT_TRUE(stop);
      EXPECT_EQ(stop->status, 200);
    }
  }
  qtest::WaitForRunEnd();
  // Each stop logs "Succes"; one request is reported discarded and one received.
  EXPECT_EQ(lines.Lines(), (std::vector<std::string>{"Potential Duplicates 1", "Succes", "Stop request discarded.",
                                                     "Succes", "Stop request received."}));
  EXPECT_EQ(quorrin::Status().Stage, 3);
  auto data = c->Get("/data/");
  ASSERT_TRUE(data);
  // The stopped run still reaches stage 3 but keeps no groups, so the result has empty lists and
  // maps.
  EXPECT_EQ(data->body, "{\"Files\":[],\"ErrorFiles\":{},\"DeletedFiles\":{}}\n");
  auto stop = c->Get("/stop/");
  ASSERT_TRUE(stop);
  // With no run active, a stop request is refused with 400.
  EXPECT_EQ(stop->status, 400);
}

}  // namespace
