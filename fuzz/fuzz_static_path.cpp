// The static file server's path handling, over the real embedded store. Every
// name the server hands to the store or to the disk look-up (the Last-Modified
// stat, relative to the working directory) must stay under the store root
// "static"; every redirect must stay a relative path on this host; a file answer
// must be the store entry's exact content.
//
// Input: byte 0 picks the method and whether a query follows; the rest is the
// request path as the server would see it after percent-decoding.
#include <httplib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "main/assets/asset_fs.h"
#include "main/assets/bindata.h"
#include "main/assets/static_server.h"

namespace {

using fuzzsupport::Printable;

std::vector<std::string> asked;  // every name the server asked for
std::string lastFile;            // the last name Asset served

void Record(const std::string& name) { asked.push_back(name); }

qmain::BytesResult RecordAsset(const std::string& name) {
  Record(name);
  qmain::BytesResult r = qmain::Asset(name);
  if (r.err.empty()) lastFile = name;
  return r;
}
qmain::NamesResult RecordAssetDir(const std::string& name) {
  Record(name);
  return qmain::AssetDir(name);
}
qmain::InfoResult RecordInfo(const std::string& name) {
  Record(name);
  return qmain::DiskModTime(name);
}

// Under the root: "static" itself or below it, with no element that climbs.
bool UnderRoot(const std::string& name) {
  if (name != "static" && name.rfind("static/", 0) != 0) return false;
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string::npos) j = name.size();
    std::string_view e(name.data() + i, j - i);
    if (e.empty() || e == "." || e == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* kMethods[] = {"GET", "HEAD", "POST", "PUT"};
  std::string path(reinterpret_cast<const char*>(data + 1), size - 1);
  httplib::Request req;
  req.method = kMethods[data[0] & 3];
  req.path = path;
  // The raw target, as the client sent it: a '?' of the path was sent as %3F (a
  // literal one would have begun the query).
  for (char c : path) req.target += c == '?' ? std::string("%3F") : std::string(1, c);
  if (data[0] & 4) req.target += "?q=1";
  httplib::Response res;

  qmain::AssetFileSystem view = qmain::assetFS();
  view.Asset = RecordAsset;
  view.AssetDir = RecordAssetDir;
  view.AssetInfo = RecordInfo;
  asked.clear();
  lastFile.clear();
  qmain::ServeFileSystem(view, qmain::Time{}, req, res);

  const std::string input = Printable(path);
  for (const std::string& name : asked)
    FUZZ_CHECK(UnderRoot(name), "asked for " + Printable(name) + " serving " + input);

  FUZZ_CHECK(res.status == -1 || res.status == 200 || res.status == 301 || res.status == 304 || res.status == 403 ||
                 res.status == 404 || res.status == 500,
             "status " + std::to_string(res.status) + " for " + input);
  if (res.status == 301) {
    std::string location = res.get_header_value("Location");
    // httplib drops a header value holding CR or LF; such a path never gets here
    // in the service, whose canonical-path redirect sends it elsewhere first.
    if (location.empty() && path.find_first_of("\r\n") != std::string::npos) return 0;
    std::string where = location;
    if ((data[0] & 4) && where.size() >= 4 && where.compare(where.size() - 4, 4, "?q=1") == 0) where.resize(where.size() - 4);
    FUZZ_CHECK(!where.empty(), "empty redirect for " + input);
    // Browsers read '\\' as '/': a leading one of either would name another host,
    // and a ':' in the first segment would read as a scheme. (A '\\' further in is
    // fine: the store takes it as a separator, and so does the browser.)
    FUZZ_CHECK(where[0] != '/' && where[0] != '\\', "redirect leaves the relative form: " + Printable(location));
    FUZZ_CHECK(where.substr(0, where.find_first_of("/\\")).find(':') == std::string::npos,
               "redirect could read as a scheme: " + Printable(location));
  }
  // A file answer (the status stays unset for httplib to fill in) is the content
  // of the entry the server opened; a listing is the only other 200.
  if ((res.status == -1 || res.status == 200) && res.body.rfind("<pre>\n", 0) != 0) {
    FUZZ_CHECK(!lastFile.empty(), "a file answer without a store entry for " + input);
    FUZZ_CHECK(res.body == qmain::Asset(lastFile).bytes, "answer is not the content of " + lastFile);
  }
  return 0;
}
