// Answer helpers: handlers set no header of their own; a body is labelled by what
// it is (text and JSON as plain text, the report as HTML), an empty body by nothing.
#pragma once

#include <httplib.h>

#include <string>

namespace qmain {

inline constexpr const char* kTextPlain = "text/plain; charset=utf-8";
inline constexpr const char* kTextHtml = "text/html; charset=utf-8";

// Status with an empty body.
inline void ReplyEmpty(httplib::Response& res, int status) {
  res.status = status;
  res.body.clear();
}

// 200 (or status) with a text or JSON body, labelled as plain text.
inline void ReplyText(httplib::Response& res, std::string body, int status = 200) {
  res.status = status;
  if (body.empty()) {
    res.body.clear();
    return;
  }
  res.set_content(std::move(body), kTextPlain);
}

}  // namespace qmain
