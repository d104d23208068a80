/*
 * Reads the embedded store. Asset turns '\' into '/' in a name, runs that entry's generated loader
 * and returns its bytes. AssetDir walks the generated tree one component at a time and lists the
 * children of a directory node. bindataRead checks a stored stream's gzip header, then Inflate
 * runs zlib over every member. Each failure comes back as an error text naming the entry.
 */
#include "main/assets/bindata.h"

#include <zlib.h>

#include <cstdio>

namespace qmain {

namespace {

// Length of the fixed gzip member header; shorter input reports "unexpected EOF" rather than a bad
// header.
constexpr size_t kGzipHeaderSize = 10;

// Checks the fixed part of a gzip member header (magic and deflate method); ""
// when it is usable.
std::string GzipHeaderError(std::string_view data) {
  if (data.empty()) return "EOF";
  if (data.size() < kGzipHeaderSize) return "unexpected EOF";
  // Bytes 0 and 1 are the gzip magic and byte 2 the compression method; the flag byte and optional
  // fields are left to zlib.
  if (static_cast<unsigned char>(data[0]) != 0x1f || static_cast<unsigned char>(data[1]) != 0x8b ||
      data[2] != Z_DEFLATED) {
    return "gzip: invalid header";
  }
  return "";
}

// Inflates every gzip member of data into out; "" on success.
std::string Inflate(std::string_view data, std::string& out) {
  z_stream zs{};
  // 16 + MAX_WBITS: gzip wrapper only, with its CRC-32 and length checked.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return "gzip: cannot start the decompressor";
  std::string err;
  size_t pos = 0;
  char chunk[64 * 1024];
  while (err.empty()) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + pos));
    zs.avail_in = static_cast<uInt>(data.size() - pos);
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    int rc = inflate(&zs, Z_NO_FLUSH);
    // Each call fills at most one 64 KiB chunk; pos follows the input zlib consumed, so the next
    // round resumes exactly there.
    out.append(chunk, sizeof chunk - zs.avail_out);
    pos = data.size() - zs.avail_in;
    if (rc == Z_STREAM_END) {
      // A further member may follow; anything else after the first is an error.
      std::string_view rest = data.substr(pos);
      if (rest.empty()) break;
      err = GzipHeaderError(rest);
      if (err.empty() && inflateReset(&zs) != Z_OK) err = "gzip: cannot restart the decompressor";
    } else if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0)) {
      err = "unexpected EOF";
    } else if (rc != Z_OK) {
      err = std::string("gzip: ") + (zs.msg ? zs.msg : "corrupt input");
    }
  }
  // inflateEnd runs on every path; its failure is reported only when nothing failed earlier.
  if (inflateEnd(&zs) != Z_OK && err.empty()) err = "gzip: close failed";
  return err;
}

// Asset names take '\\' as a separator too.
std::string SlashSeparated(std::string name) {
  for (char& c : name)
    if (c == '\\') c = '/';
  return name;
}

}  // namespace

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control bytes and DEL become \xNN; for example byte 0x01 becomes \x01.
        if (u < 0x20 || u == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", u);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

BytesResult bindataRead(std::string_view data, std::string_view name) {
  std::string err = GzipHeaderError(data);
  // The header is checked first, so empty or short data reports EOF instead of a zlib message.
  if (!err.empty()) return {{}, "Read " + QuoteText(name) + ": " + err};
  BytesResult result;
  err = Inflate(data, result.bytes);
  if (!err.empty()) return {{}, "Read " + QuoteText(name) + ": " + err};
  return result;
}

BytesResult Asset(const std::string& name) {
  std::string canonical = SlashSeparated(name);
  auto it = _bindata.find(canonical);
  // The lookup uses the slash form, while the error text keeps the caller's spelling.
  if (it == _bindata.end()) return {{}, "Asset " + name + " not found"};
  AssetResult loaded = it->second();
  if (!loaded.err.empty()) return {{}, "Asset " + name + " can't read by error: " + loaded.err};
  return {std::move(loaded.value.bytes), ""};
}

NamesResult AssetDir(const std::string& name) {
  const bintree* node = &_bintree;
  if (!name.empty()) {
    std::string canonical = SlashSeparated(name);
    // Empty pieces are components too: "static/css/" has a last component "".
    size_t start = 0;
    while (true) {
      size_t slash = canonical.find('/', start);
      // For "static/css" the first round takes "static"; the second takes "css" with no slash
      // left, which ends the loop.
      std::string component = canonical.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      auto child = node->Children.find(component);
      if (child == node->Children.end()) return {{}, "Asset " + name + " not found"};
      node = &child->second;
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }
  // A node with a loader is a file, so listing it fails as if the name were missing.
  if (node->Func != nullptr) return {{}, "Asset " + name + " not found"};
  NamesResult result;
  for (const auto& [child, unused] : node->Children) result.names.push_back(child);
  return result;
}

}  // namespace qmain
