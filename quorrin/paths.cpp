/*
 * Lexical path helpers under Posix or Windows rules, plus Unicode lower-casing. VolumeNameLength
 * finds a leading drive or "\\host\share" prefix. CleanPath uses it to split off the volume,
 * rewrites that volume's separators and rebuilds the rest from its names. LowerUnicode folds one
 * code point at a time through utf8proc. Nothing here touches the file system or shared state.
 */
#include "quorrin/paths.h"

#include <utf8proc.h>

#include <vector>

namespace quorrin {

namespace {

bool IsSeparator(char c, PathRules rules) { return c == '/' || (rules == PathRules::Windows && c == '\\'); }

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

char PathSeparator(PathRules rules) { return rules == PathRules::Windows ? '\\' : '/'; }

size_t VolumeNameLength(std::string_view p, PathRules rules) {
  if (rules != PathRules::Windows) return 0;
  // Just the letter and colon count, so "c:\x" gives 2.
  if (p.size() >= 2 && p[1] == ':' && IsAsciiLetter(p[0])) return 2;
  // Five bytes is the shortest form ("\\h\s"); "\\srv\share\a" stops the host at 5 and the share
  // at 11, returning 11.
  if (p.size() >= 5 && IsSeparator(p[0], rules) && IsSeparator(p[1], rules) && !IsSeparator(p[2], rules) &&
      p[2] != '.') {
    size_t n = 3;
    while (n < p.size() && !IsSeparator(p[n], rules)) ++n;  // host
    // A host with no share, or an empty share, is no volume at all.
    if (n + 1 >= p.size() || IsSeparator(p[n + 1], rules)) return 0;  // no share
    ++n;
    while (n < p.size() && !IsSeparator(p[n], rules)) ++n;  // share
    return n;
  }
  return 0;
}

std::string CleanPath(std::string_view path, PathRules rules) {
  const char sep = PathSeparator(rules);
  size_t volLen = VolumeNameLength(path, rules);
  std::string vol(path.substr(0, volLen));
  for (char& c : vol)
    if (IsSeparator(c, rules)) c = sep;
  std::string_view rest = path.substr(volLen);
  // volLen above 2 means a host-and-share volume, returned alone; a drive "c:" becomes "c:." and
  // an empty path ".".
  if (rest.empty()) return volLen > 2 ? vol : vol + ".";

  const bool rooted = IsSeparator(rest[0], rules);
  std::vector<std::string_view> elems;
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = i;
    while (j < rest.size() && !IsSeparator(rest[j], rules)) ++j;
    std::string_view e = rest.substr(i, j - i);
    if (e.empty() || e == ".") {
      // dropped
    } else if (e == "..") {
      // "a/../../b" runs [a], then [], then [..], then [.., b], giving "../b".
      if (!elems.empty() && elems.back() != "..") elems.pop_back();
      else if (!rooted) elems.push_back(e);  // at the root it is dropped
    } else {
      elems.push_back(e);
    }
    // A trailing separator yields one more empty name, which is dropped.
    i = j + 1;
  }
  std::string out = vol;
  if (rooted) out += sep;
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k) out += sep;
    out.append(elems[k]);
  }
  // Nothing after the volume, as in "a/..", gives "."; a rooted path already has its separator and
  // stays "/".
  if (out.size() == vol.size()) out += '.';
  // A relative path whose first name looks like a drive ("./c:x") keeps a "."
  // before it, or cleaning it again would read "c:" as its volume.
  if (volLen == 0 && !rooted && !elems.empty() && VolumeNameLength(elems.front(), rules) > 0)
    out.insert(0, std::string(".") + sep);
  return out;
}

std::string LowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    if (*p < 0x80) {
      char c = static_cast<char>(*p);
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      ++p;
      --left;
      continue;
    }
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // An invalid byte is copied as it is and only that byte is consumed, so a valid sequence right
    // after it is still lowered.
    if (n <= 0) {
      out += static_cast<char>(*p);
      ++p;
      --left;
      continue;
    }
    utf8proc_uint8_t buf[4];
    // The lowered code point may encode to a different length than n.
    utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
    p += n;
    left -= n;
  }
  return out;
}

}  // namespace quorrin
