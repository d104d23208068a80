// PUT /handle/ body -> the number written back. Handle must accept exactly an
// optional sign and decimal digits within the signed 64-bit range, answer the
// plain decimal form, and give that same answer when sent its own answer.
#include <httplib.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/fuzz_check.h"
#include "fuzz/handler_call.h"
#include "main/handlers.h"

namespace {

std::optional<int64_t> Rules(const std::string& s) {
  size_t digits = s.empty() || (s[0] != '+' && s[0] != '-') ? 0 : 1;
  if (digits == s.size()) return std::nullopt;
  for (size_t i = digits; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  // from_chars takes a '-' but no '+'.
  std::string text = s[0] == '+' ? s.substr(1) : s;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

httplib::Response Put(const std::string& body) {
  return fuzzsupport::CallHandler(qmain::Handle, "PUT", "/handle/", body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  httplib::Response res = Put(body);
  std::optional<int64_t> expected = Rules(body);
  const std::string input = fuzzsupport::Printable(body);
  if (!expected) {
    FUZZ_CHECK(res.status == 400 && res.body.empty(), "accepted " + input);
    return 0;
  }
  FUZZ_CHECK(res.status == 200, "refused " + input);
  FUZZ_CHECK(res.body == std::to_string(*expected), "answered " + fuzzsupport::Printable(res.body) + " for " + input);
  httplib::Response again = Put(res.body);
  FUZZ_CHECK(again.status == 200 && again.body == res.body, "its own answer is not a fixed point: " + input);
  return 0;
}
