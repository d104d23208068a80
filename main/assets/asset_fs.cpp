/*
 * Presents the embedded store as a view for the static file server: function fields to read an
 * entry, list a directory and get a disk modification time, plus the tree's top-level directory as
 * a prefix. OpenAsset joins that prefix with the request path, tries the name as a file, then as a
 * directory, and otherwise turns the directory look-up's error into an OpenError kind. Because the
 * view holds plain functions, callers can swap in recording ones.
 */
#include "main/assets/asset_fs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace qmain {

InfoResult DiskModTime(const std::string& name) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return {{}, "stat " + name + ": " + std::strerror(errno)};
  // Only whole seconds are kept; the fractional part of the stat time is dropped.
  return {Time(std::chrono::seconds(st.st_mtim.tv_sec)), ""};
}

AssetFileSystem assetFS() {
  AssetFileSystem view;
  view.Asset = Asset;
  view.AssetDir = AssetDir;
  view.AssetInfo = DiskModTime;
  // The top-level directory of the tree is the root of the view.
  view.Prefix = _bintree.Children.empty() ? std::string() : _bintree.Children.begin()->first;
  return view;
}

OpenResult OpenAsset(const AssetFileSystem& view, std::string_view requestPath, Time startTime) {
  std::string name = quorrin::CleanPath(view.Prefix + "/" + std::string(requestPath));
  // A leading '/' is dropped so that store names stay relative.
  if (!name.empty() && name.front() == '/') name.erase(0, 1);

  OpenResult result;
  BytesResult content = view.Asset(name);
  if (content.err.empty()) {
    OpenedAsset& file = result.value;
    file.content = std::move(content.bytes);
    size_t slash = name.rfind('/');
    file.name = slash == std::string::npos ? name : name.substr(slash + 1);
    file.modTime = startTime;
    if (view.AssetInfo != nullptr) {
      InfoResult info = view.AssetInfo(name);
      // A failed stat or a zero time leaves startTime in place.
      if (info.err.empty() && info.modTime != Time{}) file.modTime = info.modTime;
    }
    return result;
  }

  NamesResult dir = view.AssetDir(name);
  if (dir.err.empty()) {
    OpenedAsset& d = result.value;
    d.isDir = true;
    size_t slash = name.rfind('/');
    d.name = slash == std::string::npos ? name : name.substr(slash + 1);
    for (std::string& child : dir.names) {
      // A child whose own listing fails is taken to be a file.
      bool isDir = view.AssetDir(name + "/" + child).err.empty();
      d.entries.push_back({std::move(child), isDir});
    }
    return result;
  }

  result.err = dir.err;
  // Only the directory look-up's error is classified; the file read's error is discarded.
  if (dir.err.find("not found") != std::string::npos) {
    result.error = OpenError::NotExist;
  } else if (dir.err.find("permission denied") != std::string::npos) {
    result.error = OpenError::Permission;
  } else {
    result.error = OpenError::Other;
  }
  return result;
}

}  // namespace qmain
