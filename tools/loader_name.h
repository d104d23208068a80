// The loader name of a store entry, shared by the store generator and its tests.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace qtools {

// Splits the store name at every character that is not an ASCII letter or digit,
// keeps the first piece as it is and capitalises the first character of each
// following piece: "static/img/login/imac-2x.png" -> "staticImgLoginImac2xPng".
inline std::string LoaderName(std::string_view storeName) {
  std::string out;
  bool inFirstPiece = true;
  bool pieceStart = true;
  for (char c : storeName) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x80 || !std::isalnum(u)) {
      inFirstPiece = false;
      pieceStart = true;
      continue;
    }
    out += (pieceStart && !inFirstPiece) ? static_cast<char>(std::toupper(u)) : c;
    pieceStart = false;
  }
  return out;
}

}  // namespace qtools
