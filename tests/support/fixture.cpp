/*
 * Implements the test fixtures: temporary trees under the system temp folder, a capture of engine
 * diagnostic lines, and a real service on a loopback port served from a background thread.
 * InitOnce runs engine and asset initialisation once per process behind call_once, and TestServer
 * calls it before configuring routes. CapturedLines installs a sink into the engine when
 * constructed and clears it when destroyed, so overlapping instances replace rather than stack.
 * Ports come from a bind to port 0 and are retried when the real bind fails.
 */
#include "support/fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

#include "main/assets/static_server.h"
#include "main/server.h"
#include "quorrin/state.h"

namespace qtest {

namespace fs = std::filesystem;

TempTree::TempTree() {
  std::random_device rd;
  // The process id plus a random number keeps trees from parallel test processes apart.
  root_ = fs::temp_directory_path() / ("quorrin-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  fs::create_directories(root_);
}

TempTree::~TempTree() {
  std::error_code ec;
  // Restore permissions that a test took away so that the tree can go.
  for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Only real folders get owner rights back, so the targets of symlinks are never changed;
    // errors are collected in ec rather than thrown.
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(root_, ec);
}

std::string TempTree::Path(const std::string& rel) const { return (root_ / rel).string(); }

std::string TempTree::File(const std::string& rel, const std::string& content) {
  fs::path p = root_ / rel;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  return p.string();
}

std::string TempTree::Dir(const std::string& rel) {
  fs::path p = root_ / rel;
  fs::create_directories(p);
  return p.string();
}

CapturedLines::CapturedLines() {
  // The lock keeps Lines() on the test thread from reading while the engine appends.
  quorrin::SetLineSink([this](std::string_view line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(line);
  });
}

CapturedLines::~CapturedLines() { quorrin::SetLineSink(nullptr); }

std::vector<std::string> CapturedLines::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    quorrin::Init();
    qmain::InitAssets();
  });
}

namespace {
int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}
}  // namespace

TestServer::TestServer() {
  InitOnce();
  // The guard checks the Host against the port the service answers for.
  for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
    int port = FreeLoopbackPort();
    qmain::Configure(srv_, port);
    if (srv_.bind_to_port("127.0.0.1", port)) port_ = port;
  }
  // The listen loop runs on its own thread; the wait below keeps the first request from racing
  // server start.
  thread_ = std::thread([this] { srv_.listen_after_bind(); });
  while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

TestServer::~TestServer() {
  srv_.stop();
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<httplib::Client> TestServer::Client() const {
  auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
  // A long read timeout leaves room for whole search runs behind one request.
  c->set_read_timeout(120, 0);
  return c;
}

httplib::Headers TestServer::HostHeader() const { return {{"Host", "127.0.0.1:" + std::to_string(port_)}}; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace qtest
