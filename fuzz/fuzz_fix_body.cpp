// POST /fix/ body -> the two removal lists. HandleLocalFix runs as the service
// runs it, with the engine's removal replaced by a recorder: the fuzzer never
// reaches a file, whatever paths it makes up. Checked: the lists handed over
// (a missing or non-array member is an empty list, non-text elements stay marked
// as such, order and duplicates kept), the answer for each outcome of the
// removal, and the one diagnostic line of an unusable body.
//
// Input: the first byte picks the removal's outcome, the rest is the body.
#include <httplib.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/handler_call.h"
#include "main/body_json.h"
#include "main/handlers.h"
#include "quorrin/removal.h"
#include "quorrin/state.h"

namespace {

struct Call {
  std::vector<quorrin::FixPath> keep, del;
};
std::vector<Call> calls;
quorrin::FixResult outcome;
std::vector<std::string> lines;

const char* kRecord = "{\"Files\":null,\"ErrorFiles\":null,\"DeletedFiles\":{}}";
const char* kOtherError = "open /nowhere: no such file or directory";

}  // namespace

namespace quorrin {
// Linked in place of the real removal.
FixResult Fix(const std::vector<FixPath>& keep, const std::vector<FixPath>& del, UnlinkFunction) {
  calls.push_back({keep, del});
  return outcome;
}
}  // namespace quorrin

namespace {

using nlohmann::json;
using fuzzsupport::Printable;

std::vector<quorrin::FixPath> List(const json& body, const char* name) {
  std::vector<quorrin::FixPath> out;
  auto it = body.find(name);
  if (it == body.end() || !it->is_array()) return out;
  for (const json& e : *it) out.push_back(e.is_string() ? quorrin::FixPath(e.get<std::string>()) : std::nullopt);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quorrin::SetLineSink([](std::string_view line) { lines.emplace_back(line); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int mode = data[0] % 3;
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  outcome = mode == 0 ? quorrin::FixResult{kRecord, ""}
            : mode == 1 ? quorrin::FixResult{"", quorrin::kFilesChanged}
                        : quorrin::FixResult{"", kOtherError};
  calls.clear();
  lines.clear();

  const httplib::Response res = fuzzsupport::CallHandler(qmain::HandleLocalFix, "POST", "/fix/", body);
  const std::string input = Printable(body);

  json v;
  bool decoded = true;
  try {
    v = json::parse(body);
  } catch (const json::exception&) {
    decoded = false;
  }
  if (!decoded || fuzzsupport::RawNesting(body) > qmain::kMaxJsonDepth) {
    // Unusable body: 500, its error on exactly one line, nothing removed.
    FUZZ_CHECK(res.status == 500, "status " + std::to_string(res.status) + " for " + input);
    FUZZ_CHECK(calls.empty(), "removal called for an undecodable body " + input);
    FUZZ_CHECK(lines.size() == 1, "lines printed: " + std::to_string(lines.size()) + " for " + input);
    FUZZ_CHECK(!lines[0].empty() && lines[0].find_first_of("\r\n") == std::string::npos && lines[0].size() <= 2048,
               "decode error is not one short line: " + Printable(lines[0]));
    FUZZ_CHECK(res.body.empty(), "a refusal has a body");
    return 0;
  }
  if (!v.is_object()) {
    FUZZ_CHECK(res.status == 500 && res.body.empty() && lines.empty() && calls.empty(),
               "non-object body not refused quietly: " + input);
    return 0;
  }
  FUZZ_CHECK(calls.size() == 1, "removal calls: " + std::to_string(calls.size()) + " for " + input);
  FUZZ_CHECK(calls[0].keep == List(v, "keep"), "keep list differs for " + input);
  FUZZ_CHECK(calls[0].del == List(v, "delete"), "delete list differs for " + input);
  switch (mode) {
    case 0:
      FUZZ_CHECK(res.status == 200 && res.body == kRecord && lines.empty(), "success not answered with the record");
      break;
    case 1:
      FUZZ_CHECK(res.status == 409 && res.body.empty() && lines.empty(), "files_changed not answered 409 quietly");
      break;
    default:
      FUZZ_CHECK(res.status == 500 && res.body.empty(), "failure not answered 500");
      FUZZ_CHECK(lines.size() == 1 && lines[0] == kOtherError, "failure text not printed once");
  }
  return 0;
}
