/*
 * Keeps the single engine state of the process and the operations that set up, read and reset it
 * under its locks. Init fills fresh status and fix records and makes a private temporary
 * directory, onto which ResultPath joins result file names. The stop flag is a one-slot mailbox:
 * Stop posts only while the status is at Stage 2, after discarding any earlier request, and
 * TakeStop consumes it. PrintLine hands each line to an installed sink or writes it to standard
 * output.
 */
#include "quorrin/state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

namespace quorrin {

namespace {

std::mutex sinkLock;
std::function<void(std::string_view)> lineSink;

SearchStatus FreshStatus() {
  SearchStatus s;
  s.Start = std::chrono::system_clock::now();
  s.End = std::chrono::system_clock::now();
  return s;
}

}  // namespace

EngineState& Engine() {
  // A function-local static is built on the first call, and C++ makes that first construction
  // thread-safe.
  static EngineState state;
  return state;
}

std::string MakeTempDir() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  // Falls back to /tmp when the system temporary directory cannot be found.
  if (ec) base = "/tmp";
  std::random_device rd;
  std::mt19937_64 gen(rd());
  std::uniform_int_distribution<int> digit(0, 9);
  // A taken name draws again; any other failure means no directory can be made.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string name = "Quorrin";
    for (int i = 0; i < 9; ++i) name += static_cast<char>('0' + digit(gen));
    std::string path = (base / name).string();
    // Mode 0700 lets only the owner enter the directory; mkdir fails with EEXIST when the drawn
    // name is taken.
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return "";
  }
  // After 10000 taken names in a row, it gives up with "".
  return "";
}

void Init() {
  EngineState& e = Engine();
  {
    std::lock_guard<std::mutex> lock(e.statusLock);
    e.searchStatus = FreshStatus();
  }
  {
    std::lock_guard<std::mutex> lock(e.recordLock);
    e.duplicateBinaryData = FilesInfo{};
    // A removal before any search records its deletions here.
    e.duplicateBinaryData.DeletedFiles = DeletedMap{};
  }
  e.fixStatus = FixStatus{};
  e.fixStatus.Start = std::chrono::system_clock::now();
  e.fixStatus.End = std::chrono::system_clock::now();
  e.tempDir = MakeTempDir();
}

SearchStatus Status() {
  EngineState& e = Engine();
  std::lock_guard<std::mutex> lock(e.statusLock);
  return e.searchStatus;
}

void Reset() {
  EngineState& e = Engine();
  // The fresh record and its clock readings are built before the lock is taken, so statusLock is
  // held only for the move.
  SearchStatus fresh = FreshStatus();
  std::lock_guard<std::mutex> lock(e.statusLock);
  e.searchStatus = std::move(fresh);
}

// exchange reads and clears in one atomic step, so a posted request is taken by at most one
// caller.
bool TakeStop() { return Engine().stop.exchange(false); }

void ClearStop() {
  if (TakeStop()) PrintLine("Stop request discarded.");
}

bool Stop() {
  EngineState& e = Engine();
  int64_t stage;
  {
    std::lock_guard<std::mutex> lock(e.statusLock);
    stage = e.searchStatus.Stage;
  }
  if (stage != 2) return false;
  // Any request still pending is discarded first, with its line, so at most one request is ever
  // pending.
  ClearStop();
  e.stop.store(true);
  return true;
}

std::string ResultPath(std::string_view name) {
  const std::string& dir = Engine().tempDir;
  if (dir.empty()) return std::string(name);
  return (std::filesystem::path(dir) / std::string(name)).string();
}

void PrintLine(std::string_view line) {
  {
    std::lock_guard<std::mutex> lock(sinkLock);
    // The sink runs while sinkLock is held, so a sink that calls PrintLine or SetLineSink would
    // deadlock on this non-recursive mutex.
    if (lineSink) {
      lineSink(line);
      return;
    }
  }
  std::string text(line);
  text += '\n';
  // One write per line so that lines from several threads never interleave.
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // On any error other than EINTR, the rest of the line is dropped without a report.
      return;
    }
    // A short write moves on past the bytes already written and loops for the rest.
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void SetLineSink(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lock(sinkLock);
  lineSink = std::move(sink);
}

}  // namespace quorrin
