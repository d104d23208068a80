// The canonical-path redirect. For any request path, CanonicalPath must give a
// path that starts with '/', has no empty, "." or ".." element (a trailing '/'
// aside), keeps the trailing '/' exactly when the rules say so, matches a
// stack-based clean element by element, and is its own canonical form, so that
// following the redirect never redirects again and never leaves the host.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "main/canonical.h"

namespace {

std::vector<std::string> StackClean(std::string_view p) {
  std::vector<std::string> out;
  for (std::string& e : fuzzsupport::SplitOnSlash(p)) {
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path(reinterpret_cast<const char*>(data), size);
  const std::string input = fuzzsupport::Printable(path);
  std::string canon = qmain::CanonicalPath(path);
  std::string clean = qmain::CleanSlashPath(path);

  FUZZ_CHECK(!canon.empty() && canon[0] == '/', "not rooted: " + input);
  FUZZ_CHECK(canon.size() < 2 || canon.compare(0, 2, "//") != 0, "leaves the host: " + input);
  FUZZ_CHECK(qmain::CanonicalPath(canon) == canon, "not idempotent: " + input);
  FUZZ_CHECK(qmain::CleanSlashPath(clean) == clean, "clean not idempotent: " + input);
  FUZZ_CHECK(clean == "/" || clean.back() != '/', "clean ends with '/': " + input);

  const bool trailing = canon.size() > 1 && canon.back() == '/';
  const std::vector<std::string> stack = StackClean(path);
  FUZZ_CHECK(trailing == (path.size() > 1 && path.back() == '/' && !stack.empty()), "trailing '/' wrong: " + input);

  std::vector<std::string> elems = fuzzsupport::SplitOnSlash(std::string_view(canon).substr(1, canon.size() - 1 - (trailing ? 1 : 0)));
  if (canon == "/") elems.clear();
  for (const std::string& e : elems)
    FUZZ_CHECK(!e.empty() && e != "." && e != "..", "element \"" + fuzzsupport::Printable(e) + "\" in " + input);
  FUZZ_CHECK(elems == stack, "elements differ from the stack clean: " + input);
  return 0;
}
