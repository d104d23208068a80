/*
 * Runs three searches through a real service while four client threads send random status, error,
 * result, sorted-result and /new/ requests, one more thread sends stop requests, and the test
 * thread deletes files the run is reading. Every problem is counted in one atomic failure counter
 * shared by all threads. A 200 answer must parse as JSON, /new/ must answer with an empty body,
 * and /data/ may also answer 500 with an empty body. The engine's temporary folder is swapped for
 * a fresh tree and restored at the end, and the final result must list groups of two or more in
 * non-increasing size.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "quorrin/results.h"
#include "quorrin/state.h"
#include "support/fixture.h"
#include "unit/search_support.h"

namespace {

namespace fs = std::filesystem;

// Parses without exceptions; a discarded value marks text that is not JSON.
bool IsJson(const std::string& body) { return !nlohmann::json::parse(body, nullptr, false).is_discarded(); }

// Status, errors, results, sorted results, resets, extra searches and stop
// requests from several threads while searches run (and files vanish under
// them): every answer is a whole record, and nothing races or deadlocks.
TEST(SearchConcurrency, EndpointsHammeredWhileSearchesRun) {
  qtest::TestServer server;
  qtest::TempTree dir;
  std::string savedTempDir = quorrin::Engine().tempDir;
  quorrin::Engine().tempDir = dir.root().string();
  qtest::TempTree t;
  std::vector<std::string> doomed;
  for (int i = 0; i < 100; ++i) {
    // Each folder holds two equal files, 100000 + i % 7 bytes long, so sizes repeat across folders
    // while the letters differ.
    std::string content(100000 + i % 7, static_cast<char>('a' + i % 26));
    t.File("tree/p" + std::to_string(i) + "/x.bin", content);
    doomed.push_back(t.File("tree/p" + std::to_string(i) + "/y.bin", content));
  }
  const std::string body = "{\"folders\":[\"" + t.Path("tree") +
                           "\"],\"filters\":{\"min\":-1,\"max\":-1,\"include\":[],\"exclude\":[]}}";
  std::atomic<int> failures{0};
  size_t nextDoomed = 0;
  qtest::CapturedLines lines;  // the sorted-result requests print whole records

  for (int round = 0; round < 3; ++round) {
    qtest::WaitForRunEnd();
    auto starter = server.Client();
    auto started = starter->Post("/search/", body, "text/plain");
    ASSERT_TRUE(started);
    ASSERT_EQ(started->status, 200);

    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k) {
      threads.emplace_back([&, k] {
        auto c = server.Client();
        std::mt19937 rng(static_cast<unsigned>(round * 10 + k));
        for (int i = 0; i < 150; ++i) {
          // After 20 requests a thread stops as soon as no run is active, so each round can end.
          if (i >= 20 && !quorrin::Engine().running.load()) break;
          int pick = static_cast<int>(rng() % 20);
          // Of the 20 picks, 6 go to status, 4 each to errors, data and sort, and 2 to /new/.
          const char* path = pick < 6 ? "/status/" : pick < 10 ? "/errors/" : pick < 14 ? "/data/" : pick < 18 ? "/data/sort/" : "/new/";
          auto r = c->Get(path);
          if (!r) {
            ++failures;
            continue;
          }
          // A 500 is accepted only from /data/ with an empty body, the answer given when no result
          // exists.
          bool ok = r->status == 200 || (r->status == 500 && std::string(path) == "/data/" && r->body.empty());
          if (std::string(path) == "/new/") ok = ok && r->body.empty();
          else if (r->status == 200) ok = ok && IsJson(r->body);
          if (!ok) ++failures;
          if (i % 50 == 49) {
            // Every 50th request starts another search, which must answer 200 or 409 when a run is
            // already active.
            auto again = c->Post("/search/", body, "text/plain");
            if (!again || (again->status != 200 && again->status != 409)) ++failures;
          }
        }
      });
    }
    threads.emplace_back([&, round] {
      auto c = server.Client();
      std::mt19937 rng(static_cast<unsigned>(round + 100));
      for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
        auto r = c->Get("/stop/");
        // Stop answers 200 or 400, depending on whether a run is active.
        if (!r || (r->status != 200 && r->status != 400)) ++failures;
      }
    });
    // Files vanish while the run reads them.
    for (int i = 0; i < 10 && nextDoomed < doomed.size(); ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      fs::remove(doomed[nextDoomed++]);
    }
    for (std::thread& th : threads) th.join();
    qtest::WaitForRunEnd();
  }

  auto c = server.Client();
  auto data = c->Get("/data/");
  ASSERT_TRUE(data);
  ASSERT_EQ(data->status, 200);
  nlohmann::json result = nlohmann::json::parse(data->body);
  // Sizes must not increase from one group to the next.
  int64_t last = INT64_MAX;
  for (const auto& g : result["Files"]) {
    EXPECT_GE(g["Files"].size(), 2u);
    EXPECT_LE(g["Size"].get<int64_t>(), last);
    last = g["Size"].get<int64_t>();
  }
  EXPECT_EQ(failures.load(), 0);
  int stopped = 0;
  for (const std::string& line : lines.Lines()) stopped += line == "Stop request received.";
  std::printf("runs stopped: %d\n", stopped);
  quorrin::Engine().tempDir = savedTempDir;
}

}  // namespace
