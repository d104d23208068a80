// Canonical request paths: no empty, "." or ".." elements.
#pragma once

#include <string>
#include <string_view>

namespace qmain {

// Lexical clean of a slash-separated path: runs of '/' merged, "." dropped, ".."
// cancels the element before it (dropped at the root), no trailing '/' except
// for the root; "" becomes "/". The result always begins with '/'.
std::string CleanSlashPath(std::string_view path);

// The canonical form of a request path: the clean path, with a trailing '/' kept.
std::string CanonicalPath(std::string_view path);

}  // namespace qmain
