// The one engine state of the process and the operations on it.
//
// Ownership and locks (lock order: resultLock -> recordLock -> statusLock; a thread
// holding a later lock never waits for an earlier one; none is held across reading
// a user's file or across a network write):
//   statusLock  guards searchStatus (fields and replacement) and
//               duplicateBinaryData.ErrorFiles (insertions and encoding).
//   recordLock  guards duplicateBinaryData.Files and .DeletedFiles (changes, reads,
//               encoding). Replacing the three members takes recordLock, then statusLock.
//   resultLock  guards the two result files in tempDir: held by a search run from the
//               end of its content stage until both files are in place, and by a
//               reader while it opens one of them.
//   stop        the one-slot stop mailbox (an atomic flag: post = set, take = exchange).
//   running     true while a search run has not returned; only one run at a time.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "quorrin/records.h"

namespace quorrin {

struct EngineState {
  std::mutex statusLock;
  SearchStatus searchStatus;

  std::mutex recordLock;
  FilesInfo duplicateBinaryData;  // DeletedFiles starts as an empty map

  std::mutex resultLock;
  std::atomic<bool> stop{false};
  std::atomic<bool> running{false};

  FixStatus fixStatus;
  std::string tempDir;  // set once at start-up; empty when it could not be made
};

// The process's engine state.
EngineState& Engine();

// Start-up: initial status record, fix record, temporary directory. Call once,
// before the service accepts requests.
void Init();

// Makes "<system temp>/Quorrin" + nine random digits with mode 0700; "" on failure.
std::string MakeTempDir();

// A copy of the current status, taken under statusLock.
SearchStatus Status();
// Replaces the status by a fresh record (Stage 0).
void Reset();
// Discards a pending stop request, with the line "Stop request discarded.".
void ClearStop();
// Posts a stop request when the content stage runs; false (and no change) otherwise.
bool Stop();
// Takes a pending stop request; true when there was one.
bool TakeStop();

// Path of a result file: tempDir joined with name (the bare name when tempDir is "").
std::string ResultPath(std::string_view name);

// Writes one diagnostic line to standard output in a single write. Tests may
// redirect the lines with SetLineSink (nullptr restores standard output).
void PrintLine(std::string_view line);
void SetLineSink(std::function<void(std::string_view)> sink);

}  // namespace quorrin
