// The static file server over the store, through the whole service.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "main/assets/bindata.h"
#include "main/assets/static_server.h"
#include "support/fixture.h"

namespace {

// Reads the expected bytes straight from the asset store under the "static" prefix, failing the
// test if the store reports an error.
std::string Stored(const std::string& path) {
  qmain::BytesResult r = qmain::Asset("static" + path);
  EXPECT_EQ(r.err, "") << path;
  return r.bytes;
}

// Listings sort entries by bytes, so "index1.html" falls between "img/" and "js/" because 'm' <
// 's' in "img/" vs "index"... rather 'i' ties and 'm' < 'n'; folders carry a trailing slash, and
// listings have no Last-Modified.
TEST(StaticFiles, RootListingInByteOrder) {
  qtest::TestServer server;
  auto r = server.Client()->Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_FALSE(r->has_header("Last-Modified"));
  EXPECT_EQ(r->body,
            "<pre>\n"
            "<a href=\"css/\">css/</a>\n"
            "<a href=\"fonts/\">fonts/</a>\n"
            "<a href=\"img/\">img/</a>\n"
            "<a href=\"index1.html\">index1.html</a>\n"
            "<a href=\"js/\">js/</a>\n"
            "</pre>\n");
  auto icons = server.Client()->Get("/img/icons/");
  ASSERT_TRUE(icons);
  EXPECT_EQ(icons->body, "<pre>\n<a href=\"png/\">png/</a>\n<a href=\"svg/\">svg/</a>\n</pre>\n");
}

TEST(StaticFiles, Redirects) {
  qtest::TestServer server;
  auto c = server.Client();
  // A request for index.html goes to its folder, a folder without a slash gets one, a file with a
  // trailing slash goes up to "../name", and any query string is kept.
  struct Case { const char* path; const char* location; } cases[] = {
      {"/index.html", "./"},
      {"/css/index.html", "./"},
      {"/css", "css/"},
      {"/js/vendor", "vendor/"},
      {"/index1.html/", "../index1.html"},
      {"/js/angular.min.js/", "../angular.min.js"},
      {"/css?v=2", "css/?v=2"},
  };
  for (const Case& k : cases) {
    auto r = c->Get(k.path);
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->status, 301) << k.path;
    EXPECT_EQ(r->get_header_value("Location"), k.location) << k.path;
  }
}

TEST(StaticFiles, UnknownPathsAndFallThroughRequestsAre404) {
  qtest::TestServer server;
  auto c = server.Client();
  // API paths that reach the file server fall through to 404, the "static" prefix is not part of
  // the URL, and names are matched case-sensitively.
  struct Case { const char* method; const char* path; } cases[] = {
      {"GET", "/nothing.js"}, {"GET", "/search/"}, {"GET", "/search"}, {"GET", "/fix/status/"},
      {"GET", "/static/index1.html"}, {"GET", "/Index1.html"}, {"DELETE", "/nothing.js"},
  };
  for (const Case& k : cases) {
    httplib::Request req;
    req.method = k.method;
    req.path = k.path;
    auto r = c->send(req);
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->status, 404) << k.method << " " << k.path;
    EXPECT_EQ(r->body, "404 page not found\n") << k.path;
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8") << k.path;
  }
  auto head = c->Head("/status/");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 404);
  EXPECT_EQ(head->body, "");
  // HEAD sends no body, but Content-Length still counts "404 page not found\n": 18 characters plus
  // the newline make 19.
  EXPECT_EQ(head->get_header_value("Content-Length"), "19");
}

TEST(StaticFiles, ContentTypesAndBodies) {
  qtest::TestServer server;
  auto c = server.Client();
  struct Case { const char* path; const char* type; } cases[] = {
      {"/index1.html", "text/html; charset=utf-8"},
      {"/css/flat-ui.css", "text/css; charset=utf-8"},
      {"/js/angular.min.js", "text/javascript; charset=utf-8"},
      {"/js/vendor/jquery.min.map", "application/json"},
      {"/fonts/glyphicons/selection.json", "application/json"},
      {"/img/favicon.ico", "image/x-icon"},
      {"/img/icons/png/Gift-Box.png", "image/png"},
      {"/img/icons/svg/book.svg", "image/svg+xml"},
      {"/fonts/lato/lato-bold.woff", "font/woff"},
      {"/fonts/glyphicons-halflings-regular.eot", "application/vnd.ms-fontobject"},
      {"/js/vendor/video-js.swf", "application/x-shockwave-flash"},
  };
  for (const Case& k : cases) {
    auto r = c->Get(k.path);
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->status, 200) << k.path;
    EXPECT_EQ(r->get_header_value("Content-Type"), k.type) << k.path;
    // Compared with == so a failure does not print whole binary bodies.
    EXPECT_TRUE(r->body == Stored(k.path)) << k.path;
    EXPECT_TRUE(r->has_header("Last-Modified")) << k.path;
  }
}

