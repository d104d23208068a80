// The folder endpoints: overlap check, folder picker, number echo. None touches
// the engine.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/body_json.h"
#include "main/folders.h"
#include "main/handlers.h"
#include "main/reply.h"

namespace qmain {

namespace {

// The pair loop is quadratic; a list this long is no user's choice of folders.
constexpr size_t kMaxFolders = 10000;

// An optional sign and one or more decimal digits, nothing else, in int64 range.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  // from_chars takes a '-' but no '+'.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

void PathVerify(const httplib::Request& req, httplib::Response& res) {
  DecodedBody body = DecodeJsonBody(req.body);
  if (!body.ok || !body.value.is_array() || body.value.size() > kMaxFolders) {
    ReplyEmpty(res, 400);
    return;
  }
  const nlohmann::json& list = body.value;
  // Elements are read only when a pair reaches them, each prepared once.
  std::vector<std::optional<FolderKey>> keys(list.size());
  auto key = [&](size_t i) -> const FolderKey* {
    if (!list[i].is_string()) return nullptr;
    if (!keys[i]) keys[i] = MakeFolderKey(list[i].get_ref<const std::string&>());
    return &*keys[i];
  };
  for (size_t i = 0; i < list.size(); ++i) {
    for (size_t k = i + 1; k < list.size(); ++k) {
      const FolderKey* a = key(i);
      const FolderKey* b = key(k);
      if (a == nullptr || b == nullptr) {
        ReplyEmpty(res, 400);
        return;
      }
      if (contains(*a, *b)) {
        ReplyEmpty(res, 409);
        return;
      }
    }
  }
  ReplyEmpty(res, 200);
}

void Handle(const httplib::Request& req, httplib::Response& res) {
  std::optional<int64_t> n = ParseDecimal(req.body);
  if (!n) {
    ReplyEmpty(res, 400);
    return;
  }
  ReplyText(res, std::to_string(*n));
}

void SelectFolder(const httplib::Request&, httplib::Response& res) {
  PickerResult picked = RunFolderPicker();
  if (!picked.ok) {
    ReplyEmpty(res, 500);
    return;
  }
  ReplyText(res, std::move(picked.output));
}

}  // namespace qmain
