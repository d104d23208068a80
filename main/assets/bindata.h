// The embedded asset store: every front-end file as a gzip stream in the
// executable, addressed by its store name ("static/css/flat-ui.css").
//
// The per-entry arrays, the loaders (`staticCssFlatUiCss()` and
// `staticCssFlatUiCssBytes()`), `_bindata` and `_bintree` are generated at build
// time (bindata_generated.h in the build tree declares the loaders); the rest is
// written here. The store is read-only once the process runs, so no lock guards it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qmain {

using Time = std::chrono::system_clock::time_point;

// A decompressed byte string, or an error text (non-empty on failure).
struct BytesResult {
  std::string bytes;
  std::string err;
};

// Names in a store directory, or an error text (non-empty on failure).
struct NamesResult {
  std::vector<std::string> names;
  std::string err;
};

// The file information of one entry, fixed at build time.
struct bindataFileInfo {
  std::string name;  // the full store name
  int64_t size = 0;  // decompressed length
  uint32_t mode = 0664;
  Time modTime{};

  const std::string& Name() const { return name; }
  int64_t Size() const { return size; }
  uint32_t Mode() const { return mode; }
  Time ModTime() const { return modTime; }
  bool IsDir() const { return false; }
  const void* Sys() const { return nullptr; }
};

// What a loader returns: a fresh decompressed copy and the entry's information.
struct asset {
  std::string bytes;
  bindataFileInfo info;
};

struct AssetResult {
  asset value;
  std::string err;
};

using AssetLoader = AssetResult (*)();

// A node of the store's directory tree: a file has a Func and no children, a
// directory has no Func.
struct bintree {
  AssetLoader Func = nullptr;
  std::map<std::string, bintree> Children;
};

// Generated: store name -> loader, and the tree whose root holds "static".
extern const std::unordered_map<std::string, AssetLoader> _bindata;
extern const bintree _bintree;

// Decompresses one stored gzip stream; name is used in error texts only.
BytesResult bindataRead(std::string_view data, std::string_view name);

// Content of the entry named `name` ('/' or '\' as separator).
BytesResult Asset(const std::string& name);

// Names of the entries of the directory `name` ("" is the root), unordered.
NamesResult AssetDir(const std::string& name);

// A text in double quotes, with backslash escapes for quotes, backslashes and
// control characters, as error texts quote a name.
std::string QuoteText(std::string_view text);

}  // namespace qmain
