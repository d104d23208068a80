// POST /path/verify/ body -> 200 / 409 / 400. PathVerify against the pair loop of
// the rules with an independently written overlap test.
#include <httplib.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz/contains_reference.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/handler_call.h"
#include "main/body_json.h"
#include "main/handlers.h"

namespace {

using nlohmann::json;

// Expected status: 400 for text nlohmann-json refuses, nesting past kMaxJsonDepth, or a non-array;
// 409 once an earlier entry and a later one satisfy ContainsPosix in that argument order;
// otherwise 200.
int Rules(const std::string& body) {
  json v;
  try {
    v = json::parse(body);
  } catch (const json::exception&) {
    return 400;
  }
  if (fuzzsupport::RawNesting(body) > qmain::kMaxJsonDepth || !v.is_array()) return 400;
  for (size_t i = 0; i < v.size(); ++i) {
    for (size_t k = i + 1; k < v.size(); ++k) {
      // The type check runs only inside the pair loop, so [1] gets 200 because no pair is ever
      // formed.
      if (!v[i].is_string() || !v[k].is_string()) return 400;
      if (fuzzref::ContainsPosix(v[i].get<std::string>(), v[k].get<std::string>())) return 409;
    }
  }
  return 200;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  const httplib::Response res = fuzzsupport::CallHandler(qmain::PathVerify, "POST", "/path/verify/", body);
  int expected = Rules(body);
  FUZZ_CHECK(res.status == expected, "status " + std::to_string(res.status) + ", expected " + std::to_string(expected) +
                                         " for " + fuzzsupport::Printable(body));
  // Every answer, including 409 and 400, must have an empty body.
  FUZZ_CHECK(res.body.empty(), "answer has a body");
  return 0;
}
