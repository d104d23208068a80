// Removal of chosen copies from one group of identical files (the fix).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorrin {

// The error text for a group whose files no longer allow the removal.
inline constexpr const char* kFilesChanged = "files_changed";

// One list element as the request gave it: a path, or none for an element that
// was not text.
using FixPath = std::optional<std::string>;

// error is "" on success, and record is then the JSON form of the engine's result
// record, encoded under its lock right after this removal's deletions were recorded.
struct FixResult {
  std::string record;
  std::string error;
};

// Removes one name; 0 on success, as unlink(2). Replaceable for tests.
using UnlinkFunction = int (*)(const char* path);

// Deletes the files of del while the files of keep stay, in two phases.
//
// The check, over del then keep, each in order: open (a symbolic link is opened
// through, but marked), status, one line on standard output with the size in
// bytes, and the distinct sizes so far; a failed open or status ends the fix with
// that error, a second size with kFilesChanged, an element that is not a path with
// an error of its own.
//
// Then, so that no fix ever deletes the last copy of some content, kFilesChanged
// again unless: every named path is a regular file in itself (no folder, link,
// device or FIFO); keep is not empty when del is not; no file of del is also a file
// of keep (same device and inode); and each file of del is, now, byte-for-byte
// identical to a file of keep that is another file.
//
// Only then each file of del is removed, unless lstat shows it changed (device,
// inode, size) since it was compared; a removal the system refuses is skipped.
// Every removed path is set to 1 in DeletedFiles of Engine().duplicateBinaryData
// under recordLock. File access happens outside every lock.
FixResult Fix(const std::vector<FixPath>& keep, const std::vector<FixPath>& del,
              UnlinkFunction unlinkFile = nullptr);

}  // namespace quorrin
