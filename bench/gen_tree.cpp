// Makes the two benchmark trees under a folder, the same bytes on every machine:
//   mixed  about 20,000 files and 3.5 GB: small files of lognormal size (a quarter
//          copies), thousands of distinct 4 KB files, large files of 1 to 24 MB (a
//          third copies), and large same-size files that differ only in their first
//          block or only in their last byte;
//   many   200,000 files of 1 to 2,048 bytes in 2,000 folders, 30% copies.
// No name begins with a point. A tree is made again only when its stamp file
// (<dir>/<tree>.stamp, beside the tree) is missing or names another version.
//
// Usage: gen_tree DIR [mixed|many|all]
//
// Every random draw comes from one std::mt19937_64 per tree with a fixed seed; the
// distributions are written out here because the standard library's are allowed to
// differ between implementations. File contents come from a seeded xoshiro256**
// stream, so a copy is written by replaying its original's seed.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Bump when anything below changes what a tree holds.
constexpr const char* kVersion = "quorrin-bench-tree v1";

constexpr uint64_t kMB = 1000000;
constexpr size_t kBlock = 4096;

// ---- Draws (by hand, so that every standard library gives the same numbers) ----

struct Draw {
  std::mt19937_64 rng;
  explicit Draw(uint64_t seed) : rng(seed) {}

  uint64_t Bits() { return rng(); }
  // Uniform in [lo, hi], both inclusive (multiply-shift; the bias is far below 2^-40).
  uint64_t Between(uint64_t lo, uint64_t hi) {
    unsigned __int128 span = static_cast<unsigned __int128>(hi - lo) + 1;
    return lo + static_cast<uint64_t>((static_cast<unsigned __int128>(rng()) * span) >> 64);
  }
  // Uniform in (0, 1].
  double Unit() { return (static_cast<double>(rng() >> 11) + 1.0) * (1.0 / 9007199254740992.0); }
  // Standard normal (Box-Muller, one value per call).
  double Normal() {
    double u1 = Unit(), u2 = Unit();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }
};

// ---- File contents ----

// xoshiro256** seeded through splitmix64: fast enough to fill gigabytes.
struct Stream {
  uint64_t s[4];
  explicit Stream(uint64_t seed) {
    for (uint64_t& v : s) {
      seed += 0x9e3779b97f4a7c15ULL;
      uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      v = z ^ (z >> 31);
    }
  }
  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t Next() {
    uint64_t result = Rotl(s[1] * 5, 7) * 9;
    uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = Rotl(s[3], 45);
    return result;
  }
  void Fill(char* out, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t v = Next();
      std::memcpy(out + i, &v, 8);
    }
    if (i < n) {
      uint64_t v = Next();
      std::memcpy(out + i, &v, n - i);
    }
  }
};

// What one file holds: `size` bytes of the stream `seed`; then, when `headSeed` is
// set, the first block is replaced by the stream `headSeed`; then, when `lastXor` is
// set, the last byte is xor-ed with it.
struct FileSpec {
  std::string rel;
  uint64_t size = 0;
  uint64_t seed = 0;
  uint64_t headSeed = 0;
  unsigned char lastXor = 0;
};

struct Tree {
  std::string name;
  std::vector<std::string> folders;
  std::vector<FileSpec> files;
};

const char* const kExtensions[] = {"jpg", "png", "txt", "pdf", "mp3", "doc", "bin", "dat", "JPG", "tar.gz", "csv", "log"};

std::string FileName(size_t index, Draw& draw) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "f%06zu.%s", index,
                kExtensions[draw.Between(0, std::size(kExtensions) - 1)]);
  return buf;
}

