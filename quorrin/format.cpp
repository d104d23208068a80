/*
 * Formats floating-point numbers, times and HTML text. Numbers start from the shortest scientific
 * text of to_chars, which ShortestForm rewrites positionally for exponents -4..5. Times are split
 * into local calendar fields plus a nanosecond remainder, and DateTime, Fraction and Offset then
 * build the RFC 3339 and report forms from those parts.
 */
#include "quorrin/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace quorrin {

namespace {

// Turns the shortest scientific text of to_chars ("d.ddde±XX") into the %g-like form.
std::string ShortestForm(const char* begin, const char* end) {
  std::string sci(begin, end);
  std::string sign;
  if (!sci.empty() && sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  if (exp < -4 || exp >= 6) return sign + sci;  // to_chars already writes e±XX
  std::string out;
  if (exp < 0) {
    // For example 1.5e-03 has digits "15" and exp -3, so two zeros follow the point: 0.0015.
    out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<int>(digits.size()) <= exp + 1) {
    // The digits fit before the point, so zeros pad the rest: 2.5e+03 becomes "25" plus two zeros,
    // 2500.
    out = digits + std::string(static_cast<size_t>(exp + 1) - digits.size(), '0');
  } else {
    // The point goes after exp+1 digits: 1.2345e+02 splits "12345" after three digits into 123.45.
    out = digits.substr(0, static_cast<size_t>(exp + 1)) + "." + digits.substr(static_cast<size_t>(exp + 1));
  }
  return sign + out;
}

template <typename T>
std::string FormatShortest(T v) {
  // NaN and infinities become the literal null.
  if (std::isnan(v) || std::isinf(v)) return "null";
  // A zero keeps its sign, so negative zero prints as -0.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return ShortestForm(buf, r.ptr);
}

struct LocalParts {
  std::tm tm{};
  long nanos = 0;
};

LocalParts Split(Time t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1000000000;
  long long frac = ns % 1000000000;
  // Integer division truncates toward zero, so times before the epoch need this fix. For example
  // -1.5 s gives secs -1 and frac -500000000, corrected to secs -2 and frac 500000000.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  LocalParts p;
  std::time_t tt = static_cast<std::time_t>(secs);
  localtime_r(&tt, &p.tm);
  p.nanos = static_cast<long>(frac);
  return p;
}

// ".5041233" for a fraction, "" for a whole second.
std::string Fraction(long nanos) {
  if (nanos == 0) return "";
  char buf[32];
  std::snprintf(buf, sizeof buf, ".%09ld", nanos);
  std::string s(buf);
  while (s.back() == '0') s.pop_back();
  return s;
}

std::string DateTime(const std::tm& tm, char sep) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, sep, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string Offset(long gmtoff, bool colon) {
  char sign = gmtoff < 0 ? '-' : '+';
  long a = gmtoff < 0 ? -gmtoff : gmtoff;
  char buf[32];
  // Hours and minutes come from the absolute offset, and leftover seconds are dropped. For example
  // 19800 s gives +05:30.
  std::snprintf(buf, sizeof buf, colon ? "%c%02ld:%02ld" : "%c%02ld%02ld", sign, a / 3600, (a / 60) % 60);
  return buf;
}

}  // namespace

std::string FormatDouble(double v) { return FormatShortest(v); }
std::string FormatFloat(float v) { return FormatShortest(v); }

std::string FormatRfc3339(Time t) {
  LocalParts p = Split(t);
  std::string s = DateTime(p.tm, 'T') + Fraction(p.nanos);
  if (p.tm.tm_gmtoff == 0) return s + "Z";
  return s + Offset(p.tm.tm_gmtoff, true);
}

std::string FormatReportTime(Time t) {
  LocalParts p = Split(t);
  std::string offset = Offset(p.tm.tm_gmtoff, false);
  // The zone abbreviation falls back to the numeric offset when tm_zone is null or empty.
  std::string zone = (p.tm.tm_zone && *p.tm.tm_zone) ? p.tm.tm_zone : offset;
  return DateTime(p.tm, ' ') + Fraction(p.nanos) + " " + offset + " " + zone;
}

const char* HtmlEntity(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&#34;";
    case '\'': return "&#39;";
    default: return nullptr;
  }
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (const char* ref = HtmlEntity(c)) out += ref;
    else out += c;
  }
  return out;
}

}  // namespace quorrin
