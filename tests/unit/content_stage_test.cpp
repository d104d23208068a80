/*
 * Tests the stage that reads the files of each same-size list and groups those with equal content.
 * Each test builds files in a temporary tree, passes a size map and a file count to StageBinary,
 * then checks the printed lines, the record, its error map and the status. Record copies the
 * record under recordLock. StageBinary returns a held lock whose release the caller controls, and
 * the last test shows the stage waiting on resultLock before it reports stage 3.
 */
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "quorrin/content_stage.h"
#include "quorrin/format.h"
#include "quorrin/json.h"
#include "quorrin/state.h"
#include "support/fixture.h"
#include "unit/search_support.h"

namespace {

namespace fs = std::filesystem;
using quorrin::SizeMap;

// Returns a copy taken while recordLock is held, so assertions read a stable snapshot rather than
// the shared record.
quorrin::FilesInfo Record() {
  std::lock_guard<std::mutex> lock(quorrin::Engine().recordLock);
  return quorrin::Engine().duplicateBinaryData;
}

// Runs the content stage on the calling thread and lets go of the result lock.
void RunStage(SizeMap m, int64_t count) {
  // Reset comes before StageBinary on every call, so repeated runs within one test each start
  // afresh.
  quorrin::Reset();
  auto held = quorrin::StageBinary(std::move(m), count);
}

// Computes SHA-1 with OpenSSL, independently of sha1key, and writes it as lowercase hex: 20 digest
// bytes give 40 characters. b holds two hex digits plus the terminating NUL.
std::string Sha1Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
  std::string hex;
  char b[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(b, sizeof b, "%02x", md[i]);
    hex += b;
  }
  return hex;
}