// Adds `count` files (originals and copies) to the tree. Each original draws its
// size from `size`; a copy repeats a random earlier original of the same call.
template <typename SizeFn>
void AddFamily(Tree& tree, Draw& draw, size_t count, double copyShare, SizeFn size) {
  size_t copies = static_cast<size_t>(std::llround(static_cast<double>(count) * copyShare));
  size_t originals = count - copies;
  size_t first = tree.files.size();
  for (size_t i = 0; i < count; ++i) {
    FileSpec spec;
    if (i < originals) {
      spec.size = size();
      spec.seed = draw.Bits();
    } else {
      const FileSpec& of = tree.files[first + draw.Between(0, originals - 1)];
      spec.size = of.size;
      spec.seed = of.seed;
    }
    tree.files.push_back(spec);
  }
}

// Adds `sets` sets of `perSet` same-size files that share everything but their first
// block (headDiffers) or their last byte.
void AddNearTwins(Tree& tree, Draw& draw, size_t sets, size_t perSet, bool headDiffers) {
  for (size_t s = 0; s < sets; ++s) {
    uint64_t size = draw.Between(1 * kMB, 24 * kMB);
    uint64_t seed = draw.Bits();
    for (size_t k = 0; k < perSet; ++k) {
      FileSpec spec;
      spec.size = size;
      spec.seed = seed;
      if (headDiffers) spec.headSeed = draw.Bits() | 1;
      else spec.lastXor = static_cast<unsigned char>(k);  // k = 0 keeps the base byte
      tree.files.push_back(spec);
    }
  }
}

// Places the files in random folders with unique names, after shuffling them so that
// copies do not sit next to their originals.
void Place(Tree& tree, Draw& draw) {
  for (size_t i = tree.files.size(); i > 1; --i) std::swap(tree.files[i - 1], tree.files[draw.Between(0, i - 1)]);
  for (size_t i = 0; i < tree.files.size(); ++i) {
    const std::string& folder = tree.folders[draw.Between(0, tree.folders.size() - 1)];
    tree.files[i].rel = folder + "/" + FileName(i, draw);
  }
}

Tree MixedTree() {
  Tree tree{"mixed", {}, {}};
  Draw draw(0x51a7e5eed0001ULL);
  for (int d = 0; d < 20; ++d) {
    char top[16];
    std::snprintf(top, sizeof top, "d%02d", d);
    tree.folders.push_back(top);
    for (int s = 0; s < 15; ++s) {
      char sub[32];
      std::snprintf(sub, sizeof sub, "%s/s%02d", top, s);
      tree.folders.push_back(sub);
    }
  }
  // Small files: lognormal around 4 KB (mean about 14 KB), 1 byte to 4 MB.
  AddFamily(tree, draw, 16500, 0.25, [&] {
    double v = std::exp(std::log(4000.0) + 1.6 * draw.Normal());
    return static_cast<uint64_t>(std::clamp(v, 1.0, 4.0 * kMB));
  });
  // Same-size distinct files: every one must be hashed, none is a duplicate.
  AddFamily(tree, draw, 3000, 0.0, [] { return uint64_t{4096}; });
  // Large files.
  AddFamily(tree, draw, 171, 1.0 / 3.0, [&] { return draw.Between(1 * kMB, 24 * kMB); });
  AddNearTwins(tree, draw, 16, 3, true);
  AddNearTwins(tree, draw, 16, 3, false);
  Place(tree, draw);
  return tree;
}

Tree ManyTree() {
  Tree tree{"many", {}, {}};
  Draw draw(0x51a7e5eed0002ULL);
  for (int d = 0; d < 20; ++d) {
    for (int s = 0; s < 100; ++s) {
      char sub[32];
      std::snprintf(sub, sizeof sub, "g%02d/h%03d", d, s);
      tree.folders.push_back(sub);
    }
  }
  AddFamily(tree, draw, 200000, 0.30, [&] { return draw.Between(1, 2048); });
  Place(tree, draw);
  return tree;
}

// ---- Writing ----

bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool WriteFile(const fs::path& path, const FileSpec& spec, std::vector<char>& buf, std::string& err) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    err = path.string() + ": " + std::strerror(errno);
    return false;
  }
  Stream body(spec.seed);
  Stream head(spec.headSeed);
  uint64_t done = 0;
  bool ok = true;
  while (ok && done < spec.size) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), spec.size - done));
    body.Fill(buf.data(), n);
    if (spec.headSeed != 0 && done == 0) head.Fill(buf.data(), std::min(n, kBlock));
    if (spec.lastXor != 0 && done + n == spec.size) buf[n - 1] = static_cast<char>(buf[n - 1] ^ spec.lastXor);
    ok = WriteAll(fd, buf.data(), n);
    done += n;
  }
  if (!ok) err = path.string() + ": " + std::strerror(errno);
  if (::close(fd) != 0 && ok) {
    err = path.string() + ": " + std::strerror(errno);
    ok = false;
  }
  return ok;
}

std::string StampText(const Tree& tree) {
  uint64_t bytes = 0;
  for (const FileSpec& f : tree.files) bytes += f.size;
  std::ostringstream out;
  out << kVersion << " " << tree.name << " files=" << tree.files.size() << " folders=" << tree.folders.size()
      << " bytes=" << bytes << "\n";
  return out.str();
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

// Makes the tree unless its stamp says it is already there. Returns false on failure.
bool Generate(const fs::path& dir, const Tree& tree) {
  fs::path root = dir / tree.name;
  fs::path stamp = dir / (tree.name + ".stamp");
  std::string want = StampText(tree);
  std::error_code ec;
  bool hasStamp = fs::exists(stamp, ec);
  if (hasStamp && ReadText(stamp) == want && fs::is_directory(root, ec)) {
    std::printf("gen_tree: %s is up to date (%s)\n", root.c_str(), want.substr(0, want.size() - 1).c_str());
    return true;
  }
  if (fs::exists(root, ec)) {
    // Only a folder that this program started may be removed: never someone's own.
    if (!hasStamp) {
      std::fprintf(stderr, "gen_tree: %s exists but has no stamp %s; remove it or choose another folder\n",
                   root.c_str(), stamp.c_str());
      return false;
    }
    fs::remove_all(root, ec);
    if (ec) {
      std::fprintf(stderr, "gen_tree: cannot remove %s: %s\n", root.c_str(), ec.message().c_str());
      return false;
    }
  }
  fs::create_directories(dir, ec);
  // Marks the folder as ours before the first file, so an interrupted run is redone.
  if (!WriteText(stamp, "incomplete\n")) {
    std::fprintf(stderr, "gen_tree: cannot write %s\n", stamp.c_str());
    return false;
  }
  auto start = std::chrono::steady_clock::now();
  for (const std::string& folder : tree.folders) {
    fs::create_directories(root / folder, ec);
    if (ec) {
      std::fprintf(stderr, "gen_tree: cannot make %s: %s\n", (root / folder).c_str(), ec.message().c_str());
      return false;
    }
  }
  std::vector<char> buf(8u << 20);
  std::string err;
  for (const FileSpec& spec : tree.files) {
    if (!WriteFile(root / spec.rel, spec, buf, err)) {
      std::fprintf(stderr, "gen_tree: %s\n", err.c_str());
      return false;
    }
  }
  if (!WriteText(stamp, want)) {
    std::fprintf(stderr, "gen_tree: cannot write %s\n", stamp.c_str());
    return false;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("gen_tree: made %s in %.1f s (%s)\n", root.c_str(), secs, want.substr(0, want.size() - 1).c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: gen_tree DIR [mixed|many|all]\n");
    return 2;
  }
  fs::path dir = argv[1];
  std::string which = argc == 3 ? argv[2] : "all";
  if (which != "mixed" && which != "many" && which != "all") {
    std::fprintf(stderr, "gen_tree: unknown tree %s (mixed, many or all)\n", which.c_str());
    return 2;
  }
  bool ok = true;
  if (which == "mixed" || which == "all") ok = Generate(dir, MixedTree()) && ok;
  if (which == "many" || which == "all") ok = Generate(dir, ManyTree()) && ok;
  return ok ? 0 : 1;
}
