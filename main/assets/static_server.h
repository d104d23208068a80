// The static file server over the embedded asset store (route 14: every request
// that no API route takes).
#pragma once

#include <httplib.h>

#include <string>
#include <string_view>

#include "main/assets/asset_fs.h"

namespace qmain {

// Builds the asset file system and notes the process start time, the
// Last-Modified of files the disk does not know. Call once at start-up, before
// the service listens.
void InitAssets();

// Serves a request from the asset file system: files, listings, redirects,
// 404/403/500, Last-Modified / If-Modified-Since, ranges and HEAD.
void ServeStatic(const httplib::Request& req, httplib::Response& res);

// ServeStatic over any view, with startTime as the fallback modification time.
void ServeFileSystem(const AssetFileSystem& view, Time startTime, const httplib::Request& req,
                     httplib::Response& res);

// The content type of a file: from its extension, else sniffed from its first
// 512 bytes.
std::string ContentTypeFor(std::string_view name, std::string_view content);

// The content type that the first bytes of a body suggest: HTML, a few image
// formats, plain text or binary.
std::string SniffContentType(std::string_view content);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HttpDate(Time t);
// Parses the three HTTP date forms; false when value is none of them.
bool ParseHttpDate(const std::string& value, Time& out);

}  // namespace qmain
