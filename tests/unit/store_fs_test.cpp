// The asset file system and the static file server's rules, driven directly with
// small stand-in views (no network).
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "main/assets/asset_fs.h"
#include "main/assets/static_server.h"

namespace {

using qmain::Time;
using std::chrono::seconds;

// A stand-in store: files and directories under "root".
const std::map<std::string, std::string>& FakeFiles() {
  // Keys are full names including the "root" prefix; the space, markup characters and colon
  // exercise escaping in listings, and withindex holds an index.html.
  static const std::map<std::string, std::string> files = {
      {"root/a b&<c>.txt", "text"},
      {"root/page.html", "<html>hi</html>"},
      {"root/blob", std::string("\x01\x02\x03", 3)},
      {"root/x:y/inner.js", "var x;"},
      {"root/withindex/index.html", "<p>the index</p>"},
  };
  return files;
}

// Unknown names give empty bytes and the not-found text the real store uses.
qmain::BytesResult FakeAsset(const std::string& name) {
  auto it = FakeFiles().find(name);
  if (it == FakeFiles().end()) return {{}, "Asset " + name + " not found"};
  return {it->second, ""};
}

// Collects the first piece after "name/" of every file; the set removes repeats and sorts. The
// locked and broken names return fixed error texts so the server's mapping to 403 and 500 can be
// tested.
qmain::NamesResult FakeDir(const std::string& name) {
  if (name == "root/locked") return {{}, "open root/locked: permission denied"};
  if (name == "root/broken") return {{}, "Asset root/broken: the tree is damaged"};
  std::set<std::string> children;
  const std::string prefix = name + "/";
  for (const auto& [path, content] : FakeFiles()) {
    if (path.rfind(prefix, 0) != 0) continue;
    std::string rest = path.substr(prefix.size());
    children.insert(rest.substr(0, rest.find('/')));
  }
  // A name with no children, or one that is itself a file, is reported not found.
  if (children.empty() || FakeFiles().count(name)) return {{}, "Asset " + name + " not found"};
  return {std::vector<std::string>(children.begin(), children.end()), ""};
}

const Time kDiskTime = Time(seconds(1500000000));  // Fri, 14 Jul 2017 02:40:00 GMT
const Time kStartTime = Time(seconds(1600000000));  // Sun, 13 Sep 2020 12:26:40 GMT

// Only page.html "exists on disk".
qmain::InfoResult FakeInfo(const std::string& name) {
  if (name == "root/page.html") return {kDiskTime, ""};
  // Every other name fails here, so its modification time must come from the start time passed in.
  return {{}, "stat " + name + ": No such file or directory"};
}

// The prefix is put before request paths, so "/page.html" is looked up as "root/page.html".
qmain::AssetFileSystem FakeView() {
  qmain::AssetFileSystem view;
  view.Asset = FakeAsset;
  view.AssetDir = FakeDir;
  view.AssetInfo = FakeInfo;
  view.Prefix = "root";
  return view;
}

// Builds a bare request with path and target equal, runs ServeFileSystem on the fake view with
// kStartTime, and returns the response; no socket is involved.
httplib::Response Serve(const std::string& path, const std::string& method = "GET",
                        const httplib::Headers& headers = {}) {
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.target = path;
  req.headers = headers;
  httplib::Response res;
  qmain::ServeFileSystem(FakeView(), kStartTime, req, res);
  return res;
}

// The same cleaning rules, applied to store-style paths: "a/b/../../.." climbs to "..", and a
// dot-prefixed name is not a "." segment.
TEST(StoreCleanPath, Table) {
  struct Case { const char* in; const char* want; } cases[] = {
      {"", "."}, {"/", "/"}, {"static", "static"}, {"static/", "static"}, {"static//css", "static/css"},
      {"static/./css/.", "static/css"}, {"static/../x", "x"}, {"static/../../x", "../x"}, {"/../x", "/x"},
      {"/static/js/../css/", "/static/css"}, {"a/b/../../..", ".."}, {"static/.hidden", "static/.hidden"},
  };
  for (const Case& c : cases) EXPECT_EQ(quorrin::CleanPath(c.in), c.want) << c.in;
}

TEST(StoreAssetFs, OpensFilesAndDirectoriesUnderThePrefix) {
  qmain::OpenResult file = qmain::OpenAsset(FakeView(), "/x:y/inner.js", kStartTime);
  ASSERT_EQ(file.error, qmain::OpenError::None);
  EXPECT_FALSE(file.value.isDir);
  EXPECT_EQ(file.value.name, "inner.js");
  EXPECT_EQ(file.value.content, "var x;");
  EXPECT_EQ(file.value.modTime, kStartTime);  // not on disk

  EXPECT_EQ(qmain::OpenAsset(FakeView(), "/page.html", kStartTime).value.modTime, kDiskTime);
  // ".." cannot climb out of the prefix.
  EXPECT_EQ(qmain::OpenAsset(FakeView(), "/../../root/page.html", kStartTime).error, qmain::OpenError::NotExist);

  // Folders in the listing are the names that have children in FakeDir.
  qmain::OpenResult dir = qmain::OpenAsset(FakeView(), "/", kStartTime);
  ASSERT_EQ(dir.error, qmain::OpenError::None);
  EXPECT_TRUE(dir.value.isDir);
  std::map<std::string, bool> entries;
  for (const auto& e : dir.value.entries) entries[e.name] = e.isDir;
  EXPECT_EQ(entries, (std::map<std::string, bool>{
                         {"a b&<c>.txt", false}, {"blob", false}, {"page.html", false}, {"withindex", true}, {"x:y", true}}));
}

TEST(StoreStaticServer, OpenFailuresMapToStatusAndText) {
  struct Case { const char* path; int status; const char* body; } cases[] = {
      {"/missing.js", 404, "404 page not found\n"},
      {"/locked", 403, "403 Forbidden\n"},
      {"/broken", 500, "500 Internal Server Error\n"},
  };
  // Each open failure gives a plain-text body of code and reason, with no Last-Modified header.
  for (const Case& c : cases) {
    httplib::Response res = Serve(c.path);
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(res.body, c.body) << c.path;
    EXPECT_EQ(res.get_header_value("Content-Type"), "text/plain; charset=utf-8") << c.path;
    EXPECT_FALSE(res.has_header("Last-Modified")) << c.path;
  }
}

TEST(StoreStaticServer, ListingEscapesNamesAndMarksDirectories) {
  httplib::Response res = Serve("/");
  EXPECT_EQ(res.get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_FALSE(res.has_header("Last-Modified"));
  // Names are percent-escaped in href and HTML-escaped in text, folders get a trailing slash, and
  // the name with a colon gets "./" so it cannot read as a URL scheme.
  EXPECT_EQ(res.body,
            "<pre>\n"
            "<a href=\"a%20b&amp;%3Cc%3E.txt\">a b&amp;&lt;c&gt;.txt</a>\n"
            "<a href=\"blob\">blob</a>\n"
            "<a href=\"page.html\">page.html</a>\n"
            "<a href=\"withindex/\">withindex/</a>\n"
            "<a href=\"./x:y/\">x:y/</a>\n"
            "</pre>\n");
  // A directory's index.html stands in for its listing.
  httplib::Response index = Serve("/withindex/");
  EXPECT_EQ(index.body, "<p>the index</p>");
  EXPECT_EQ(index.get_header_value("Content-Type"), "text/html; charset=utf-8");
}

TEST(StoreStaticServer, LastModifiedFromDiskElseStartTime) {
  httplib::Response onDisk = Serve("/page.html");
  EXPECT_EQ(onDisk.get_header_value("Last-Modified"), "Fri, 14 Jul 2017 02:40:00 GMT");
  EXPECT_EQ(onDisk.body, "<html>hi</html>");
  httplib::Response stored = Serve("/blob");
  EXPECT_EQ(stored.get_header_value("Last-Modified"), "Sun, 13 Sep 2020 12:26:40 GMT");
  EXPECT_EQ(stored.get_header_value("Content-Type"), "application/octet-stream");

  // A date at or after the modification time gives 304 and an empty body in each of the three HTTP
  // date formats. An unparsable date leaves status -1 with the page served, and Last-Modified is
  // sent every time.
  struct Case { const char* since; const char* method; int status; } cases[] = {
      {"Fri, 14 Jul 2017 02:40:00 GMT", "GET", 304},
      {"Fri, 14 Jul 2017 02:40:01 GMT", "GET", 304},
      {"Fri, 14 Jul 2017 02:39:59 GMT", "GET", -1},  // earlier: served (httplib makes -1 a 200)
      {"Friday, 14-Jul-17 02:40:00 GMT", "GET", 304},
      {"Fri Jul 14 02:40:00 2017", "HEAD", 304},
      {"yesterday", "GET", -1},
      {"Fri, 14 Jul 2017 02:40:00 GMT", "POST", -1},  // only GET and HEAD are conditional
  };
  for (const Case& c : cases) {
    httplib::Response res = Serve("/page.html", c.method, {{"If-Modified-Since", c.since}});
    EXPECT_EQ(res.status, c.status) << c.since << " " << c.method;
    EXPECT_EQ(res.body.empty(), c.status == 304) << c.since;
    EXPECT_EQ(res.get_header_value("Last-Modified"), "Fri, 14 Jul 2017 02:40:00 GMT");
  }
}

TEST(StoreStaticServer, ContentTypeByExtensionElseSniffed) {
  // A known extension decides by suffix, ignoring case. Otherwise the content is sniffed: HTML
  // markup after leading whitespace gives HTML, and a NUL gives octet-stream. A PNG signature
  // gives image/png, and anything else, even empty, is plain text. "<pre" is not counted as an
  // HTML start.
  struct Case { const char* name; std::string content; const char* type; } cases[] = {
      {"index1.html", "x", "text/html; charset=utf-8"},
      {"flat-ui.css", "x", "text/css; charset=utf-8"},
      {"angular.min.js", "x", "text/javascript; charset=utf-8"},
      {"selection.json", "x", "application/json"},
      {"jquery.min.map", "x", "application/json"},
      {"Book.PNG", "x", "image/png"},
      {"favicon.ico", "x", "image/x-icon"},
      {"book.svg", "x", "image/svg+xml"},
      {"lato-bold.eot", "x", "application/vnd.ms-fontobject"},
      {"lato-bold.ttf", "x", "font/ttf"},
      {"lato-bold.woff", "x", "font/woff"},
      {"video-js.swf", "x", "application/x-shockwave-flash"},
      {"README", "  <!DOCTYPE html><p>", "text/html; charset=utf-8"},
      {"README", "\n<p>para</p>", "text/html; charset=utf-8"},
      {"README", "<pre>not an html start tag here", "text/plain; charset=utf-8"},
      {"README", "plain words", "text/plain; charset=utf-8"},
      {"README", "", "text/plain; charset=utf-8"},
      {"data.bin", std::string("ab\0cd", 5), "application/octet-stream"},
      {"picture", "\x89PNG\r\n\x1a\n....", "image/png"},
      {"dir.v2/file", "plain", "text/plain; charset=utf-8"},  // a dot in a folder is no extension
  };
  for (const Case& c : cases) EXPECT_EQ(qmain::ContentTypeFor(c.name, c.content), c.type) << c.name;
  // Only the first 512 bytes count.
  EXPECT_EQ(qmain::SniffContentType(std::string(512, 'a') + '\0'), "text/plain; charset=utf-8");
}

TEST(StoreStaticServer, HttpDatesRoundTrip) {
  // Dates are written in GMT with a zero-padded day; parsing fills the out parameter, returns
  // success, and refuses a date without its zone and the empty string.
  EXPECT_EQ(qmain::HttpDate(Time(seconds(1474655745))), "Fri, 23 Sep 2016 18:35:45 GMT");
  EXPECT_EQ(qmain::HttpDate(Time(seconds(0))), "Thu, 01 Jan 1970 00:00:00 GMT");
  Time t;
  ASSERT_TRUE(qmain::ParseHttpDate("Fri, 23 Sep 2016 18:35:45 GMT", t));
  EXPECT_EQ(t, Time(seconds(1474655745)));
  EXPECT_FALSE(qmain::ParseHttpDate("Fri, 23 Sep 2016 18:35:45", t));
  EXPECT_FALSE(qmain::ParseHttpDate("", t));
}

}  // namespace
