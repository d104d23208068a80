// The JSON writer, for records with any bytes in their strings and any finite
// numbers. Its output must decode with nlohmann-json into exactly the expected
// sequence of keys and values: keys in record order, map keys in byte order,
// valid UTF-8 unchanged and each byte of invalid UTF-8 as U+FFFD; the text itself
// must hold no raw < > &, U+2028, U+2029 or control byte; numbers must be the
// shortest text that reads back at the field's precision, in the positional or
// exponent form the value's decimal exponent calls for; times must be RFC 3339 in
// the local zone and read back to the nanosecond.
#include <fuzzer/FuzzedDataProvider.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <ctime>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "quorrin/format.h"
#include "quorrin/json.h"

namespace {

using nlohmann::json;
using fuzzsupport::Printable;

// Event kinds shared by the expected stream (Stream) and the decoded one (Decode), so the two can
// be compared position by position. Float occurs only on the expected side, because the decoder
// reports every fractional number as Double.
enum class Kind { Open, Close, Key, Str, Int, Double, Float, Time, Null, Bool };

// One event, in which only the fields of its kind matter. For integers Decode fills d as well as
// i, so a float or double written without a fraction (e.g. 100) can still be compared by value.
struct Ev {
  Kind kind = Kind::Null;
  std::string s;  // key, string, or the bracket for Open/Close
  int64_t i = 0;
  double d = 0;
  int64_t ns = 0;  // Time
  bool b = false;
};

Ev Make(Kind kind, std::string s = {}) {
  Ev e;
  e.kind = kind;
  e.s = std::move(s);
  return e;
}

// Valid UTF-8 kept, every byte that starts no valid sequence replaced by U+FFFD.
std::string Replaced(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                          static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // utf8proc_iterate gives a non-positive count for a byte that starts no valid sequence. Only
    // that one byte is replaced and the scan goes on at the next, so "\xC3\x28" becomes U+FFFD
    // followed by '('.
    if (n <= 0) {
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(s.substr(i, static_cast<size_t>(n)));
      i += static_cast<size_t>(n);
    }
  }
  return out;
}

// ---- records from the fuzzer's bytes ----

template <typename T>
T Number(FuzzedDataProvider& p) {
  // A byte picks one of six value shapes: arbitrary bits, plain integers, integers scaled down by
  // a power of ten, short decimals, non-finite values, or a table of boundary values.
  switch (p.ConsumeIntegral<uint8_t>() % 6) {
    case 0: return p.ConsumeFloatingPoint<T>();
    case 1: return static_cast<T>(p.ConsumeIntegral<int32_t>());
    case 2: return static_cast<T>(static_cast<double>(p.ConsumeIntegral<int64_t>()) /
                                  std::pow(10.0, p.ConsumeIntegralInRange<int>(0, 24)));
    case 3: {
      // Few-digit decimals such as 12345 / 10^7 = 0.0012345, which land near the boundary between
      // positional and exponent form.
      T v = static_cast<T>(p.ConsumeIntegralInRange<int64_t>(0, 100000000)) /
            static_cast<T>(std::pow(10.0, p.ConsumeIntegralInRange<int>(0, 12)));
      return v;
    }
    case 4: {
      // Not finite: no JSON number can say it, so the writer must still write JSON.
      static const T kOdd[] = {std::numeric_limits<T>::quiet_NaN(), std::numeric_limits<T>::infinity(),
                               -std::numeric_limits<T>::infinity()};
      return kOdd[p.ConsumeIntegralInRange<size_t>(0, 2)];
    }
    default: {
      // Signed zero, values on either side of the form boundaries CheckNumber tests (999999 and
      // 1e6, 1e-4 and 1e-5), and range limits of float and double. Each is cast to T, so for float
      // a double-only value such as 5e-324 becomes 0.
      static const double kEdges[] = {0, -0.0, 1e6, 2.5e6, 5e-5, 0.5, 12.5, 100, 999999, 1e21, 1e-4, 1e-5,
                                      123456.7, 0.0001, 1e-7, 3.4028234663852886e38, 5e-324, 1.1754943508222875e-38};
      return static_cast<T>(kEdges[p.ConsumeIntegralInRange<size_t>(0, std::size(kEdges) - 1)]);
    }
  }
}

