// Lexical path and name text, shared by the walk, the request router, the store
// and the folder overlap test.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorrin {

// How paths are split: Posix has '/' only and no volumes; Windows takes '\' and '/'
// and a leading volume ("C:" or a "\\host\share" prefix).
enum class PathRules { Posix, Windows };

// '/', or '\' under Windows rules.
char PathSeparator(PathRules rules);

// Length of the leading volume: "C:" (2) or "\\host\share" (its whole length);
// Posix paths have none.
size_t VolumeNameLength(std::string_view path, PathRules rules);

// The shortest path equivalent to path, by lexical processing alone: runs of
// separators merged, "." elements dropped, ".." cancels the element before it
// (dropped at the root, kept at the front of a relative path), no trailing
// separator except a lone root; an empty result is ".". Windows results use '\'
// and keep a relative first name that looks like a drive behind ".\".
std::string CleanPath(std::string_view path, PathRules rules = PathRules::Posix);

// Unicode simple lower-case mapping per code point; bytes that are not valid
// UTF-8 are kept as they are, so distinct texts stay distinct.
std::string LowerUnicode(std::string_view s);

}  // namespace quorrin
