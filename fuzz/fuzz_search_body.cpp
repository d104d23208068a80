// POST /search/ body -> search arguments. SearchHandler runs as the service runs
// it, with the engine's run replaced by a recorder (so no search ever starts), and
// its answer, its diagnostic lines and the arguments it would start a run with are
// compared with the request rules applied to an independent decode of the body.
#include <httplib.h>

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/handler_call.h"
#include "main/handlers.h"
#include "quorrin/search.h"
#include "quorrin/state.h"

namespace {
std::vector<quorrin::SearchRequest> started;
std::vector<std::string> lines;
}  // namespace

namespace quorrin {
// Linked in place of the real run: an accepted request is recorded, not searched.
StartResult StartSearch(SearchRequest request) {
  started.push_back(std::move(request));
  return StartResult::Started;
}
}  // namespace quorrin

namespace {

using nlohmann::json;
using fuzzsupport::Printable;

// A body nested at most this deep must be answered by the rules alone; deeper
// ones may also be refused outright (400, nothing printed, nothing started).
constexpr int kSurelyAcceptedDepth = 16;

struct Expected {
  int status = 400;
  std::vector<std::string> lines;
  quorrin::SearchRequest request;
};

bool Strings(const json& list, std::vector<std::string>& out) {
  for (const json& item : list) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

Expected Rules(const json& v) {
  Expected e;
  if (!v.is_object()) return e;
  auto folders = v.find("folders");
  if (folders == v.end() || !folders->is_array() || !Strings(*folders, e.request.locations)) return e;
  auto filters = v.find("filters");
  if (filters == v.end() || !filters->is_object()) {
    e.lines = {"invalid filter"};
    return e;
  }
  auto include = filters->find("include");
  if (include == filters->end() || !include->is_array()) return e;
  auto exclude = filters->find("exclude");
  if (exclude == filters->end() || !exclude->is_array()) return e;
  if (!include->empty() && !exclude->empty()) {
    e.lines = {"include and exlcude both provided"};
    return e;
  }
  e.request.include = !include->empty();
  std::vector<std::string> chosen;
  if (!Strings(e.request.include ? *include : *exclude, chosen)) return e;
  for (const std::string& s : chosen) e.request.ext[fuzzsupport::LowerPerCodePoint(s)] = 1;
  auto min = filters->find("min");
  auto max = filters->find("max");
  if (min == filters->end() || !min->is_number() || max == filters->end() || !max->is_number()) return e;
  e.request.min = min->get<double>();
  e.request.max = max->get<double>();
  e.status = 200;
  return e;
}

bool SameNumber(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quorrin::SetLineSink([](std::string_view line) { lines.emplace_back(line); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  started.clear();
  lines.clear();

  const httplib::Response res = fuzzsupport::CallHandler(qmain::SearchHandler, "POST", "/search/", body);

  Expected e;
  bool mayRefuseForDepth = false;
  try {
    json v = json::parse(body);
    mayRefuseForDepth = fuzzsupport::ValueDepth(v) > kSurelyAcceptedDepth;
    e = Rules(v);
  } catch (const json::exception&) {
    // not JSON: refused, nothing printed
  }
  const std::string input = Printable(body);

  if (mayRefuseForDepth && res.status == 400 && lines.empty() && started.empty() && res.body.empty()) return 0;

  FUZZ_CHECK(res.status == e.status, "status " + std::to_string(res.status) + " for " + input);
  FUZZ_CHECK(lines == e.lines, "printed " + std::to_string(lines.size()) + " lines for " + input);
  if (e.status != 200) {
    FUZZ_CHECK(res.body.empty(), "a refusal has a body: " + input);
    FUZZ_CHECK(started.empty(), "a refused request started a run: " + input);
    return 0;
  }
  FUZZ_CHECK(res.body == "Search Started", "body " + Printable(res.body));
  FUZZ_CHECK(started.size() == 1, "runs started: " + std::to_string(started.size()));
  const quorrin::SearchRequest& got = started.front();
  FUZZ_CHECK(got.locations == e.request.locations, "folders differ for " + input);
  FUZZ_CHECK(got.include == e.request.include, "include flag differs for " + input);
  FUZZ_CHECK(got.ext.size() == e.request.ext.size(), "extension keys differ for " + input);
  for (const auto& [key, value] : e.request.ext) {
    auto it = got.ext.find(key);
    FUZZ_CHECK(it != got.ext.end(), "missing extension key " + Printable(key) + " for " + input);
    FUZZ_CHECK(it->second == 1, "extension value is not 1 for " + input);
  }
  FUZZ_CHECK(SameNumber(got.min, e.request.min), "min differs for " + input);
  FUZZ_CHECK(SameNumber(got.max, e.request.max), "max differs for " + input);
  return 0;
}