// 1970 to 2100: every zone's offset there is a whole number of minutes.
int64_t Nanos(FuzzedDataProvider& p) { return p.ConsumeIntegralInRange<int64_t>(0, 4102444800LL * 1000000000LL); }

std::string Text(FuzzedDataProvider& p) { return p.ConsumeRandomLengthString(48); }

quorrin::Time AtNanos(int64_t ns) {
  return quorrin::Time(std::chrono::duration_cast<quorrin::Time::duration>(std::chrono::nanoseconds(ns)));
}

// ---- expected event streams ----

struct Stream {
  // Builds the event sequence the decoder must report for a record. Keys and strings pass through
  // Replaced, and non-finite numbers become Null.
  std::vector<Ev> ev;
  void Open(char c) { ev.push_back(Make(Kind::Open, std::string(1, c))); }
  void Close(char c) { ev.push_back(Make(Kind::Close, std::string(1, c))); }
  void Key(const std::string& k) { ev.push_back(Make(Kind::Key, Replaced(k))); }
  void Str(const std::string& s) { ev.push_back(Make(Kind::Str, Replaced(s))); }
  void Int(int64_t v) { Ev e = Make(Kind::Int); e.i = v; ev.push_back(e); }
  void Double(double v) {
    // NaN or infinity is expected as JSON null, the same text CheckNumber demands for the raw
    // number.
    Ev e = Make(std::isfinite(v) ? Kind::Double : Kind::Null);
    e.d = v;
    ev.push_back(e);
  }
  void Float(float v) {
    Ev e = Make(std::isfinite(v) ? Kind::Float : Kind::Null);
    e.d = v;
    ev.push_back(e);
  }
  void At(int64_t ns) { Ev e = Make(Kind::Time); e.ns = ns; ev.push_back(e); }
  void Null() { ev.push_back(Make(Kind::Null)); }
  void Bool(bool v) { Ev e = Make(Kind::Bool); e.b = v; ev.push_back(e); }
  void Strings(const std::vector<std::string>& list) {
    Open('[');
    for (const std::string& s : list) Str(s);
    Close(']');
  }
  // An absent map is expected as null and a present one, even empty, as an object whose entries
  // follow the map's own iteration order.
  void Errors(const std::optional<quorrin::ErrorMap>& m) {
    if (!m) return Null();
    Open('{');
    for (const auto& [k, v] : *m) Key(k), Str(v);
    Close('}');
  }
  void Deleted(const std::optional<quorrin::DeletedMap>& m) {
    if (!m) return Null();
    Open('{');
    for (const auto& [k, v] : *m) Key(k), Int(v);
    Close('}');
  }
};

// ---- the decoded stream ----

std::vector<Ev> Decode(const std::string& text) {
  std::vector<Ev> out;
  // The callback sees events in document order, and each key event comes just before its value's
  // events, so this flat list lines up with Stream's. Returning true keeps every value.
  json::parser_callback_t cb = [&out](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: out.push_back(Make(Kind::Open, "{")); break;
      case json::parse_event_t::array_start: out.push_back(Make(Kind::Open, "[")); break;
      case json::parse_event_t::object_end: out.push_back(Make(Kind::Close, "}")); break;
      case json::parse_event_t::array_end: out.push_back(Make(Kind::Close, "]")); break;
      case json::parse_event_t::key: out.push_back(Make(Kind::Key, parsed.get<std::string>())); break;
      case json::parse_event_t::value: {
        Ev e = Make(Kind::Null);
        if (parsed.is_string()) e = Make(Kind::Str, parsed.get<std::string>());
        else if (parsed.is_boolean()) e.kind = Kind::Bool, e.b = parsed.get<bool>();
        else if (parsed.is_number_integer()) e.kind = Kind::Int, e.i = parsed.get<int64_t>(), e.d = parsed.get<double>();
        else if (parsed.is_number_float()) e.kind = Kind::Double, e.d = parsed.get<double>();
        else FUZZ_CHECK(parsed.is_null(), "unexpected value type");
        out.push_back(e);
        break;
      }
    }
    return true;
  };
  try {
    (void)json::parse(text, cb);
  } catch (const json::exception& e) {
    // Text that nlohmann-json cannot parse is a writer failure, reported together with the text.
    FUZZ_CHECK(false, std::string("output does not decode: ") + e.what() + ": " + Printable(text));
  }
  return out;
}

