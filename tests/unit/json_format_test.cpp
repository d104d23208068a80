/*
 * Checks the text forms used in output: numbers formatted by FormatDouble and FormatFloat, times
 * in RFC 3339 and report form under a chosen time zone, JSON string escaping, the JSON records for
 * status and file results, and HTML escaping. InZone sets TZ for the length of one body and
 * restores it afterwards. At builds the time points these checks feed to the formatters.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "quorrin/format.h"
#include "quorrin/json.h"

namespace {

using quorrin::Time;

// Runs body with TZ set to zone (restored afterwards).
template <typename F>
void InZone(const char* zone, F body) {
  const char* old = std::getenv("TZ");
  // The value is copied because the pointer getenv returned may not survive the setenv that
  // follows.
  std::string saved = old ? old : "";
  ::setenv("TZ", zone, 1);
  ::tzset();
  body();
  // An unset TZ is restored by unsetting it again, not by setting it to an empty string.
  if (old) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
}

Time At(long long unixSeconds, long nanos) {
  // Seconds and nanoseconds are summed, then cast to the clock's duration, so sub-second parts
  // down to 1 ns survive.
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(unixSeconds) + std::chrono::nanoseconds(nanos)));
}

TEST(NumberForms, DoubleShortestWithExponentRule) {
  // The cases show the rule: the shortest digits that round-trip, with exponent form once the
  // decimal exponent is below -4 or at least 6. So 999999 and 0.0001 stay plain, while 1e6 becomes
  // 1e+06 and 5e-05 keeps its exponent.
  struct Case { double v; const char* want; } cases[] = {
      {0, "0"}, {100, "100"}, {0.5, "0.5"}, {12.5, "12.5"}, {1e6, "1e+06"}, {2.5e6, "2.5e+06"},
      {1.25e6, "1.25e+06"}, {5e-05, "5e-05"}, {2e-05, "2e-05"}, {1e-05, "1e-05"}, {0.0001, "0.0001"},
      {100000, "100000"}, {123456.7, "123456.7"}, {999999, "999999"}, {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1e+21"}, {1e-300, "1e-300"}, {-2.5, "-2.5"}, {-1e6, "-1e+06"}, {3.5e6 / 1e6 * 1e6, "3.5e+06"},
      {0.000123, "0.000123"}, {1234567.0, "1.234567e+06"},
  };
  for (const Case& c : cases) EXPECT_EQ(quorrin::FormatDouble(c.v), c.want) << c.want;
}

TEST(NumberForms, FloatAtSinglePrecision) {
  // Digits are the shortest that round-trip at float precision, so 1/3 * 100 in float shows as
  // 33.333336.
  struct Case { float v; const char* want; } cases[] = {
      {100.0f, "100"}, {0.0f, "0"}, {static_cast<float>(1.0f / 3.0f * 100.0f), "33.333336"},
      {50.0f, "50"}, {66.66667f, "66.66667"}, {0.5f, "0.5"}, {1e6f, "1e+06"},
  };
  for (const Case& c : cases) EXPECT_EQ(quorrin::FormatFloat(c.v), c.want) << c.want;
}

TEST(TimeForms, Rfc3339AndReport) {
  // POSIX TZ offsets are inverted, so IST-5:30 is five and a half hours east. Its seconds are
  // 19800 lower, so its clock still reads 14:07:03. Trailing fraction zeros are dropped, and a
  // zero fraction is omitted entirely.
  struct Case { const char* zone; long long secs; long nanos; const char* rfc; const char* report; } cases[] = {
      {"UTC0", 1462198023, 504123300, "2016-05-02T14:07:03.5041233Z", "2016-05-02 14:07:03.5041233 +0000 UTC"},
      {"IST-5:30", 1462178223, 504123300, "2016-05-02T14:07:03.5041233+05:30", "2016-05-02 14:07:03.5041233 +0530 IST"},
      {"UTC0", 1462198023, 0, "2016-05-02T14:07:03Z", "2016-05-02 14:07:03 +0000 UTC"},
      {"UTC0", 1462198023, 500000000, "2016-05-02T14:07:03.5Z", "2016-05-02 14:07:03.5 +0000 UTC"},
      {"UTC0", 1462198023, 1, "2016-05-02T14:07:03.000000001Z", "2016-05-02 14:07:03.000000001 +0000 UTC"},
      {"EST5", 1462198023, 0, "2016-05-02T09:07:03-05:00", "2016-05-02 09:07:03 -0500 EST"},
      {"<+0330>-3:30", 1462198023, 0, "2016-05-02T17:37:03+03:30", "2016-05-02 17:37:03 +0330 +0330"},
  };
  for (const Case& c : cases) {
    InZone(c.zone, [&] {
      EXPECT_EQ(quorrin::FormatRfc3339(At(c.secs, c.nanos)), c.rfc);
      EXPECT_EQ(quorrin::FormatReportTime(At(c.secs, c.nanos)), c.report);
    });
  }
}

TEST(JsonStrings, Escapes) {
  struct Case { std::string in; const char* want; } cases[] = {
      {"plain", "\"plain\""},
      {"a&b<c>d", "\"a\\u0026b\\u003cc\\u003ed\""},
      {"q\"b\\s", "\"q\\\"b\\\\s\""},
      {"\n\r\t\x01\x1f", "\"\\n\\r\\t\\u0001\\u001f\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", "\"\\u2028|\\u2029\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"bad\xff\xfe", "\"bad\\ufffd\\ufffd\""},
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},           // overlong
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // surrogate
      {"\xe2\x82", "\"\\ufffd\\ufffd\""},           // cut short
      {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // above U+10FFFF
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
  };
  for (const Case& c : cases) {
    std::string out;
    quorrin::AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want);
    // Every output must also be accepted by nlohmann's JSON parser.
    EXPECT_TRUE(nlohmann::json::accept(out)) << out;
  }
}

TEST(JsonRecords, StatusFilesInfoAndMaps) {
  InZone("UTC0", [] {
    quorrin::SearchStatus s;
    s.Start = At(1462198023, 0);
    s.End = At(1462198023, 500000000);
    // Fields come out in a fixed order, an unset Input is null, and the times use the RFC 3339
    // form under UTC0.
    EXPECT_EQ(quorrin::ToJson(s),
              "{\"Input\":null,\"Location\":\"\",\"TotalCount\":0,\"Count\":0,\"Sorted\":false,\"Stage\":0,"
              "\"Percentage\":0,\"Start\":\"2016-05-02T14:07:03Z\",\"End\":\"2016-05-02T14:07:03.5Z\","
              "\"TotalSize\":0,\"DuplicateSize\":0}");
    s.Input = std::vector<std::string>{"/a&b", "/c"};
    s.Location = "/c/x";
    s.TotalCount = 3;
    s.Count = 2;
    s.Sorted = true;
    s.Stage = 3;
    s.Percentage = 100;
    s.TotalSize = 2.5e6;
    s.DuplicateSize = 2e-05;
    EXPECT_EQ(quorrin::ToJson(s),
              "{\"Input\":[\"/a\\u0026b\",\"/c\"],\"Location\":\"/c/x\",\"TotalCount\":3,\"Count\":2,\"Sorted\":true,"
              "\"Stage\":3,\"Percentage\":100,\"Start\":\"2016-05-02T14:07:03Z\",\"End\":\"2016-05-02T14:07:03.5Z\","
              "\"TotalSize\":2.5e+06,\"DuplicateSize\":2e-05}");
  });

  quorrin::FilesInfo absent;
  // Absent optionals serialise as null, both inside a record and on their own.
  EXPECT_EQ(quorrin::ToJson(absent), "{\"Files\":null,\"ErrorFiles\":null,\"DeletedFiles\":null}");
  EXPECT_EQ(quorrin::ToJson(absent.ErrorFiles), "null");

  quorrin::FilesInfo r;
  r.Files = std::vector<quorrin::Files>{{{"/x/1", "/x/2"}, 10}};
  r.ErrorFiles = quorrin::ErrorMap{};
  r.DeletedFiles = quorrin::DeletedMap{};
  // Present but empty maps serialise as {} rather than null.
  EXPECT_EQ(quorrin::ToJson(r), "{\"Files\":[{\"Files\":[\"/x/1\",\"/x/2\"],\"Size\":10}],\"ErrorFiles\":{},\"DeletedFiles\":{}}");

  // Keys come out in ascending byte order whatever the order of insertion; capitals
  // and ASCII sort before bytes >= 0x80.
  quorrin::ErrorMap errors;
  errors["b"] = "2";
  errors["\xc3\xa9"] = "3";
  errors["B"] = "1";
  errors["a"] = "0";
  EXPECT_EQ(quorrin::ToJson(std::optional<quorrin::ErrorMap>(errors)), "{\"B\":\"1\",\"a\":\"0\",\"b\":\"2\",\"\xc3\xa9\":\"3\"}");
  quorrin::DeletedMap deleted{{"/z", 1}, {"/a", 1}};
  EXPECT_EQ(quorrin::ToJson(std::optional<quorrin::DeletedMap>(deleted)), "{\"/a\":1,\"/z\":1}");
}

TEST(HtmlEscapes, SpecialCharacters) {
  // Quotes become numeric entities, and the slash passes through unchanged.
  EXPECT_EQ(quorrin::HtmlEscape("a&b<c>d\"e'f/g"), "a&amp;b&lt;c&gt;d&#34;e&#39;f/g");
}

}  // namespace
