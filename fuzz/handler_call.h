// Calls a request handler the way the router does for a body request, without a
// socket: only the method, the path and the body are set.
#pragma once

#include <httplib.h>

#include <string>
#include <utility>

namespace fuzzsupport {

template <class Handler>
httplib::Response CallHandler(Handler handler, const char* method, const char* path, std::string body) {
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.body = std::move(body);
  httplib::Response res;
  handler(req, res);
  return res;
}

}  // namespace fuzzsupport
