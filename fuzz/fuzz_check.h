// Shared by the fuzz targets: a property check that turns a failure into a crash
// libFuzzer keeps, and reference helpers written from the rules rather than from
// the code under test.
#pragma once

#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

// A failed property prints one line on standard error and aborts, so that the
// input is saved as a crash artifact and `make test-fuzz` fails.
#define FUZZ_CHECK(cond, what)                                               \
  do {                                                                       \
    if (!(cond)) ::fuzzsupport::Fail(__FILE__, __LINE__, #cond, (what));     \
  } while (0)

namespace fuzzsupport {

// Non-printable bytes as \xNN, so that a message stays one readable line.
inline std::string Printable(std::string_view s, size_t max = 400) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < s.size() && out.size() < max; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  if (out.size() >= max) out += "...";
  return out;
}

// The parts of a path between '/' separators, empty ones included: "a//b/" gives
// "a", "", "b", "".
inline std::vector<std::string> SplitOnSlash(std::string_view p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

[[noreturn]] inline void Fail(const char* file, int line, const char* cond, const std::string& what) {
  std::fprintf(stderr, "%s:%d: property failed: %s: %s\n", file, line, cond, what.c_str());
  std::fflush(stderr);
  std::abort();
}

// Unicode simple lower-case mapping per code point; bytes that do not start a
// valid UTF-8 sequence stay as they are.
inline std::string LowerPerCodePoint(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                          static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) {
      out += s[i++];
      continue;
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
    i += static_cast<size_t>(n);
  }
  return out;
}

// Containers around the deepest value: 0 for a scalar or an empty container at the
// top, 2 for [[1]].
inline int ValueDepth(const nlohmann::json& v) {
  int deepest = 0;
  if (v.is_array() || v.is_object())
    for (const auto& child : v) deepest = std::max(deepest, 1 + ValueDepth(child));
  return deepest;
}

// Brackets nested in a request text, counted over all of its bytes outside JSON
// strings: what the body decoder measures before it decodes. (The decoder stops
// at a NUL byte, so text after one counts here but is never decoded.)
inline int RawNesting(std::string_view text) {
  int depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace fuzzsupport