TEST(StaticFiles, AnyMethodReadsAFile) {
  qtest::TestServer server;
  auto c = server.Client();
  const std::string want = Stored("/js/duplicate-fix.js");
  // The file server ignores the method, so each of these returns the stored file with 200.
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
    httplib::Request req;
    req.method = method;
    req.path = "/js/duplicate-fix.js";
    auto r = c->send(req);
    ASSERT_TRUE(r) << method;
    EXPECT_EQ(r->status, 200) << method;
    EXPECT_EQ(r->body, want) << method;
  }
}

TEST(StaticFiles, LastModifiedAndIfModifiedSince) {
  qtest::TestServer server;
  auto c = server.Client();
  // Library files exist only in the store, never under the working directory, so
  // both carry the process start time.
  auto a = c->Get("/js/angular.min.js");
  auto b = c->Get("/css/flat-ui.min.css");
  ASSERT_TRUE(a && b);
  const std::string modified = a->get_header_value("Last-Modified");
  qmain::Time t;
  ASSERT_TRUE(qmain::ParseHttpDate(modified, t)) << modified;
  EXPECT_LE(t, std::chrono::system_clock::now());
  EXPECT_EQ(b->get_header_value("Last-Modified"), modified);

  // HTTP dates carry whole seconds: a date equal to or after Last-Modified gives 304, and one
  // second before it gives 200.
  struct Case { qmain::Time since; int status; } cases[] = {
      {t, 304},
      {t + std::chrono::hours(24), 304},
      {t - std::chrono::seconds(1), 200},
  };
  for (const Case& k : cases) {
    auto r = c->Get("/js/angular.min.js", {{"If-Modified-Since", qmain::HttpDate(k.since)}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status) << qmain::HttpDate(k.since);
    // Only the 304 answers come without a body.
    EXPECT_EQ(r->body.empty(), k.status == 304);
  }

  // A file that is also under the working directory takes the disk's time.
  struct stat st {};
  auto page = c->Get("/index1.html");
  ASSERT_TRUE(page);
  // The relative stat succeeds only when the tests run from a folder holding static/; the expected
  // header keeps whole seconds of the file's mtime.
  if (::stat("static/index1.html", &st) == 0) {
    EXPECT_EQ(page->get_header_value("Last-Modified"),
              qmain::HttpDate(qmain::Time(std::chrono::seconds(st.st_mtim.tv_sec))));
  } else {
    EXPECT_EQ(page->get_header_value("Last-Modified"), modified);
  }
}

TEST(StaticFiles, RangesApplyToFilesOnly) {
  qtest::TestServer server;
  auto c = server.Client();
  const std::string file = Stored("/js/angular.min.js");
  const std::string size = std::to_string(file.size());

  // Range ends are inclusive, so 0-9 is 10 bytes, and Content-Range gives the full size after the
  // slash.
  auto first = c->Get("/js/angular.min.js", {{"Range", "bytes=0-9"}});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 206);
  EXPECT_EQ(first->body, file.substr(0, 10));
  EXPECT_EQ(first->get_header_value("Content-Range"), "bytes 0-9/" + size);

  auto last = c->Get("/js/angular.min.js", {{"Range", "bytes=-5"}});
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, 206);
  EXPECT_EQ(last->body, file.substr(file.size() - 5));

  // A start equal to the size is past the last byte, so the range cannot be met and the answer is
  // 416.
  auto beyond = c->Get("/js/angular.min.js", {{"Range", "bytes=" + size + "-"}});
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->status, 416);

  // Listings, errors and redirects are never cut.
  auto listing = c->Get("/img/icons/", {{"Range", "bytes=0-3"}});
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->status, 200);
  EXPECT_EQ(listing->body, "<pre>\n<a href=\"png/\">png/</a>\n<a href=\"svg/\">svg/</a>\n</pre>\n");
  auto missing = c->Get("/nothing.js", {{"Range", "bytes=0-3"}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");
  // The far-future If-Modified-Since wins over the two-part range: the answer is 304, with no
  // Content-Type.
  auto notModified = c->Get("/js/angular.min.js", {{"Range", "bytes=0-1,4-5"},
                                                   {"If-Modified-Since", "Fri, 31 Dec 2100 23:59:59 GMT"}});
  ASSERT_TRUE(notModified);
  EXPECT_EQ(notModified->status, 304);
  EXPECT_FALSE(notModified->has_header("Content-Type"));
}

TEST(StaticFiles, HeadSendsHeadersWithoutBody) {
  qtest::TestServer server;
  auto r = server.Client()->Head("/index1.html");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // HEAD reports the length of the whole file even though no body is sent.
  EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(Stored("/index1.html").size()));
  EXPECT_TRUE(r->has_header("Last-Modified"));
}

}  // namespace
