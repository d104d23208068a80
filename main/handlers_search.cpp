// The search and result endpoints: start a search, hand out its stored result,
// its in-memory record sorted by size, its error list and its report.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "main/handlers.h"
#include "main/reply.h"
#include "quorrin/report.h"
#include "quorrin/results.h"
#include "quorrin/search.h"
#include "quorrin/state.h"

namespace qmain {

namespace {

using nlohmann::json;

// A search request never needs deep nesting; refusing it keeps the decoder's
// work and the value's size bounded.
constexpr int kMaxJsonDepth = 64;

std::optional<json> DecodeBody(const std::string& body) {
  bool tooDeep = false;
  json::parser_callback_t guard = [&tooDeep](int depth, json::parse_event_t, json&) {
    if (depth > kMaxJsonDepth) tooDeep = true;
    return !tooDeep;
  };
  json value = json::parse(body, guard, /*allow_exceptions=*/false);
  if (value.is_discarded() || tooDeep) return std::nullopt;
  return value;
}

// Fills `out` from an array of strings; false when it is not one.
bool StringList(const json& value, std::vector<std::string>& out) {
  if (!value.is_array()) return false;
  for (const json& item : value) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

// Parses a search request body; an empty optional is a refusal (400), with its
// line already printed where there is one.
std::optional<quorrin::SearchRequest> ParseSearchRequest(const std::string& body) {
  std::optional<json> decoded = DecodeBody(body);
  if (!decoded || !decoded->is_object()) return std::nullopt;
  const json& root = *decoded;
  quorrin::SearchRequest request;

  auto folders = root.find("folders");
  if (folders == root.end() || !StringList(*folders, request.locations)) return std::nullopt;

  auto filters = root.find("filters");
  if (filters == root.end() || !filters->is_object()) {
    quorrin::PrintLine("invalid filter");
    return std::nullopt;
  }
  auto include = filters->find("include");
  auto exclude = filters->find("exclude");
  if (include == filters->end() || !include->is_array()) return std::nullopt;
  if (exclude == filters->end() || !exclude->is_array()) return std::nullopt;
  if (!include->empty() && !exclude->empty()) {
    quorrin::PrintLine("include and exlcude both provided");
    return std::nullopt;
  }
  request.include = !include->empty();
  std::vector<std::string> extensions;
  if (!StringList(request.include ? *include : *exclude, extensions)) return std::nullopt;
  for (const std::string& e : extensions) request.ext[quorrin::LowerUnicode(e)] = 1;

  auto min = filters->find("min");
  auto max = filters->find("max");
  if (min == filters->end() || !min->is_number()) return std::nullopt;
  if (max == filters->end() || !max->is_number()) return std::nullopt;
  request.min = min->get<double>();
  request.max = max->get<double>();
  return request;
}

// Streams an open file to the client in blocks, never loading it whole; the
// file is closed when the answer is done or the client has gone. No file: 500.
void StreamFile(httplib::Response& res, quorrin::FileHandle file, const char* type) {
  struct stat st;
  if (!file || ::fstat(file.fd, &st) != 0) {
    ReplyEmpty(res, 500);
    return;
  }
  size_t size = static_cast<size_t>(st.st_size);
  if (size == 0) {
    ReplyEmpty(res, 200);
    return;
  }
  auto shared = std::make_shared<quorrin::FileHandle>(std::move(file));
  res.status = 200;
  res.set_content_provider(
      size, type,
      [shared](size_t offset, size_t length, httplib::DataSink& sink) {
        char buf[64 * 1024];
        size_t want = std::min(length, sizeof buf);
        ssize_t n;
        do {
          n = ::pread(shared->fd, buf, want, static_cast<off_t>(offset));
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return false;  // read failure or a file cut short: end the answer
        return sink.write(buf, static_cast<size_t>(n));
      },
      [shared](bool) { shared->Close(); });
}

}  // namespace

void SearchHandler(const httplib::Request& req, httplib::Response& res) {
  std::optional<quorrin::SearchRequest> request = ParseSearchRequest(req.body);
  if (!request) {
    ReplyEmpty(res, 400);
    return;
  }
  switch (quorrin::StartSearch(std::move(*request))) {
    case quorrin::StartResult::Started: ReplyText(res, "Search Started"); return;
    case quorrin::StartResult::Busy: ReplyEmpty(res, 409); return;
    case quorrin::StartResult::Failed: ReplyEmpty(res, 500); return;
  }
}

void SearchData(const httplib::Request&, httplib::Response& res) {
  StreamFile(res, quorrin::Data(), kTextPlain);
}

void SearchSortedData(const httplib::Request&, httplib::Response& res) { ReplyText(res, quorrin::SortData()); }

void SearchErrors(const httplib::Request&, httplib::Response& res) { ReplyText(res, quorrin::ErrorsJson()); }

void Download(const httplib::Request&, httplib::Response& res) {
  StreamFile(res, quorrin::Html(), kTextHtml);
}

}  // namespace qmain
