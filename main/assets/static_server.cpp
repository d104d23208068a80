#include "main/assets/static_server.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>

#include "quorrin/format.h"

namespace qmain {

namespace {

constexpr const char* kPlainText = "text/plain; charset=utf-8";
constexpr const char* kHtmlText = "text/html; charset=utf-8";

struct StoreView {
  AssetFileSystem view;
  Time startTime;
};

// Built on first use; InitAssets makes that first use happen at start-up.
const StoreView& Store() {
  static const StoreView store{assetFS(), std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now())};
  return store;
}

// httplib cuts every answer to the request's byte ranges after the handler has
// run. Only file content may be cut: error texts, listings, redirects and 304s go
// out whole, so their ranges are dropped here. (The server owns the request object
// and reads the ranges back from it; the object itself is not const.)
void KeepWhole(const httplib::Request& req) { const_cast<httplib::Request&>(req).ranges.clear(); }

void ReplyError(const httplib::Request& req, httplib::Response& res, int status, const char* text) {
  KeepWhole(req);
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(text, kPlainText);
}

void LocalRedirect(const httplib::Request& req, httplib::Response& res, const std::string& location) {
  KeepWhole(req);
  std::string target = location;
  size_t q = req.target.find('?');
  if (q != std::string::npos && q + 1 < req.target.size()) target += req.target.substr(q);
  res.status = 301;
  res.set_header("Location", target);
}

// The last element of a slash path, trailing slashes ignored ("/a/b/" -> "b").
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Percent-escapes a name for use as a relative URL path: unreserved characters and
// the path's sub-delimiters stay, everything else becomes %XX. A first segment
// holding ':' gets "./" so that it cannot read as a URL scheme.
std::string EscapeUrlPath(std::string_view name) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c) || (c != 0 && std::strchr("-_.~$&+,/:;=@", c) != nullptr)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  size_t colon = out.find(':');
  if (colon != std::string::npos && out.find('/') > colon) out = "./" + out;
  return out;
}

void ServeListing(const httplib::Request& req, httplib::Response& res, std::vector<AssetDirEntry> entries) {
  KeepWhole(req);
  std::sort(entries.begin(), entries.end(),
            [](const AssetDirEntry& a, const AssetDirEntry& b) { return a.name < b.name; });
  std::string body = "<pre>\n";
  for (const AssetDirEntry& e : entries) {
    std::string name = e.isDir ? e.name + "/" : e.name;
    body += "<a href=\"" + quorrin::HtmlEscape(EscapeUrlPath(name)) + "\">" + quorrin::HtmlEscape(name) + "</a>\n";
  }
  body += "</pre>\n";
  res.set_content(std::move(body), kHtmlText);
}

// True when the request's If-Modified-Since is not earlier than modTime (to the
// second); only GET and HEAD are conditional.
bool NotModified(const httplib::Request& req, Time modTime) {
  if (req.method != "GET" && req.method != "HEAD") return false;
  if (modTime == Time{} || !req.has_header("If-Modified-Since")) return false;
  Time since;
  if (!ParseHttpDate(req.get_header_value("If-Modified-Since"), since)) return false;
  return std::chrono::floor<std::chrono::seconds>(modTime) <= since;
}

void ServeFile(const httplib::Request& req, httplib::Response& res, OpenedAsset file) {
  if (file.modTime != Time{}) res.set_header("Last-Modified", HttpDate(file.modTime));
  if (NotModified(req, file.modTime)) {
    KeepWhole(req);
    res.status = 304;
    return;
  }
  std::string type = ContentTypeFor(file.name, file.content);
  res.set_header("Accept-Ranges", "bytes");
  // The status stays unset: httplib makes it 200, or 206 when it applies a range.
  res.set_content(std::move(file.content), type);
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

}  // namespace

void InitAssets() { Store(); }

void ServeStatic(const httplib::Request& req, httplib::Response& res) {
  const StoreView& store = Store();
  ServeFileSystem(store.view, store.startTime, req, res);
}