// ---- number and time forms ----

struct Decimal {
  bool negative = false;
  std::string digits;  // significant digits, no leading or trailing zeros
  int exponent = 0;    // decimal exponent of the first digit
};

template <typename T>
Decimal Shortest(T v) {
  char buf[64];
  // to_chars with a format but no precision gives the shortest digits that read back at T's
  // precision, e.g. 0.0012345 gives "1.2345e-03", hence digits 12345 and exponent -3.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  Decimal d;
  size_t i = 0;
  if (s[0] == '-') d.negative = true, i = 1;
  size_t e = s.find('e');
  for (size_t k = i; k < e; ++k)
    if (s[k] != '.') d.digits += s[k];
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  d.exponent = std::atoi(s.c_str() + e + 1);
  return d;
}

// Checks the text of a number written for v: it reads back as v at its own
// precision, its digits are the shortest that do, and its form is the one the
// exponent asks for.
template <typename T>
void CheckNumber(const std::string& text, T v) {
  auto where = [&] { return Printable(text) + " for " + std::to_string(static_cast<double>(v)); };
  // Exponent form: one nonzero lead digit, an optional fraction with no trailing zero, and a
  // signed exponent of two or more digits, e.g. 5e-05 or 1.5e+21.
  static const std::regex kExp(R"(-?[1-9](\.[0-9]*[1-9])?e[+-][0-9]{2,})");
  // Positional form: no leading zero except a lone 0 and no trailing fractional zero, so 0.0001
  // and 123456.7 match but 1.0 does not.
  static const std::regex kPos(R"(-?(0|[1-9][0-9]*)(\.[0-9]*[1-9])?)");
  if (!std::isfinite(v)) {
    FUZZ_CHECK(text == "null", "not finite, written as " + where());
    return;
  }
  // Zero returns early because the digit scan below needs a first nonzero digit. Either sign of
  // zero is accepted.
  if (v == 0) {
    FUZZ_CHECK(text == "0" || text == "-0", "zero written as " + where());
    return;
  }
  T back;
  // The text is read back at T's own precision, so a float only has to round-trip through strtof.
  if constexpr (std::is_same_v<T, float>) back = std::strtof(text.c_str(), nullptr);
  else back = std::strtod(text.c_str(), nullptr);
  FUZZ_CHECK(back == v, "does not read back: " + where());
  Decimal want = Shortest(v);
  // Exponent form is required when the first digit's exponent is below -4 or at least 6: 1e-5 and
  // 1e6 are written in exponent form, 0.0001 and 999999 positionally.
  const bool expForm = want.exponent < -4 || want.exponent >= 6;
  FUZZ_CHECK(std::regex_match(text, expForm ? kExp : kPos), "wrong form: " + where());
  Decimal got;
  got.negative = text[0] == '-';
  size_t e = text.find('e');
  // The mantissa without sign or exponent. Its length is e - got.negative because e counts from
  // the start of the text, which the sign shifts by one.
  std::string mant = text.substr(got.negative ? 1 : 0, e == std::string::npos ? std::string::npos : e - got.negative);
  size_t point = mant.find('.');
  std::string intPart = mant.substr(0, point);
  std::string all = intPart + (point == std::string::npos ? "" : mant.substr(point + 1));
  size_t firstNonZero = all.find_first_not_of('0');
  got.digits = all.substr(firstNonZero);
  while (got.digits.size() > 1 && got.digits.back() == '0') got.digits.pop_back();
  // Exponent = integer digits - 1 - leading zeros. For 0.0012345: intPart "0", all "00012345",
  // firstNonZero 3, so 1 - 1 - 3 = -3, as Shortest gives. For 1.5e+21 it is 0, plus the 21 added
  // next.
  got.exponent = static_cast<int>(intPart.size()) - 1 - static_cast<int>(firstNonZero);
  if (e != std::string::npos) got.exponent += std::atoi(text.c_str() + e + 1);
  FUZZ_CHECK(got.negative == want.negative && got.digits == want.digits && got.exponent == want.exponent,
             "not the shortest digits (" + want.digits + "e" + std::to_string(want.exponent) + "): " + where());
}

