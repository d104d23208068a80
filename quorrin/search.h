// One whole duplicate search: reset, size stage, content stage, sort, and the two
// result files (search_data_sorted, search_data_html) put in place in tempDir.
#pragma once

#include <string>
#include <vector>

#include "quorrin/hash_pool.h"
#include "quorrin/size_stage.h"

namespace quorrin {

// Runs a search on the calling thread and returns when it is over. Does not look
// whether another run is under way; StartSearch does. `hashing` tunes how the
// content stage reads (the outcome is the same for every choice).
void Search(const std::vector<std::string>& locations, const ExtensionSet& ext, bool include, double min,
            double max, const HashOptions& hashing = {});

struct SearchRequest {
  std::vector<std::string> locations;
  ExtensionSet ext;
  bool include = false;
  double min = -1;
  double max = -1;
};

enum class StartResult { Started, Busy, Failed };

// Starts Search on a thread of its own unless a run has not returned yet (Busy:
// nothing started, nothing printed). Engine().running is true from here until
// the run's thread has returned from Search.
StartResult StartSearch(SearchRequest request);

}  // namespace quorrin
