/*
 * Roots a path at '/' before cleaning, so no ".." climbs above it; CanonicalPath restores the
 * trailing slash the clean drops.
 */
#include "main/canonical.h"

#include "quorrin/paths.h"

namespace qmain {

std::string CleanSlashPath(std::string_view path) {
  std::string rooted = "/";
  rooted += path;
  return quorrin::CleanPath(rooted);
}

std::string CanonicalPath(std::string_view path) {
  std::string clean = CleanSlashPath(path);
  if (path.size() > 1 && path.back() == '/' && clean != "/") clean += '/';
  return clean;
}

}  // namespace qmain
