// The folder overlap test for '/'-separated paths, written step by step from its
// rules (lower-case, shorter path is the base, lexical relative path) so that the
// fuzz targets can compare the service's version with it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"

namespace fuzzref {

// Runs of '/' merged, "." dropped, ".." cancels the element before it (dropped at
// the root, kept at the front of a relative path), no trailing '/', "" -> ".".
inline std::string CleanPosix(std::string_view p) {
  bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string e(p.substr(i, j - i));
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!out.empty() && out.back() != "..") out.pop_back();
      else if (!rooted) out.push_back(e);
      continue;
    }
    out.push_back(e);
  }
  std::string s = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) s += (k ? "/" : "") + out[k];
  return s.empty() ? "." : s;
}

inline std::vector<std::string> Elements(const std::string& clean) {
  if (clean == "." || clean == "/") return {};
  return fuzzsupport::SplitOnSlash(std::string_view(clean).substr(clean[0] == '/' ? 1 : 0));
}

inline bool ContainsPosix(std::string_view s1, std::string_view s2) {
  std::string a = fuzzsupport::LowerPerCodePoint(s1), b = fuzzsupport::LowerPerCodePoint(s2);
  const std::string& base = b.size() < a.size() ? b : a;
  const std::string& target = b.size() < a.size() ? a : b;
  std::string cb = CleanPosix(base), ct = CleanPosix(target);
  if (cb == ct) return true;  // relative path "."
  if ((cb[0] == '/') != (ct[0] == '/')) return false;
  std::vector<std::string> eb = Elements(cb), et = Elements(ct);
  size_t common = 0;
  while (common < eb.size() && common < et.size() && eb[common] == et[common]) ++common;
  if (common < eb.size()) return false;  // the relative path climbs out with ".." (or cannot be made)
  std::string rel;
  for (size_t k = common; k < et.size(); ++k) rel += (k > common ? "/" : "") + et[k];
  return rel.compare(0, 2, "..") != 0;
}

}  // namespace fuzzref
