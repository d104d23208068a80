// Start-up: the engine state, the asset store, the routes; then serve until
// /app/stop/ or a failure to listen (both exit with status 0).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "main/assets/static_server.h"
#include "main/server.h"
#include "quorrin/state.h"

namespace {

// httplib reports only that binding failed; probe once to say why.
std::string BindError() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::strerror(errno);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(qmain::kListenPort);
  ::inet_pton(AF_INET, qmain::kListenHost, &addr.sin_addr);
  std::string err;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) err = std::strerror(errno);
  ::close(fd);
  return err;
}

}  // namespace

int main() {
  quorrin::Init();
  qmain::InitAssets();
  httplib::Server srv;
  qmain::Configure(srv);
  std::string where = std::string("listen tcp ") + qmain::kListenHost + ":" + std::to_string(qmain::kListenPort);
  std::string err = BindError();
  if (!err.empty()) {
    quorrin::PrintLine(where + ": bind: " + err);
    return 0;
  }
  if (!qmain::Serve(srv, qmain::kListenHost, qmain::kListenPort)) {
    quorrin::PrintLine(where + ": the service stopped with an error");
  }
  return 0;
}
