#include "main/body_json.h"

namespace qmain {

namespace {

// Deepest nesting of arrays and objects, brackets inside strings not counted.
// Stops counting once the limit is passed.
int NestingDepth(std::string_view s) {
  int depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : s) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      if (deepest > kMaxJsonDepth) break;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// The decoder quotes what it last read; a line of megabytes helps nobody.
std::string OneShortLine(std::string text) {
  constexpr size_t kMaxLine = 1024;
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  if (text.size() > kMaxLine) {
    text.resize(kMaxLine);
    text += "...";
  }
  return text;
}

}  // namespace

DecodedBody DecodeJsonBody(std::string_view body) {
  DecodedBody out;
  if (NestingDepth(body) > kMaxJsonDepth) {
    out.error = "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return out;
  }
  try {
    out.value = nlohmann::json::parse(body.begin(), body.end());
    out.ok = true;
  } catch (const nlohmann::json::exception& e) {
    out.error = OneShortLine(e.what());
  }
  return out;
}

}  // namespace qmain
