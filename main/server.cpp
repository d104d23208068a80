#include "main/server.h"

#include <sys/socket.h>
#include <utf8proc.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "main/assets/static_server.h"
#include "main/canonical.h"
#include "main/handlers.h"
#include "main/reply.h"

namespace qmain {

namespace {

struct Route {
  const char* path;
  const char* method;
  Handler handler;
};

// The route table, in matching order. Every other request goes to the static
// file server.
const Route kRoutes[] = {
    {"/search/", "POST", SearchHandler},
    {"/status/", "GET", SearchStatus},
    {"/data/", "GET", SearchData},
    {"/data/sort/", "GET", SearchSortedData},
    {"/errors/", "GET", SearchErrors},
    {"/stop/", "GET", StopSearch},
    {"/new/", "GET", NewSearch},
    {"/download/", "GET", Download},
    {"/fix/", "POST", HandleLocalFix},
    {"/path/verify/", "POST", PathVerify},
    {"/handle/", "PUT", Handle},
    {"/selectfolder/", "GET", SelectFolder},
    {"/app/stop/", "GET", AppStop},
};

// Serves each connection on a thread of its own, so that a slow client or a long
// folder-picker dialog never holds up other requests.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++active_;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard<std::mutex> lock(mutex_);
      --active_;
      done_.notify_all();
    }).detach();
  }
  void shutdown() override {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return active_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  int active_ = 0;
};

// A request path must be UTF-8 text without a NUL: anything else names no file
// of the store and no route.
bool ValidUtf8NoNul(const std::string& s) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0 || cp == 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

// The service answers only its own pages. Every web page the user's browser opens
// can reach 127.0.0.1, so: a Host other than ours is a DNS-rebinding page trying to
// read the user's file lists, and a foreign Origin or a cross-site fetch is another
// site trying to start searches, delete files or end the process with a simple
// request. Clients that send neither header (command-line tools) are served.
bool RequestAllowed(const httplib::Request& req, int port) {
  const std::string ours1 = "127.0.0.1:" + std::to_string(port);
  const std::string ours2 = "localhost:" + std::to_string(port);
  if (req.has_header("Host")) {
    std::string host = req.get_header_value("Host");
    if (host != ours1 && host != ours2) return false;
  }
  if (req.has_header("Origin")) {
    std::string origin = req.get_header_value("Origin");
    if (origin != "http://" + ours1 && origin != "http://" + ours2) return false;
  }
  if (req.has_header("Sec-Fetch-Site")) {
    std::string site = req.get_header_value("Sec-Fetch-Site");
    if (site == "cross-site" || site == "same-site") return false;
  }
  return true;
}

std::string QueryPart(const httplib::Request& req) {
  // req.target is the raw request target; the query is what follows '?'.
  size_t q = req.target.find('?');
  return q == std::string::npos ? std::string() : req.target.substr(q);
}

void SetListenOptions(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace

bool Serve(httplib::Server& srv, const char* host, int port) {
  socket_t listening = INVALID_SOCKET;
  srv.set_socket_options([&listening](socket_t sock) {
    SetListenOptions(sock);
    listening = sock;
  });
  if (!srv.bind_to_port(host, port)) return false;
  // Listening again on a listening socket only changes its queue.
  if (listening != INVALID_SOCKET) ::listen(listening, SOMAXCONN);
  return srv.listen_after_bind();
}

void Configure(httplib::Server& srv, int port) {
  srv.new_task_queue = [] { return new ThreadPerConnection(); };
  // Without SO_REUSEPORT: a second process must fail to listen on the same port,
  // and a restart right after an exit must not trip over the old connections.
  srv.set_socket_options(SetListenOptions);
  // Answers on kept-open connections go out at once (the page polls every 500 ms).
  srv.set_tcp_nodelay(true);
  srv.set_payload_max_length(64u << 20);

  srv.set_pre_routing_handler([port](const httplib::Request& req, httplib::Response& res) {
    if (!RequestAllowed(req, port)) {
      ReplyEmpty(res, 403);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!ValidUtf8NoNul(req.path)) {
      ReplyEmpty(res, 400);
      return httplib::Server::HandlerResponse::Handled;
    }
    std::string canonical = CanonicalPath(req.path);
    if (canonical != req.path) {
      res.status = 301;
      res.set_header("Location", canonical + QueryPart(req));
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // Routes match on the exact path and the exact method; httplib hands HEAD to GET
  // routes, so the method is checked again and anything else falls through.
  for (const Route& route : kRoutes) {
    std::string method = route.method;
    if (method == "GET") {
      srv.Get(route.path, [route](const httplib::Request& req, httplib::Response& res) {
        if (req.method != route.method) {
          ServeStatic(req, res);
          return;
        }
        route.handler(req, res);
      });
      continue;
    }
    // Bodies are read here as plain bytes: httplib would otherwise parse (and cap
    // at 8 KiB) the form-encoded bodies that the page's jQuery requests declare.
    auto withBody = [route](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) {
      httplib::Request full = req;
      full.body.clear();
      bool ok = reader([&full](const char* data, size_t len) {
        full.body.append(data, len);
        return true;
      });
      if (!ok) {
        ReplyEmpty(res, 400);
        return;
      }
      route.handler(full, res);
    };
    if (method == "POST") srv.Post(route.path, withBody);
    else if (method == "PUT") srv.Put(route.path, withBody);
  }
  srv.Get(".*", ServeStatic);
  srv.Post(".*", ServeStatic);
  srv.Put(".*", ServeStatic);
  srv.Delete(".*", ServeStatic);
  srv.Options(".*", ServeStatic);
  srv.Patch(".*", ServeStatic);
}

}  // namespace qmain
