// The static file server over the embedded asset store (route 14: every request
// that no API route takes).
#pragma once

#include <httplib.h>

namespace qmain {

// Builds the store's name table and tree and notes the process start time.
// Call once at start-up, before the service listens.
void InitAssets();

// Serves a request from the asset file system: files, listings, redirects,
// 404/403/500, Last-Modified / If-Modified-Since, ranges and HEAD.
void ServeStatic(const httplib::Request& req, httplib::Response& res);

}  // namespace qmain
