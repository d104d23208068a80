#include "main/canonical.h"

#include <vector>

namespace qmain {

std::string CleanSlashPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    if (elem.empty() || elem == ".") {
      // dropped
    } else if (elem == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(elem);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

std::string CanonicalPath(std::string_view path) {
  std::string clean = CleanSlashPath(path);
  if (path.size() > 1 && path.back() == '/' && clean != "/") clean += '/';
  return clean;
}

}  // namespace qmain
