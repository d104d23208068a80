// The If-Modified-Since date, the one header the static file server reads. Any
// text must be safe to parse; a date it accepts (within the years a clock time
// point holds) must be written back as an IMF-fixdate that parses to the same
// second; and the Last-Modified form of any such second must parse back to it.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <regex>
#include <string>

#include "fuzz/fuzz_check.h"
#include "main/assets/static_server.h"

namespace {

// Round trips are checked from 1970 up to here (2255): the clock (nanoseconds in
// 64 bits) ends in 2262, and the parser refuses dates close to that end.
constexpr int64_t kLastSecond = 9000000000;

void RoundTrip(qmain::Time t, const std::string& from) {
  static const std::regex kFixdate(
      R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT)");
  std::string text = qmain::HttpDate(t);
  FUZZ_CHECK(std::regex_match(text, kFixdate), "not an IMF-fixdate: " + text + " from " + from);
  qmain::Time back;
  FUZZ_CHECK(qmain::ParseHttpDate(text, back), "own date refused: " + text + " from " + from);
  FUZZ_CHECK(back == std::chrono::floor<std::chrono::seconds>(t), "reads back differently: " + text + " from " + from);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  qmain::Time t;
  if (qmain::ParseHttpDate(text, t)) {
    int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    if (secs >= 0 && secs <= kLastSecond) RoundTrip(t, fuzzsupport::Printable(text));
  }
  if (size >= 8) {
    uint64_t raw;
    std::memcpy(&raw, data, 8);
    int64_t secs = static_cast<int64_t>(raw % static_cast<uint64_t>(kLastSecond + 1));
    RoundTrip(qmain::Time(std::chrono::seconds(secs)), std::to_string(secs));
  }
  return 0;
}