// Days since 1970-01-01 for a Gregorian date, counted in 400-year eras of 146097 days with years
// starting in March so the leap day falls last. (1970, 1, 1) gives y 1969, era 4, yoe 369, doy
// 306, doe 135080, and 4*146097 + 135080 - 719468 = 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CheckTime(const std::string& text, int64_t ns) {
  // Groups 1-6 hold date and time, 8 a fraction of one to nine digits ending in a nonzero, 9 the
  // zone, and 10-12 the sign, hours and minutes of a numeric offset.
  static const std::regex kRfc3339(
      R"(([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})(\.([0-9]{0,8}[1-9]))?(Z|([+-])([0-9]{2}):([0-9]{2})))");
  std::smatch m;
  auto where = [&] { return Printable(text) + " for " + std::to_string(ns); };
  FUZZ_CHECK(std::regex_match(text, m, kRfc3339), "not RFC 3339: " + where());
  auto num = [&](int k) { return std::stoll(m[k].str()); };
  int64_t offset = 0;
  if (m[9] != "Z") {
    offset = (num(11) * 3600 + num(12) * 60) * (m[10] == "-" ? -1 : 1);
    // A zero offset must be written as Z, so +00:00 fails.
    FUZZ_CHECK(offset != 0, "a zero offset is not written Z: " + where());
  }
  // UTC seconds are civil seconds minus the offset: for -03:30 the offset is -12600, so 12600
  // seconds are added.
  int64_t secs = DaysFromCivil(num(1), static_cast<unsigned>(num(2)), static_cast<unsigned>(num(3))) * 86400 +
                 num(4) * 3600 + num(5) * 60 + num(6) - offset;
  std::string frac = m[8].str();
  // Padding to nine digits turns ".5" into 500000000 ns. A missing fraction becomes "000000000",
  // i.e. 0.
  frac.resize(9, '0');
  int64_t back = secs * 1000000000LL + std::stoll(frac);
  FUZZ_CHECK(back == ns, "reads back as " + std::to_string(back) + ": " + where());
  std::time_t t = static_cast<std::time_t>(ns / 1000000000LL);
  std::tm local{};
  localtime_r(&t, &local);
  // The written offset must equal the local zone's offset at that instant, which depends on the TZ
  // set in LLVMFuzzerInitialize.
  FUZZ_CHECK(local.tm_gmtoff == offset, "offset is not the local zone's: " + where());
}

// The text of the number that follows "key": in a record's output.
std::string RawValue(const std::string& out, const char* key) {
  std::string k = std::string("\"") + key + "\":";
  size_t at = out.find(k);
  FUZZ_CHECK(at != std::string::npos, std::string("key missing: ") + key);
  at += k.size();
  // The value runs from just after the key up to the next comma or closing brace, neither of which
  // a number contains.
  size_t end = out.find_first_of(",}", at);
  return out.substr(at, end - at);
}

