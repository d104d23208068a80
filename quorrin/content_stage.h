// Stage 2 of a search: confirm the size groups by the SHA-1 digest of each whole
// file, record the files that cannot be read, and publish progress and the end.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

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
std::unique_lock<std::mutex> StageBinary(SizeMap duplicateSizeData, int64_t count);

}  // namespace quorrin
