// The order of duplicate groups, the stored result file, the in-memory result as
// JSON, and the error list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quorrin/records.h"

namespace quorrin {

// An open file descriptor that is closed when the handle goes; fd < 0 is "none".
struct FileHandle {
  int fd = -1;

  FileHandle() = default;
  explicit FileHandle(int f) : fd(f) {}
  FileHandle(FileHandle&& o) noexcept : fd(o.fd) { o.fd = -1; }
  FileHandle& operator=(FileHandle&& o) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { Close(); }

  explicit operator bool() const { return fd >= 0; }
  void Close();
};

// Largest Size first; no second key, so equal sizes come in no particular order.
struct BySize {
  bool operator()(const quorrin::Files& a, const quorrin::Files& b) const { return a.Size > b.Size; }
};
void SortBySize(std::vector<quorrin::Files>& groups);

inline constexpr std::string_view kResultJsonName = "search_data_sorted";
inline constexpr std::string_view kResultHtmlName = "search_data_html";

// Opens a result file of tempDir for reading while holding resultLock, so that
// it never opens a file that a run is still putting in place. None on failure.
FileHandle OpenResultFile(std::string_view name);

// The stored JSON result of the last run (search_data_sorted); none when absent.
FileHandle Data();

// Sorts the in-memory groups largest first, sets Sorted, prints the record as one
// line and returns its JSON text, encoded under recordLock. Once a run has put
// its result files in place (and emptied its in-memory groups), the record
// answered is that run's groups with the current error and deleted-files maps.
std::string SortData();

// The in-memory error map as JSON ("null" before the first content stage),
// encoded under statusLock.
std::string ErrorsJson();

// The last finished run's sorted groups, answered by SortData after the run.
// The caller holds recordLock.
void KeepStoredGroups(std::vector<quorrin::Files> groups);
void DropStoredGroups();

}  // namespace quorrin
