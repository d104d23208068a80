// The folder overlap test `contains` on made-up paths. With '/' rules it must
// agree with the independently written reference; with both rule sets it must be
// reflexive, independent of argument order when the lower-cased lengths differ,
// blind to ASCII case, the same through FolderKey, and its clean idempotent.
//
// Input: byte 0 picks the rules and the alphabet; the rest is split at the first
// 0xff byte into the two paths. In alphabet mode each byte picks a path token.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/contains_reference.h"
#include "fuzz/fuzz_check.h"
#include "main/folders.h"

namespace {

using qmain::PathRules;
using fuzzsupport::Printable;

const char* const kTokens[] = {"/", "\\", ".", "..", "a", "A", "b", "ab", ":", "C:", "c:", "\\\\", "//",
                               "\xc3\x89" /* É */, "\xc3\xa9" /* é */, "\xc4\xb0" /* İ */, "i",
                               "\xe1\xba\x9e" /* ẞ */, "\xc3\x9f" /* ß */, "\xe2\x84\xaa" /* Kelvin */, "k", " ",
                               "..a", "a..", "\xff", "\xc3", "~", "?"};

std::string Decode(std::string_view raw, bool tokens) {
  if (!tokens) return std::string(raw);
  std::string out;
  for (unsigned char c : raw) out += kTokens[c % (sizeof kTokens / sizeof kTokens[0])];
  return out;
}

std::string UpperAscii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

void Check(const std::string& a, const std::string& b, PathRules rules) {
  const std::string where = "\"" + Printable(a) + "\" \"" + Printable(b) + "\" " +
                            (rules == PathRules::Posix ? "posix" : "windows");
  const bool got = qmain::contains(a, b, rules);
  if (rules == PathRules::Posix)
    FUZZ_CHECK(got == fuzzref::ContainsPosix(a, b), "differs from the reference: " + where);
  FUZZ_CHECK(qmain::contains(a, a, rules), "a folder does not contain itself: " + where);
  qmain::FolderKey ka = qmain::MakeFolderKey(a, rules), kb = qmain::MakeFolderKey(b, rules);
  FUZZ_CHECK(qmain::contains(ka, kb, rules) == got, "FolderKey form differs: " + where);
  if (ka.lower.size() != kb.lower.size())
    FUZZ_CHECK(qmain::contains(b, a, rules) == got, "argument order matters: " + where);
  FUZZ_CHECK(qmain::contains(UpperAscii(a), b, rules) == got, "ASCII case matters: " + where);
  std::string clean = qmain::CleanPath(a, rules);
  FUZZ_CHECK(qmain::CleanPath(clean, rules) == clean, "clean not idempotent: " + where);
  FUZZ_CHECK(!clean.empty(), "clean is empty: " + where);
  if (rules == PathRules::Windows) FUZZ_CHECK(clean.find('/') == std::string::npos, "'/' left in " + Printable(clean));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const PathRules rules = data[0] & 1 ? PathRules::Windows : PathRules::Posix;
  const bool tokens = data[0] & 2;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t cut = rest.find('\xff');
  std::string a = Decode(rest.substr(0, cut), tokens);
  std::string b = cut == std::string_view::npos ? std::string() : Decode(rest.substr(cut + 1), tokens);
  Check(a, b, rules);
  return 0;
}
