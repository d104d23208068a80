// The exact JSON forms of the engine's records: key order, escapes (< > & U+2028
// U+2029 as \u escapes, invalid UTF-8 as \ufffd), number and time forms, null for
// absent lists and maps, map keys in byte order. Decoding uses nlohmann-json.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quorrin/records.h"

namespace quorrin {

void AppendJsonString(std::string& out, std::string_view s);

std::string ToJson(const SearchStatus& s);
std::string ToJson(const FilesInfo& r);
std::string ToJson(const std::optional<ErrorMap>& errors);
std::string ToJson(const std::optional<DeletedMap>& deleted);

}  // namespace quorrin
