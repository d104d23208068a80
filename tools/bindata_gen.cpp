// Store generator: turns the staging folder of the front-end files into C++.
//
//   quorrin_bindata STAGE OUT_DIR
//
// Every regular file under STAGE becomes one store entry named by its path
// relative to STAGE ("static/js/angular.min.js"). Writes OUT_DIR/bindata_generated.h
// (the loader declarations) and OUT_DIR/bindata_generated.cpp (per entry the gzip
// array, the loader pair and the file information; then `_bindata` and `_bintree`).
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tools/loader_name.h"

namespace fs = std::filesystem;

namespace {

// Every entry carries this modification time (seconds since the Unix epoch, UTC)
// but for the two files below, whatever the files on disk say: the store is
// reproducible whatever the checkout's timestamps.
constexpr long long kDefaultModTime = 1474655745;  // 2016-09-23 18:35:45 UTC
const std::map<std::string, long long> kModTimes = {
    {"static/index1.html", 1474741331},             // 2016-09-24 18:22:11 UTC
    {"static/js/duplicate-finder.js", 1474711518},  // 2016-09-24 10:05:18 UTC
};

struct Entry {
  std::string name;    // store name
  std::string loader;  // loader name
  std::string content;
  std::string gzip;
};

bool ReadFile(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return static_cast<bool>(in) || in.eof();
}

// One gzip member (RFC 1952) with a zero time stamp, best compression.
bool Gzip(const std::string& data, std::string& out) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  gz_header header{};
  header.os = 255;  // unknown
  deflateSetHeader(&zs, &header);
  out.resize(deflateBound(&zs, data.size()) + 64);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END;
}

// A C++ string literal body: printable ASCII as is, everything else as a
// three-digit octal escape (which, unlike \x, never swallows the next character).
std::string LiteralLines(const std::string& bytes) {
  std::string out;
  std::string line;
  auto flush = [&] {
    out += "    \"" + line + "\"\n";
    line.clear();
  };
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      line += '\\';
      line += static_cast<char>(c);
    } else if (c == '?') {
      line += "\\?";  // no trigraph can form
    } else if (c >= 0x20 && c < 0x7f) {
      line += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      line += buf;
    }
    if (line.size() >= 100) flush();
  }
  if (!line.empty() || bytes.empty()) flush();
  return out;
}

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

struct TreeNode {
  std::string loader;  // empty for a directory
  std::map<std::string, TreeNode> children;
};

void EmitTree(const TreeNode& node, int depth, std::ostream& out) {
  std::string pad(2 * depth, ' ');
  out << "bintree{" << (node.loader.empty() ? "nullptr" : node.loader) << ", {";
  if (node.children.empty()) {
    out << "}}";
    return;
  }
  out << "\n";
  for (const auto& [name, child] : node.children) {
    out << pad << "  {" << Quoted(name) << ", ";
    EmitTree(child, depth + 1, out);
    out << "},\n";
  }
  out << pad << "}}";
}

bool WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: quorrin_bindata STAGE OUT_DIR\n";
    return 2;
  }
  const fs::path stage = argv[1];
  const fs::path outDir = argv[2];

  std::vector<Entry> entries;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(stage, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    Entry e;
    e.name = fs::relative(it->path(), stage).generic_string();
    e.loader = qtools::LoaderName(e.name);
    if (!ReadFile(it->path(), e.content)) {
      std::cerr << "quorrin_bindata: cannot read " << it->path() << "\n";
      return 1;
    }
    if (!Gzip(e.content, e.gzip)) {
      std::cerr << "quorrin_bindata: cannot compress " << e.name << "\n";
      return 1;
    }
    entries.push_back(std::move(e));
  }
  if (ec) {
    std::cerr << "quorrin_bindata: cannot walk " << stage << ": " << ec.message() << "\n";
    return 1;
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  for (size_t i = 1; i < entries.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (entries[i].loader == entries[j].loader) {
        std::cerr << "quorrin_bindata: " << entries[j].name << " and " << entries[i].name
                  << " share the loader name " << entries[i].loader << "\n";
        return 1;
      }
    }
  }

  std::ostringstream h;
  h << "// Generated by quorrin_bindata from the staged front-end files. Do not edit.\n"
    << "#pragma once\n\n#include \"main/assets/bindata.h\"\n\nnamespace qmain {\n\n";
  for (const Entry& e : entries) h << "BytesResult " << e.loader << "Bytes();\nAssetResult " << e.loader << "();\n";
  h << "\n}  // namespace qmain\n";

  std::ostringstream c;
  c << "// Generated by quorrin_bindata from the staged front-end files. Do not edit.\n"
    << "#include \"bindata_generated.h\"\n\n#include <utility>\n\nnamespace qmain {\n\n";
  TreeNode root;
  for (const Entry& e : entries) {
    auto found = kModTimes.find(e.name);
    long long modTime = found == kModTimes.end() ? kDefaultModTime : found->second;
    c << "// " << e.name << "\n"
      << "static const char _" << e.loader << "[] =\n"
      << LiteralLines(e.gzip) << ";\n\n"
      << "BytesResult " << e.loader << "Bytes() {\n"
      << "  return bindataRead(std::string_view(_" << e.loader << ", sizeof _" << e.loader << " - 1), "
      << Quoted(e.name) << ");\n}\n\n"
      << "AssetResult " << e.loader << "() {\n"
      << "  BytesResult bytes = " << e.loader << "Bytes();\n"
      << "  if (!bytes.err.empty()) return {{}, std::move(bytes.err)};\n"
      << "  bindataFileInfo info{" << Quoted(e.name) << ", " << e.content.size() << ", 0664, Time(std::chrono::seconds("
      << modTime << "))};\n"
      << "  return {asset{std::move(bytes.bytes), std::move(info)}, \"\"};\n}\n\n";

    TreeNode* node = &root;
    std::string_view rest = e.name;
    while (true) {
      size_t slash = rest.find('/');
      node = &node->children[std::string(rest.substr(0, slash))];
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    node->loader = e.loader;
  }
  c << "const std::unordered_map<std::string, AssetLoader> _bindata = {\n";
  for (const Entry& e : entries) c << "    {" << Quoted(e.name) << ", " << e.loader << "},\n";
  c << "};\n\nconst bintree _bintree = ";
  EmitTree(root, 0, c);
  c << ";\n\n}  // namespace qmain\n";

  std::error_code mkEc;
  fs::create_directories(outDir, mkEc);
  if (!WriteFile(outDir / "bindata_generated.h", h.str()) ||
      !WriteFile(outDir / "bindata_generated.cpp", c.str())) {
    std::cerr << "quorrin_bindata: cannot write into " << outDir << "\n";
    return 1;
  }
  return 0;
}
