// The hashing pool under ThreadSanitizer: stop requests at random moments while
// four workers read ahead, and pools dropped while their workers are busy. No
// race, no descriptor left open, no worker left running, and what was found
// before the stop is right.
#include <dirent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quorrin/content_stage.h"
#include "quorrin/hash_pool.h"
#include "quorrin/state.h"
#include "support/fixture.h"

namespace {

size_t Entries(const char* dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

size_t OpenFds() { return Entries("/proc/self/fd"); }
size_t Threads() { return Entries("/proc/self/task"); }

// A joined thread can still be listed under /proc for a moment: the kernel
// wakes the joiner before it takes the exiting task out of the list. So the
// count is read until it has dropped to `most`, or until the deadline, when
// whatever is still listed is a thread that is really running.
size_t ThreadsAtMost(size_t most, std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  size_t n = Threads();
  while (n > most && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = Threads();
  }
  return n;
}

// The thread count with the sanitizer's own helper thread, which the first
// thread start brings up, already there, and the started thread gone.
size_t SettledThreads() {
  const size_t before = Threads();
  std::thread([] {}).join();
  // The helper thread may have come up with the first start; give the joined
  // one time to leave the list, then take the lowest count seen.
  size_t n = ThreadsAtMost(before, std::chrono::milliseconds(200));
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = std::min(n, Threads());
  }
  return n;
}

std::string Content(size_t size, int kind) {
  std::string s(size, static_cast<char>('a' + kind % 26));
  if (kind % 3 == 1) s[size / 2] = '#';  // same ends, another middle
  return s;
}

// Size lists of large and small files, copies among them.
struct Fixture {
  qtest::TempTree t;
  quorrin::SizeMap lists;
  std::map<std::string, std::string> contents;
  int64_t count = 0;
  Fixture() {
    for (int size = 0; size < 12; ++size) {
      size_t bytes = size < 6 ? 100 + static_cast<size_t>(size) : 300000 + static_cast<size_t>(size);
      std::vector<std::string>& paths = lists[static_cast<int64_t>(bytes)];
      for (int i = 0; i < 10; ++i) {
        std::string c = Content(bytes, i % 4);
        std::string p = t.File("f" + std::to_string(size) + "/" + std::to_string(i), c);
        contents[p] = c;
        paths.push_back(p);
      }
      count += static_cast<int64_t>(paths.size()) - 1;
    }
  }
};

TEST(ParallelPoolConcurrency, StopAtRandomMomentsLeavesNothingBehind) {
  qtest::InitOnce();
  Fixture f;
  const size_t fds = OpenFds();
  const size_t threads = SettledThreads();
  std::mt19937 rng(7);
  int stopped = 0;
  for (int round = 0; round < 12; ++round) {
    quorrin::Reset();
    qtest::CapturedLines lines;
    std::atomic<bool> done{false};
    // Mostly early stops; now and then one that comes too late.
    const auto delay = std::chrono::microseconds(rng() % (round % 4 == 2 ? 3000000 : 20000));
    std::thread stopper([&] {
      while (!done.load() && quorrin::Status().Stage != 2) std::this_thread::yield();
      std::this_thread::sleep_for(delay);
      quorrin::Stop();
    });
    {
      auto held = quorrin::StageBinary(f.lists, f.count, {4, round % 4 != 3});
      done = true;
      EXPECT_EQ(OpenFds(), fds) << "round " << round;
      EXPECT_LE(ThreadsAtMost(threads + 1), threads + 1) << "round " << round;  // the stopper at most
    }
    stopper.join();
    quorrin::ClearStop();
    for (const std::string& l : lines.Lines()) stopped += l == "Stop request received.";
    std::lock_guard<std::mutex> lock(quorrin::Engine().recordLock);
    for (const quorrin::Files& g : *quorrin::Engine().duplicateBinaryData.Files) {
      ASSERT_GE(g.Files.size(), 2u);
      for (const std::string& p : g.Files) EXPECT_EQ(f.contents[p], f.contents[g.Files[0]]) << p;
    }
    EXPECT_TRUE(quorrin::Engine().duplicateBinaryData.ErrorFiles->empty());
  }
  EXPECT_EQ(ThreadsAtMost(threads), threads);
  std::printf("runs stopped: %d of 12\n", stopped);
}

// A pool dropped part way, its workers still reading, waits for them and
// closes what they had open.
TEST(ParallelPoolConcurrency, PoolDroppedWhileWorkersRead) {
  Fixture f;
  std::vector<quorrin::HashList> lists;
  for (auto& [size, paths] : f.lists) lists.push_back({size, &paths});
  const size_t fds = OpenFds();
  const size_t threads = SettledThreads();
  for (int round = 0; round < 20; ++round) {
    quorrin::HashPool pool(lists, {4, round % 2 == 0});
    EXPECT_EQ(pool.WorkerCount(), 4u);
    for (size_t l = 0; l < static_cast<size_t>(round % 5); ++l) {
      for (size_t i = 0; i < f.lists.begin()->second.size(); ++i)
        EXPECT_NE(pool.Take(l, i).kind, quorrin::FileOutcome::Kind::Error);
      pool.Release(l);
    }
    pool.Shutdown();
    EXPECT_EQ(ThreadsAtMost(threads), threads);
    EXPECT_EQ(OpenFds(), fds);
  }
}

}  // namespace