void ServeFileSystem(const AssetFileSystem& view, Time startTime, const httplib::Request& req,
                     httplib::Response& res) {
  std::string upath = req.path;
  if (upath.empty() || upath.front() != '/') upath.insert(upath.begin(), '/');
  std::string name = quorrin::CleanPath(upath);

  if (EndsWith(upath, "/index.html")) {
    LocalRedirect(req, res, "./");
    return;
  }

  OpenResult opened = OpenAsset(view, name, startTime);
  switch (opened.error) {
    case OpenError::None: break;
    case OpenError::NotExist: ReplyError(req, res, 404, "404 page not found\n"); return;
    case OpenError::Permission: ReplyError(req, res, 403, "403 Forbidden\n"); return;
    case OpenError::Other: ReplyError(req, res, 500, "500 Internal Server Error\n"); return;
  }

  if (opened.value.isDir) {
    if (upath.back() != '/') {
      LocalRedirect(req, res, BaseName(upath) + "/");
      return;
    }
    // A directory's own index.html would stand in for its listing.
    std::string index = (name == "/" ? std::string() : name) + "/index.html";
    OpenResult indexFile = OpenAsset(view, index, startTime);
    if (indexFile.error == OpenError::None && !indexFile.value.isDir) {
      ServeFile(req, res, std::move(indexFile.value));
      return;
    }
    ServeListing(req, res, std::move(opened.value.entries));
    return;
  }
  if (upath.back() == '/') {
    LocalRedirect(req, res, "../" + BaseName(upath));
    return;
  }
  ServeFile(req, res, std::move(opened.value));
}

std::string ContentTypeFor(std::string_view name, std::string_view content) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".css", "text/css; charset=utf-8"},
      {".eot", "application/vnd.ms-fontobject"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".swf", "application/x-shockwave-flash"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(name.substr(dot));
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [e, type] : kTypes)
      if (ext == e) return type;
  }
  return SniffContentType(content.substr(0, std::min<size_t>(content.size(), 512)));
}

std::string SniffContentType(std::string_view content) {
  content = content.substr(0, std::min<size_t>(content.size(), 512));
  static const std::string_view kBoms[][2] = {
      {"\xFE\xFF", "text/plain; charset=utf-16be"},
      {"\xFF\xFE", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
  };
  for (const auto& bom : kBoms)
    if (content.substr(0, bom[0].size()) == bom[0]) return std::string(bom[1]);

  size_t ws = 0;
  while (ws < content.size() && std::strchr("\t\n\x0c\r ", content[ws]) != nullptr && content[ws] != '\0') ++ws;
  std::string_view text = content.substr(ws);
  // An HTML tag at the start, followed by a space or '>', makes the body HTML.
  static const std::string_view kHtmlTags[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--",
  };
  for (std::string_view tag : kHtmlTags) {
    if (StartsWithNoCase(text, tag) && text.size() > tag.size() &&
        (text[tag.size()] == ' ' || text[tag.size()] == '>')) {
      return kHtmlText;
    }
  }
  if (text.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  static const std::string_view kMagic[][2] = {
      {"%PDF-", "application/pdf"},
      {std::string_view("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {std::string_view("\x1F\x8B\x08", 3), "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
  };
  for (const auto& magic : kMagic)
    if (content.substr(0, magic[0].size()) == magic[0]) return std::string(magic[1]);

  for (unsigned char c : content) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) return "application/octet-stream";
  }
  return kPlainText;
}

std::string HttpDate(Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

bool ParseHttpDate(const std::string& value, Time& out) {
  // RFC 1123, RFC 850 and asctime forms, all in GMT.
  static const char* kFormats[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"};
  for (const char* format : kFormats) {
    std::tm tm{};
    const char* end = strptime(value.c_str(), format, &tm);
    if (end != nullptr && *end == '\0') {
      // The clock counts nanoseconds in 64 bits: years 1678 to 2261 only. A date
      // outside that range is no date the server could compare.
      std::time_t secs = timegm(&tm);
      constexpr std::time_t kLimit = 9200000000;  // about the year 2261
      if (secs == static_cast<std::time_t>(-1) || secs > kLimit || secs < -kLimit) return false;
      out = std::chrono::system_clock::from_time_t(secs);
      return true;
    }
  }
  return false;
}

}  // namespace qmain
