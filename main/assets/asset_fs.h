// The asset file system: a read-only file-system view over the store whose root is
// the store's "static" directory.
#pragma once

#include "quorrin/paths.h"

#include <string>
#include <string_view>
#include <vector>

#include "main/assets/bindata.h"

namespace qmain {

// The modification time of a store name looked up on the real disk, or an error.
struct InfoResult {
  Time modTime{};
  std::string err;
};

// Content, listing and information functions with the prefix they are rooted at.
// Plain function pointers: the view is built once and only read afterwards.
struct AssetFileSystem {
  BytesResult (*Asset)(const std::string& name) = nullptr;
  NamesResult (*AssetDir)(const std::string& name) = nullptr;
  InfoResult (*AssetInfo)(const std::string& name) = nullptr;
  std::string Prefix;
};

// The store's view: Asset, AssetDir, the disk look-up relative to the working
// directory, prefix "static".
AssetFileSystem assetFS();

// Looks the store name up relative to the working directory; only the
// modification time is used.
InfoResult DiskModTime(const std::string& name);

struct AssetDirEntry {
  std::string name;  // one path component
  bool isDir = false;
};

enum class OpenError { None, NotExist, Permission, Other };

// An opened file or directory. A file has its content and a modification time; a
// directory has its entries and no time.
struct OpenedAsset {
  bool isDir = false;
  std::string name;  // last path component
  std::string content;
  Time modTime{};
  std::vector<AssetDirEntry> entries;  // unordered
};

struct OpenResult {
  OpenedAsset value;
  OpenError error = OpenError::None;
  std::string err;
};

// Opens a request path (beginning with '/') in view. startTime stands in for the
// modification time of a file that the disk look-up does not know.
OpenResult OpenAsset(const AssetFileSystem& view, std::string_view requestPath, Time startTime);

// Lexical clean of a slash-separated path: "." and ".." resolved, runs of '/'
// merged, no trailing '/'; a rooted path stays rooted, "" gives ".".


}  // namespace qmain
