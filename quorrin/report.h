// The HTML report of a search: a two-column table with the folders and totals in
// its first row and one row per duplicate group.
#pragma once

#include <cstdio>
#include <vector>

#include "quorrin/records.h"
#include "quorrin/results.h"

namespace quorrin {

// Writes the whole report for these totals and groups to w, piece by piece. A
// failed write does not stop it; the caller looks at ferror(w) if it cares.
void WriteReport(std::FILE* w, const SearchStatus& status, const std::vector<quorrin::Files>& groups);

// The report of the current status (one copy taken under statusLock) and groups.
void makeHtml(std::FILE* w, const std::vector<quorrin::Files>& groups);

// The stored report (search_data_html), opened under resultLock; none when absent.
FileHandle Html();

}  // namespace quorrin
