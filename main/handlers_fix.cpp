// The fix endpoint: decode the two lists, let the engine remove, send the record.
#include <string>
#include <vector>

#include "main/body_json.h"
#include "main/handlers.h"
#include "main/reply.h"
#include "quorrin/removal.h"
#include "quorrin/state.h"

namespace qmain {

namespace {

// A member that is missing or not an array is an empty list; elements that are
// not text reach the engine as such, which refuses them.
std::vector<quorrin::FixPath> PathList(const nlohmann::json& body, const char* name) {
  std::vector<quorrin::FixPath> out;
  auto it = body.find(name);
  if (it == body.end() || !it->is_array()) return out;
  out.reserve(it->size());
  for (const nlohmann::json& element : *it) {
    if (element.is_string()) out.emplace_back(element.get<std::string>());
    else out.emplace_back(std::nullopt);
  }
  return out;
}

}  // namespace

void HandleLocalFix(const httplib::Request& req, httplib::Response& res) {
  DecodedBody body = DecodeJsonBody(req.body);
  if (!body.ok) {
    quorrin::PrintLine(body.error);
    ReplyEmpty(res, 500);
    return;
  }
  if (!body.value.is_object()) {
    ReplyEmpty(res, 500);
    return;
  }
  quorrin::FixResult fixed = quorrin::Fix(PathList(body.value, "keep"), PathList(body.value, "delete"));
  if (fixed.error == quorrin::kFilesChanged) {
    ReplyEmpty(res, 409);
    return;
  }
  if (!fixed.error.empty()) {
    quorrin::PrintLine(fixed.error);
    ReplyEmpty(res, 500);
    return;
  }
  ReplyText(res, std::move(fixed.record));
}

}  // namespace qmain
