// Decoding of JSON request bodies with the limits a local service needs: the
// decoder recurses per nesting level, so bodies nested deeper than kMaxJsonDepth
// are refused before they reach it.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace qmain {

inline constexpr int kMaxJsonDepth = 256;

// The decoded value, or ok false with the decoder's error text on one line.
struct DecodedBody {
  bool ok = false;
  nlohmann::json value;
  std::string error;
};

DecodedBody DecodeJsonBody(std::string_view body);

}  // namespace qmain