TEST(ContentStage, Sha1keyDigests) {
  qtest::TempTree t;
  std::string big(200000, '\0');
  // Varies the bytes so that no short block repeats: i = 301 gives 2107 + 1 = 2108, stored as 2108
  // mod 256 = 60.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 300);
  // Fixed digests for tiny contents; a successful read leaves error empty, as checked below for
  // the large file.
  EXPECT_EQ(quorrin::sha1key(t.File("abc", "abc")).digest, "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(quorrin::sha1key(t.File("empty", "")).digest, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  quorrin::Sha1Result r = quorrin::sha1key(t.File("big", big));
  EXPECT_EQ(r.digest, Sha1Hex(big));
  EXPECT_EQ(r.error, "");
}

TEST(ContentStage, NothingToCompare) {
  qtest::InitOnce();
  qtest::TempTree t;
  qtest::CapturedLines lines;
  // Each size has one file and the count is 0, so no list has anything to compare against.
  RunStage({{5, {t.File("a", "12345")}}, {6, {t.File("b", "123456")}}}, 0);
  EXPECT_EQ(lines.Lines(), std::vector<std::string>{"Potential Duplicates 0"});
  quorrin::FilesInfo r = Record();
  // The three collections are present but empty, not absent, so the JSON shows [] and {} rather
  // than null.
  ASSERT_TRUE(r.Files && r.ErrorFiles && r.DeletedFiles);
  EXPECT_TRUE(r.Files->empty());
  EXPECT_TRUE(r.ErrorFiles->empty());
  EXPECT_TRUE(r.DeletedFiles->empty());
  quorrin::SearchStatus s = quorrin::Status();
  EXPECT_EQ(s.Stage, 3);
  EXPECT_EQ(s.Percentage, 0.0f);
  EXPECT_GE(s.End, s.Start);
}

// In each case all files share size 10. DuplicateSize is Count times 10 bytes in units of 1e6
// bytes: two duplicates give 20 bytes, shown as 2e-05.
TEST(ContentStage, GroupsCountsAndPercentage) {
  qtest::InitOnce();
  qtest::TempTree t;
  struct Case {
    const char* what;
    std::vector<std::string> contents;            // one size list, in order
    std::vector<std::vector<int>> groups;         // indexes into contents, sorted by first index
    int64_t count;
    float percentage;
    std::string duplicateSize;
  };
  const std::vector<Case> cases = {
      {"three identical", {"0123456789", "0123456789", "0123456789"}, {{0, 1, 2}}, 2, 100.0f, "2e-05"},
      {"same size, other content", {"aaaaaaaaaa", "bbbbbbbbbb"}, {}, 0, 0.0f, "0"},
      {"two pairs interleaved", {"AAAAAAAAAA", "BBBBBBBBBB", "AAAAAAAAAA", "BBBBBBBBBB"}, {{0, 2}, {1, 3}}, 2,
       100.0f, "2e-05"},
      {"only the first two alike", {"xxxxxxxxxx", "xxxxxxxxxx", "yyyyyyyyyy", "zzzzzzzzzz"}, {{0, 1}}, 1,
       33.333336f, "1e-05"},
  };
  // Shared across cases so that every file in the one TempTree gets its own name.
  int n = 0;
  for (const Case& c : cases) {
    std::vector<std::string> paths;
    for (const std::string& content : c.contents) paths.push_back(t.File("g" + std::to_string(n++), content));
    qtest::CapturedLines lines;
    // The count passed is one less than the number of files, and the printed "Potential
    // Duplicates" line echoes it.
    RunStage({{10, paths}}, static_cast<int64_t>(paths.size()) - 1);
    EXPECT_EQ(lines.Lines(), std::vector<std::string>{"Potential Duplicates " + std::to_string(paths.size() - 1)});
    std::vector<std::vector<std::string>> got;
    quorrin::FilesInfo record = Record();
    for (const quorrin::Files& g : *record.Files) {
      EXPECT_EQ(g.Size, 10);
      got.push_back(g.Files);
    }
    // Both sides are sorted, so the check does not depend on the order in which groups are
    // published.
    std::sort(got.begin(), got.end());
    std::vector<std::vector<std::string>> want;
    for (const auto& idx : c.groups) {
      want.emplace_back();
      for (int i : idx) want.back().push_back(paths[i]);
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.what;
    quorrin::SearchStatus s = quorrin::Status();
    EXPECT_EQ(s.Count, c.count) << c.what;
    EXPECT_EQ(s.Percentage, c.percentage) << c.what;
    EXPECT_EQ(quorrin::FormatDouble(s.DuplicateSize), c.duplicateSize) << c.what;
    // Location ends on the last path of the list.
    EXPECT_EQ(s.Location, paths.back()) << c.what;
    EXPECT_EQ(s.Stage, 3);
  }
}

// Every way a file can fail to be read ends in ErrorFiles with its text; the
// readable copies around it still form their group.
TEST(ContentStage, UnreadableFilesAreListedWithTheirErrors) {
  qtest::InitOnce();
  qtest::TempTree t;
  std::string fifo = t.Path("fifo");
  // A FIFO, a bound Unix socket and a file with mode 0 each fail in a different way; the error
  // text names the failing call, open or read.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::string sock = t.Path("sock");
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path plus its terminating NUL must fit in sun_path, which is why size + 1 bytes are
  // copied.
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string locked = t.File("locked", "hello");
  ::chmod(locked.c_str(), 0);
  struct Case {
    std::string path, error;
  };
  const std::vector<Case> cases = {
      {t.Path("missing"), "open " + t.Path("missing") + ": no such file or directory"},
      {t.Dir("folder"), "read " + t.Path("folder") + ": is a directory"},
      {fifo, "read " + fifo + ": not a regular file"},
      {sock, "open " + sock + ": no such device or address"},
      {locked, "open " + locked + ": permission denied"},
      {"/proc/self/mem", "read /proc/self/mem: input/output error"},
  };
  std::string a = t.File("a", "hello");
  std::string b = t.File("b", "hello");
  for (const Case& c : cases) {
    qtest::WithoutPermissionOverride noOverride;
    // The failing path sits between two readable copies; those copies must still form one group in
    // their original order, and Percentage still reaches 100.
    RunStage({{5, {a, c.path, b}}}, 2);
    quorrin::FilesInfo r = Record();
    ASSERT_EQ(r.Files->size(), 1u) << c.path;
    EXPECT_EQ((*r.Files)[0].Files, (std::vector<std::string>{a, b})) << c.path;
    EXPECT_EQ(*r.ErrorFiles, (quorrin::ErrorMap{{c.path, c.error}})) << c.path;
    EXPECT_EQ(quorrin::Status().Percentage, 100.0f) << c.path;
  }
  ::close(s);
}

// Files removed, replaced or resized between the walk and the read.
TEST(ContentStage, FilesChangedAfterTheWalk) {
  qtest::InitOnce();
  qtest::TempTree t;
  for (const char* n : {"keep1", "keep2", "gone", "dir", "pipe", "grown", "link"}) t.File(std::string("c/") + n, "same!");
  quorrin::Reset();
  // Runs the size stage first so the lists reflect the tree at walk time; the changes below happen
  // afterwards.
  auto sizes = quorrin::StageSize({t.Path("c")}, {}, false, -1, -1);
  ASSERT_EQ(sizes.duplicateSizeData.at(5).size(), 7u);
  fs::remove(t.Path("c/gone"));
  fs::remove(t.Path("c/dir"));
  fs::create_directory(t.Path("c/dir"));
  fs::remove(t.Path("c/pipe"));
  ASSERT_EQ(::mkfifo(t.Path("c/pipe").c_str(), 0644), 0);
  // The grown file now differs in content, so it ends up in neither the group nor the error map.
  t.File("c/grown", "same!, and more");
  fs::remove(t.Path("c/link"));
  fs::create_symlink(t.Path("c/keep1"), t.Path("c/link"));
  auto held = quorrin::StageBinary(std::move(sizes.duplicateSizeData), sizes.duplicateFileCount);
  // Releases the result lock that StageBinary returned before the record is read.
  held.unlock();
  quorrin::FilesInfo r = Record();
  quorrin::ErrorMap expected = {
      {t.Path("c/dir"), "read " + t.Path("c/dir") + ": is a directory"},
      {t.Path("c/gone"), "open " + t.Path("c/gone") + ": no such file or directory"},
      {t.Path("c/pipe"), "read " + t.Path("c/pipe") + ": not a regular file"},
  };
  EXPECT_EQ(*r.ErrorFiles, expected);
  ASSERT_EQ(r.Files->size(), 1u);
  // A symbolic link swapped in is read as a file at that path.
  EXPECT_EQ((*r.Files)[0].Files, (std::vector<std::string>{t.Path("c/keep1"), t.Path("c/keep2"), t.Path("c/link")}));
  // The record must still serialise to valid JSON after the mixed errors.
  EXPECT_FALSE(nlohmann::json::parse(quorrin::ToJson(r), nullptr, false).is_discarded());
}

TEST(ContentStage, StopBeforeTheFirstFile) {
  qtest::InitOnce();
  qtest::TempTree t;
  qtest::CapturedLines lines;
  // With stop set in advance, no group is formed; the stop line is printed after the count, and
  // the flag is cleared again by the end.
  quorrin::Engine().stop.store(true);
  RunStage({{3, {t.File("a", "abc"), t.File("b", "abc")}}}, 1);
  EXPECT_EQ(lines.Lines(), (std::vector<std::string>{"Potential Duplicates 1", "Stop request received."}));
  EXPECT_TRUE(Record().Files->empty());
  EXPECT_EQ(quorrin::Status().Stage, 3);
  EXPECT_FALSE(quorrin::Engine().stop.load());
}

// Stage 3 shows only while the run holds the result lock.
TEST(ContentStage, StageThreeWaitsForTheResultLock) {
  qtest::InitOnce();
  qtest::TempTree t;
  quorrin::Reset();
  std::atomic<bool> returned{false};
  // The main thread holds resultLock, so the worker's StageBinary cannot finish.
  std::unique_lock<std::mutex> reader(quorrin::Engine().resultLock);
  std::thread run([&] {
    auto held = quorrin::StageBinary({{3, {t.File("a", "abc"), t.File("b", "abc")}}}, 1);
    returned = true;
  });
  qtest::WaitForStage(2);
  // Gives the blocked run time to move past stage 2 if it did not wait; Stage must still read 2
  // and StageBinary must not have returned.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(quorrin::Status().Stage, 2);
  EXPECT_FALSE(returned.load());
  // Releasing the lock lets the run finish; after join, stage 3 is visible.
  reader.unlock();
  run.join();
  EXPECT_EQ(quorrin::Status().Stage, 3);
}

}  // namespace
