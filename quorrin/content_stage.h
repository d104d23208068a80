// Stage 2 of a search: confirm the size groups by the SHA-1 digest of each whole
// file, record the files that cannot be read, and publish progress and the end.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "quorrin/hash_pool.h"
#include "quorrin/size_stage.h"

namespace quorrin {

// The digest of one file, or why it has none. Exactly one of the two is set.
struct Sha1Result {
  std::string digest;  // 40 lower-case hexadecimal digits
  std::string error;   // "open PATH: REASON" or "read PATH: REASON"
};

// Reads the whole file in blocks and digests it. Opening never blocks (a FIFO
// swapped in after the walk is refused as "read PATH: not a regular file"), and
// the file is closed on every way out.
Sha1Result sha1key(const std::string& path);

// The lower-case system description of an errno value ("no such file or directory").
std::string ErrorReason(int err);

// Digests every file that shares its size with another, fills
// duplicateBinaryData (groups in Files, unreadable files in ErrorFiles) and
// publishes Stage 2 progress; a stop request ends it before its next file. Its
// end step takes resultLock and then publishes Stage 3: the returned lock holds
// resultLock for the run, which releases it once its result files are in place.
//
// The files are read ahead by a pool of hashing threads (hash_pool.h), but the
// outcomes are taken in list order on the calling thread, so every publication,
// line, error entry and group is the same for any number of workers and with
// the end-block filter on or off. No worker runs and no file is open once it returns.
std::unique_lock<std::mutex> StageBinary(SizeMap duplicateSizeData, int64_t count, const HashOptions& options = {});

// One publication of the content stage's progress, as it was made.
struct StatusPublication {
  int64_t Count = 0;
  std::string Location;
  float Percentage = 0;
  double DuplicateSize = 0;
  bool operator==(const StatusPublication&) const = default;
};

// Test hook: called on the search thread right after each publication of the
// content stage. Null by default; set it only while no search runs.
void SetPublicationObserver(std::function<void(const StatusPublication&)> observer);

}  // namespace quorrin
