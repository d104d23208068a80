// The web service: the Host/Origin guard, the canonical-path redirect, the ordered
// route table and the static file server behind it.
#pragma once

#include <httplib.h>

namespace qmain {

inline constexpr const char* kListenHost = "127.0.0.1";
inline constexpr int kListenPort = 38889;

// Sets up srv to serve the whole interface. `port` is the port named in the Host
// and Origin values that the guard accepts (kListenPort in the service).
void Configure(httplib::Server& srv, int port = kListenPort);

// Binds host:port and serves until srv.stop(). false when binding fails.
// httplib listens with a queue of 5, so a burst of connections from the page
// would wait a SYN retry (a second); the queue is made the system's largest.
bool Serve(httplib::Server& srv, const char* host, int port);

}  // namespace qmain