void Compare(const std::string& out, const std::vector<Ev>& want) {
  // The text itself: valid UTF-8, no raw < > &, U+2028, U+2029 or control bytes.
  FUZZ_CHECK(Replaced(out) == out, "output is not valid UTF-8: " + Printable(out));
  // Bytes below 0x20 and the characters < > & may appear only escaped.
  for (unsigned char c : out)
    FUZZ_CHECK(c >= 0x20 && c != '<' && c != '>' && c != '&', "raw byte in output: " + Printable(out));
  // These are the UTF-8 encodings of U+2028 and U+2029.
  FUZZ_CHECK(out.find("\xe2\x80\xa8") == std::string::npos && out.find("\xe2\x80\xa9") == std::string::npos,
             "raw line separator in output: " + Printable(out));

  std::vector<Ev> got = Decode(out);
  FUZZ_CHECK(got.size() == want.size(), "decoded " + std::to_string(got.size()) + " events, expected " +
                                            std::to_string(want.size()) + ": " + Printable(out));
  for (size_t k = 0; k < want.size(); ++k) {
    const Ev& w = want[k];
    const Ev& g = got[k];
    auto where = [&] { return "event " + std::to_string(k) + " of " + Printable(out); };
    switch (w.kind) {
      case Kind::Open:
      case Kind::Close:
      case Kind::Key:
      // Strings and keys must match exactly, with the expected side already passed through
      // Replaced.
      case Kind::Str: FUZZ_CHECK(g.kind == w.kind && g.s == w.s, "differs at " + where()); break;
      case Kind::Int: FUZZ_CHECK(g.kind == Kind::Int && g.i == w.i, "integer differs at " + where()); break;
      case Kind::Double:
      case Kind::Float:
        // A finite value written without fraction or exponent, e.g. 100, decodes as Int; d holds
        // its value in either case.
        FUZZ_CHECK((g.kind == Kind::Int || g.kind == Kind::Double), "not a number at " + where());
        if (w.kind == Kind::Double) FUZZ_CHECK(g.d == w.d, "double differs at " + where());
        else FUZZ_CHECK(static_cast<float>(g.d) == static_cast<float>(w.d) || std::abs(g.d - w.d) <= std::abs(w.d) * 1e-7,
                        "float differs at " + where());
        break;
      case Kind::Time:
        FUZZ_CHECK(g.kind == Kind::Str, "time is not a string at " + where());
        // A time must arrive as a string whose RFC 3339 text reads back to the exact nanosecond.
        CheckTime(g.s, w.ns);
        break;
      case Kind::Null: FUZZ_CHECK(g.kind == Kind::Null, "not null at " + where()); break;
      case Kind::Bool: FUZZ_CHECK(g.kind == Kind::Bool && g.b == w.b, "boolean differs at " + where()); break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A zone with a half-hour offset and summer time; QUORRIN_FUZZ_TZ picks another.
  const char* tz = std::getenv("QUORRIN_FUZZ_TZ");
  setenv("TZ", tz ? tz : "America/St_Johns", 1);
  // tzset makes later local-time conversions, including localtime_r in CheckTime, use the new TZ.
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider p(data, size);

  // The status record.
  quorrin::SearchStatus s;
  // Input is either absent, expected as null, or holds zero to three strings, expected as an
  // array.
  if (p.ConsumeBool()) {
    s.Input.emplace();
    for (int n = p.ConsumeIntegralInRange(0, 3); n > 0; --n) s.Input->push_back(Text(p));
  }
  s.Location = Text(p);
  s.TotalCount = p.ConsumeIntegral<int64_t>();
  s.Count = p.ConsumeIntegral<int64_t>();
  s.Sorted = p.ConsumeBool();
  s.Stage = p.ConsumeIntegral<int64_t>();
  s.Percentage = Number<float>(p);
  // The nanosecond counts are kept so that CheckTime can compare against them exactly.
  int64_t startNs = Nanos(p), endNs = Nanos(p);
  s.Start = AtNanos(startNs);
  s.End = AtNanos(endNs);
  s.TotalSize = Number<double>(p);
  s.DuplicateSize = Number<double>(p);

  // The result record.
  quorrin::FilesInfo r;
  if (p.ConsumeBool()) {
    r.Files.emplace();
    for (int n = p.ConsumeIntegralInRange(0, 3); n > 0; --n) {
      quorrin::Files g;
      for (int k = p.ConsumeIntegralInRange(0, 3); k > 0; --k) g.Files.push_back(Text(p));
      g.Size = p.ConsumeIntegral<int64_t>();
      r.Files->push_back(std::move(g));
    }
  }
  if (p.ConsumeBool()) {
    r.ErrorFiles.emplace();
    // A repeated key overwrites the earlier entry, so the map can end up smaller than the number
    // of draws; Stream walks the map itself, so the expected stream still matches.
    for (int n = p.ConsumeIntegralInRange(0, 4); n > 0; --n) (*r.ErrorFiles)[Text(p)] = Text(p);
  }
  if (p.ConsumeBool()) {
    r.DeletedFiles.emplace();
    for (int n = p.ConsumeIntegralInRange(0, 4); n > 0; --n) (*r.DeletedFiles)[Text(p)] = p.ConsumeIntegral<int64_t>();
  }

  Stream st;
  st.Open('{');
  st.Key("Input");
  if (s.Input) st.Strings(*s.Input);
  else st.Null();
  st.Key("Location"), st.Str(s.Location);
  st.Key("TotalCount"), st.Int(s.TotalCount);
  st.Key("Count"), st.Int(s.Count);
  st.Key("Sorted"), st.Bool(s.Sorted);
  st.Key("Stage"), st.Int(s.Stage);
  st.Key("Percentage"), st.Float(s.Percentage);
  st.Key("Start"), st.At(startNs);
  st.Key("End"), st.At(endNs);
  st.Key("TotalSize"), st.Double(s.TotalSize);
  st.Key("DuplicateSize"), st.Double(s.DuplicateSize);
  st.Close('}');
  std::string statusJson = quorrin::ToJson(s);
  Compare(statusJson, st.ev);
  // Beyond equal values, the raw number text, both in the record and from
  // FormatDouble/FormatFloat, must be the shortest digits in the correct form.
  CheckNumber(RawValue(statusJson, "Percentage"), s.Percentage);
  CheckNumber(RawValue(statusJson, "TotalSize"), s.TotalSize);
  CheckNumber(RawValue(statusJson, "DuplicateSize"), s.DuplicateSize);
  CheckNumber(quorrin::FormatDouble(s.TotalSize), s.TotalSize);
  CheckNumber(quorrin::FormatFloat(s.Percentage), s.Percentage);

  Stream rs;
  rs.Open('{');
  rs.Key("Files");
  if (!r.Files) {
    rs.Null();
  } else {
    rs.Open('[');
    for (const quorrin::Files& g : *r.Files) {
      rs.Open('{');
      rs.Key("Files"), rs.Strings(g.Files);
      rs.Key("Size"), rs.Int(g.Size);
      rs.Close('}');
    }
    rs.Close(']');
  }
  rs.Key("ErrorFiles"), rs.Errors(r.ErrorFiles);
  rs.Key("DeletedFiles"), rs.Deleted(r.DeletedFiles);
  rs.Close('}');
  Compare(quorrin::ToJson(r), rs.ev);

  Stream es;
  es.Errors(r.ErrorFiles);
  // Each map is also written on its own, where an absent map must give a bare null.
  Compare(quorrin::ToJson(r.ErrorFiles), es.ev);
  Stream ds;
  ds.Deleted(r.DeletedFiles);
  Compare(quorrin::ToJson(r.DeletedFiles), ds.ev);
  return 0;
}
