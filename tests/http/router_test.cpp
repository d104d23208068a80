/*
 * Checks the request router in front of the handlers. It covers canonical paths and redirects to
 * them, exact matching of path and method, refusal of requests from other hosts or origins,
 * survival after malformed raw requests, and the /new/ and /app/stop/ control endpoints. Most
 * tests use the fixture's HTTP client, while RawStatus opens a bare loopback socket so bytes no
 * client library would send can reach the server. The last test posts with a form content type to
 * show that bodies reach handlers unaltered.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "main/canonical.h"
#include "main/handlers.h"
#include "support/fixture.h"

namespace {

TEST(CanonicalPaths, Table) {
  // Empty segments and "." collapse, and ".." removes the previous segment but never climbs above
  // the root. A trailing slash survives only if the input ended in one: "/css/." gives "/css"
  // while "/css/./" gives "/css/".
  struct Case { const char* in; const char* want; } cases[] = {
      {"/", "/"}, {"//", "/"}, {"/status/", "/status/"}, {"/data//sort/", "/data/sort/"},
      {"/./status/", "/status/"}, {"/a/../status/", "/status/"}, {"/..", "/"}, {"/../x", "/x"},
      {"/css", "/css"}, {"/css/.", "/css"}, {"/css/./", "/css/"}, {"/a/b/..", "/a"}, {"/a//b//", "/a/b/"},
  };
  for (const Case& c : cases) EXPECT_EQ(qmain::CanonicalPath(c.in), c.want) << c.in;
}

TEST(Router, RedirectsToCanonicalPathKeepingQuery) {
  qtest::TestServer server;
  auto c = server.Client();
  struct Case { const char* path; const char* location; } cases[] = {
      {"/data//sort/", "/data/sort/"},
      {"/status/./?x=1", "/status/?x=1"},
      {"/js/../status/?a=b&c", "/status/?a=b&c"},
      {"//", "/"},
  };
  // A non-canonical path gets a 301 to its canonical form, with the query string appended
  // unchanged.
  for (const Case& k : cases) {
    auto r = c->Get(k.path);
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->status, 301) << k.path;
    EXPECT_EQ(r->get_header_value("Location"), k.location) << k.path;
  }
}

TEST(Router, ExactPathAndExactMethod) {
  qtest::TestServer server;
  auto c = server.Client();
  auto q = c->Get("/status/?x=1");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->status, 200);
  // rfind with position 0 tests only that the body starts with the status object's first key.
  EXPECT_EQ(q->body.rfind("{\"Input\":", 0), 0u);

  // Paths are matched exactly, trailing slash included, so near misses answer the plain 404 text.
  for (const char* path : {"/search/", "/search", "/fix/status/", "/fix/stop/", "/status"}) {
    auto r = c->Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << path;
    EXPECT_EQ(r->body, "404 page not found\n") << path;
  }
  // Only the registered method is accepted: HEAD and POST to a GET route, and PUT to /new/, answer
  // 404 rather than 405.
  auto head = c->Head("/status/");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 404);
  auto post = c->Post("/status/", "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 404);
  auto put = c->Put("/new/", "", "text/plain");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 404);
}

TEST(Router, RefusesForeignHostOriginAndCrossSiteFetches) {
  qtest::TestServer server;
  auto c = server.Client();
  std::string port = std::to_string(server.port());
  struct Case { httplib::Headers headers; int want; } cases[] = {
      {{{"Host", "evil.example:" + port}}, 403},
      {{{"Host", "127.0.0.1"}}, 403},
      {{{"Host", "localhost:" + port}}, 200},
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Origin", "http://127.0.0.1:" + port}}, 200},
      {{{"Origin", "http://localhost:" + port}}, 200},
      {{{"Origin", "https://127.0.0.1:" + port}}, 403},
      {{{"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Sec-Fetch-Site", "same-site"}}, 403},
      {{{"Sec-Fetch-Site", "same-origin"}}, 200},
      {{{"Sec-Fetch-Site", "none"}}, 200},
  };
  for (const Case& k : cases) {
    auto r = c->Get("/status/", k.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.want) << k.headers.begin()->first << ": " << k.headers.begin()->second;
    if (k.want == 403) {
      EXPECT_EQ(r->body, "");
    }
  }
  // A refused request changes nothing: /new/ and /app/stop/ never reach their handlers.
  auto stop = c->Get("/app/stop/", {{"Origin", "http://evil.example"}});
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->status, 403);
  auto after = c->Get("/status/");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// Sends raw bytes and returns the status code of the answer (0 when none).
int RawStatus(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Returns -1 when connecting fails, distinct from 0 for a connection that gave no readable
  // status line.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // A five-second receive timeout means a server that neither answers nor closes cannot hang the
  // test.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)!::write(fd, request.data(), request.size());
  std::string answer;
  char buf[4096];
  ssize_t n;
  // Reads until the service closes the connection (or the answer's head is in).
  while (answer.find("\r\n\r\n") == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0)
    answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // Only an answer starting "HTTP/1.1 " counts; characters 9 to 11 hold the code, so "HTTP/1.1 400
  // Bad Request" gives 400.
  if (answer.rfind("HTTP/1.1 ", 0) != 0) return 0;
  return std::stoi(answer.substr(9, 3));
}

TEST(Router, BadRequestsGetAClearErrorAndTheServiceGoesOn) {
  qtest::TestServer server;
  qtest::CapturedLines lines;
  // Each case gives an accepted status range; low and high differ where either 400 or the more
  // specific 405 or 431 is fine. mayClose marks requests whose connection may simply be closed.
  struct Case { std::string raw; int low, high; bool mayClose = false; } cases[] = {
      {"GARBAGE\r\n\r\n", 400, 400, true},
      {"GET\r\n\r\n", 400, 400, true},
      {"FOO /status/ HTTP/1.1\r\nHost: x\r\n\r\n", 400, 405},
      {"GET /status/%00 HTTP/1.1\r\nConnection: close\r\n\r\n", 400, 400},
      {"GET /st%ffatus/ HTTP/1.1\r\nConnection: close\r\n\r\n", 400, 400},
      {"GET /%ed%a0%80/ HTTP/1.1\r\nConnection: close\r\n\r\n", 400, 400},  // a UTF-16 surrogate
      {"GET /%c0%af/ HTTP/1.1\r\nConnection: close\r\n\r\n", 400, 400},     // an overlong '/'
      {"GET /status/ HTTP/1.1\r\nConnection: close\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", 400, 431},
      {"GET /status/ HTTP/1.1\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello", 200, 200},
  };
  for (const Case& k : cases) {
    int status = RawStatus(server.port(), k.raw);
    // A request too broken to parse may also be answered by closing the connection.
    if (status != 0) {
      EXPECT_GE(status, k.low) << k.raw.substr(0, 40);
      EXPECT_LE(status, k.high) << k.raw.substr(0, 40);
    } else {
      EXPECT_TRUE(k.mayClose) << k.raw.substr(0, 40);
    }
    // After every bad request, a fresh well-formed one must still get 200, showing the service
    // kept running.
    EXPECT_EQ(RawStatus(server.port(), "GET /status/ HTTP/1.1\r\nConnection: close\r\n\r\n"), 200);
  }
  // No malformed request may print anything.
  EXPECT_TRUE(lines.Lines().empty());
}

TEST(ControlEndpoints, NewResetsAndAppStopEndsWithStatusZero) {
  qtest::TestServer server;
  auto c = server.Client();
  auto n = c->Get("/new/");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->status, 200);
  EXPECT_EQ(n->body, "");

  // The threadsafe style re-executes the test binary for the death test, so the child starts its
  // own server instead of inheriting the parent's threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        qtest::TestServer child;
        auto cc = child.Client();
        cc->set_read_timeout(10, 0);
        auto r = cc->Get("/app/stop/");
        std::exit(r ? 3 : 4);  // only reached if the process did not end
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

// The page posts JSON text under jQuery's default form content type; a long body
// must reach the handler as it is.
TEST(Router, FormEncodedBodiesReachTheHandlerWhole) {
  qtest::TestServer server;
  auto c = server.Client();
  std::string longA(20000, 'a');
  // The second path lies under the first, so the 409 is only reachable if the whole
  // 40000-character array arrived intact.
  std::string body = "[\"/" + longA + "\",\"/" + longA + "/b\"]";
  auto r = c->Post("/path/verify/", body, "application/x-www-form-urlencoded; charset=UTF-8");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 409);
  // "0042" coming back as "42" shows the raw text, not form fields, was parsed as the number.
  auto h = c->Put("/handle/", "0042", "application/x-www-form-urlencoded; charset=UTF-8");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->body, "42");
}

}  // namespace
