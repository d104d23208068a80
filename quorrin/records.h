// The engine's records: the search progress, one duplicate group, the result of
// a search, and the (unused) fix progress. Plain data; the JSON forms are in json.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorrin {

// An instant; formatted in the local time zone (format.h).
using Time = std::chrono::system_clock::time_point;

// Progress of the current or latest search. Field order is the JSON key order.
struct SearchStatus {
  std::optional<std::vector<std::string>> Input;  // absent until stage 1 starts
  std::string Location;
  int64_t TotalCount = 0;
  int64_t Count = 0;
  bool Sorted = false;
  int64_t Stage = 0;  // 0 idle, 1 size stage, 2 content stage, 3 finished
  float Percentage = 0;
  Time Start{};
  Time End{};
  double TotalSize = 0;      // megabytes of 1000000 bytes
  double DuplicateSize = 0;  // megabytes of 1000000 bytes
};

// One duplicate group: paths of identical files in walk order, and their size.
// (The member shares the record's name; elsewhere the type is written quorrin::Files.)
struct Files {
  std::vector<std::string> Files;
  int64_t Size = 0;
};

using ErrorMap = std::map<std::string, std::string>;   // path -> error text; byte order
using DeletedMap = std::map<std::string, int64_t>;     // path -> 1; byte order

// The result of a search. An absent member is written as null.
struct FilesInfo {
  std::optional<std::vector<quorrin::Files>> Files;
  std::optional<ErrorMap> ErrorFiles;
  std::optional<DeletedMap> DeletedFiles;
};

// Kept for the record's shape; nothing reads or sends it.
struct FixStatus {
  std::string From, To;
  int64_t TotalCount = 0, Count = 0;
  Time Start{}, End{};
  int64_t Stage = 0;
};

}  // namespace quorrin
