// Placeholder until the store is generated: every path is missing.
#include "main/assets/static_server.h"

namespace qmain {
void InitAssets() {}
void ServeStatic(const httplib::Request&, httplib::Response& res) {
  res.status = 404;
  res.set_content("404 page not found\n", "text/plain; charset=utf-8");
}
}  // namespace qmain
