// Stage 1 of a search: walk the locations, keep the regular files that pass the
// extension and size filters, and group their paths by size in bytes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "quorrin/paths.h"

namespace quorrin {

// Size in bytes -> paths of the candidate files of that size, in walk order.
using SizeMap = std::map<int64_t, std::vector<std::string>>;

// Extension key (lower-case, without the point) -> 1; only presence matters.
using ExtensionSet = std::map<std::string, int>;

struct SizeStageResult {
  SizeMap duplicateSizeData;
  // Candidates whose size was already a key when they were added.
  int64_t duplicateFileCount = 0;
};

// Files larger than this are never candidates.
inline constexpr int64_t kMaxCandidateBytes = 100000000000;  // 10^11

// Walks every location in order (depth first, names in byte order, no symbolic
// link followed, names starting with a point skipped) and publishes Stage 1
// progress under statusLock. A file met twice (overlapping locations, hard
// links) is taken once. Runs to its end; never fails.
SizeStageResult StageSize(const std::vector<std::string>& locations, const ExtensionSet& ext, bool include,
                          double min, double max);

// The text after the last point of a file name, lower-cased; "" without a point.
std::string ExtensionKey(std::string_view name);

}  // namespace quorrin
