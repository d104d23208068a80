// Lexical path cleaning, shared by the walk, the request router and the store.
#pragma once

#include <string>
#include <string_view>

namespace quorrin {

// The shortest slash-separated path equivalent to path, by lexical processing
// alone: runs of '/' merged, "." elements dropped, ".." cancels the element before
// it (dropped at the root, kept at the front of a relative path), no trailing '/'
// except for the root itself; an empty result is ".".
std::string CleanPath(std::string_view path);

}  // namespace quorrin
