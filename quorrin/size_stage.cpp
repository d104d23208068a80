#include "quorrin/size_stage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <unordered_set>
#include <utf8proc.h>

#include "quorrin/state.h"

namespace quorrin {

namespace {

// Folders deeper than this in the walk give their descriptor back and are
// reopened by path when needed, so a deep tree never runs out of descriptors.
constexpr size_t kMaxOpenFolders = 32;

struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileId&) const = default;
};

struct FileIdHash {
  size_t operator()(const FileId& id) const noexcept {
    return std::hash<uint64_t>()(static_cast<uint64_t>(id.ino) * 1000003u ^ static_cast<uint64_t>(id.dev));
  }
};

// One listed entry worth visiting: a folder, or a regular file with its own
// information read once while its folder was open.
struct Entry {
  std::string name;
  bool isDir = false;
  int64_t size = 0;
  FileId id{};
};

struct Frame {
  std::string path;  // clean path of the folder
  int fd = -1;       // open while its subfolders may still need it; -1 otherwise
  std::vector<Entry> entries;
  size_t next = 0;
};

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string JoinChild(const std::string& folder, std::string_view name) {
  std::string p;
  p.reserve(folder.size() + 1 + name.size());
  p += folder;
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  return p;
}

class Walker {
 public:
  Walker(const ExtensionSet& ext, bool include, double min, double max)
      : ext_(ext), include_(include), min_(min), max_(max), noUpperBound_(std::trunc(max) == -1.0) {}

  void VisitLocation(const std::string& location) {
    struct stat st;
    if (::fstatat(AT_FDCWD, location.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    std::string_view base = BaseName(location);
    if (!base.empty() && base.front() == '.') return;
    if (S_ISREG(st.st_mode)) {
      VisitFile(location, base, st.st_size, FileId{st.st_dev, st.st_ino});
    } else if (S_ISDIR(st.st_mode)) {
      int fd = ::open(location.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return;
      WalkTree(CleanPath(location), fd);
    }
  }

  SizeStageResult Take() { return std::move(result_); }

 private:
  // Depth-first over an explicit stack: a folder's entries are visited in byte
  // order, each subfolder's whole tree before the next entry.
  void WalkTree(std::string rootPath, int rootFd) {
    std::vector<Frame> stack;
    if (!Enter(stack, std::move(rootPath), rootFd)) return;
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next == top.entries.size()) {
        CloseFd(top.fd);
        stack.pop_back();
        continue;
      }
      Entry& entry = top.entries[top.next++];
      std::string path = JoinChild(top.path, entry.name);
      if (!entry.isDir) {
        VisitFile(path, entry.name, entry.size, entry.id);
        continue;
      }
      if (top.fd < 0) top.fd = ::open(top.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (top.fd < 0) continue;
      int fd = ::openat(top.fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      Enter(stack, std::move(path), fd);  // may move the stack's frames: `top` is not used again
    }
  }

  // Lists the folder open at fd and pushes it; false (fd closed) when it has
  // been walked already or its listing failed, in which case it adds nothing.
  bool Enter(std::vector<Frame>& stack, std::string path, int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !visitedFolders_.insert(FileId{st.st_dev, st.st_ino}).second) {
      ::close(fd);
      return false;
    }
    Frame frame;
    frame.path = std::move(path);
    frame.fd = fd;
    bool hasSubfolders = false;
    if (!List(frame, hasSubfolders)) {
      CloseFd(frame.fd);
      return false;
    }
    if (!hasSubfolders) CloseFd(frame.fd);
    stack.push_back(std::move(frame));
    size_t open = 0;
    for (const Frame& f : stack) open += f.fd >= 0;
    for (Frame& f : stack) {
      if (open <= kMaxOpenFolders) break;
      if (f.fd >= 0) {
        CloseFd(f.fd);
        --open;
      }
    }
    return true;
  }

  // Reads the names (a listing that fails part way counts as failed), sorts
  // them bytewise and reads each entry's own information relative to the folder.
  bool List(Frame& frame, bool& hasSubfolders) {
    int dupFd = ::dup(frame.fd);
    if (dupFd < 0) return false;
    DIR* dir = ::fdopendir(dupFd);
    if (!dir) {
      ::close(dupFd);
      return false;
    }
    struct Named {
      std::string name;
      unsigned char type;
    };
    std::vector<Named> names;
    bool failed = false;
    for (;;) {
      errno = 0;
      dirent* d = ::readdir(dir);
      if (!d) {
        failed = errno != 0;
        break;
      }
      // Hidden files and folders are skipped, and so are "." and "..".
      if (d->d_name[0] == '.') continue;
      // Links, devices, pipes and sockets are never examined further.
      if (d->d_type != DT_UNKNOWN && d->d_type != DT_REG && d->d_type != DT_DIR) continue;
      names.push_back(Named{d->d_name, d->d_type});
    }
    ::closedir(dir);
    if (failed) return false;
    std::sort(names.begin(), names.end(), [](const Named& a, const Named& b) { return a.name < b.name; });
    frame.entries.reserve(names.size());
    for (Named& n : names) {
      Entry e;
      if (n.type == DT_DIR) {
        e.isDir = true;
      } else {
        struct stat st;
        if (::fstatat(frame.fd, n.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
          e.isDir = true;
        } else if (S_ISREG(st.st_mode)) {
          e.size = st.st_size;
          e.id = FileId{st.st_dev, st.st_ino};
        } else {
          continue;
        }
      }
      hasSubfolders = hasSubfolders || e.isDir;
      e.name = std::move(n.name);
      frame.entries.push_back(std::move(e));
    }
    return true;
  }

  bool ExtensionPasses(std::string_view name) const {
    if (ext_.empty()) return !include_;
    bool listed = ext_.count(ExtensionKey(name)) != 0;
    return include_ ? listed : !listed;
  }

  void VisitFile(const std::string& path, std::string_view name, int64_t size, FileId id) {
    double sizeInMB = static_cast<double>(size) / 1000000.0;
    bool upperPasses = noUpperBound_ || sizeInMB <= max_;
    bool candidate = size != 0 && ExtensionPasses(name) && upperPasses && sizeInMB >= min_;
    EngineState& e = Engine();
    if (!candidate) {
      std::lock_guard<std::mutex> lock(e.statusLock);
      e.searchStatus.Count = result_.duplicateFileCount;
      e.searchStatus.Location = path;
      return;
    }
    if (size > kMaxCandidateBytes) return;
    // A file must never form a group with itself: one reached again under another
    // name (hard link, overlapping or repeated location) is passed over.
    if (!takenFiles_.insert(id).second) return;
    {
      std::lock_guard<std::mutex> lock(e.statusLock);
      e.searchStatus.TotalCount += 1;
      e.searchStatus.TotalSize += sizeInMB;
    }
    auto [it, inserted] = result_.duplicateSizeData.try_emplace(size);
    if (inserted) {
      it->second.reserve(20);
    } else {
      result_.duplicateFileCount += 1;
    }
    it->second.push_back(path);
  }

  const ExtensionSet& ext_;
  bool include_;
  double min_, max_;
  bool noUpperBound_;
  SizeStageResult result_;
  std::unordered_set<FileId, FileIdHash> visitedFolders_;  // a folder reached twice is walked once
  std::unordered_set<FileId, FileIdHash> takenFiles_;
};

}  // namespace

std::string LowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    if (*p < 0x80) {
      char c = static_cast<char>(*p);
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      ++p;
      --left;
      continue;
    }
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      out += static_cast<char>(*p);
      ++p;
      --left;
      continue;
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
    p += n;
    left -= n;
  }
  return out;
}

std::string ExtensionKey(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return LowerUnicode(name.substr(dot + 1));
}


SizeStageResult StageSize(const std::vector<std::string>& locations, const ExtensionSet& ext, bool include,
                          double min, double max) {
  EngineState& e = Engine();
  {
    std::lock_guard<std::mutex> lock(e.statusLock);
    e.searchStatus.Stage = 1;
    e.searchStatus.Input = locations;
    e.searchStatus.Start = std::chrono::system_clock::now();
  }
  Walker walker(ext, include, min, max);
  for (const std::string& location : locations) walker.VisitLocation(location);
  return walker.Take();
}

}  // namespace quorrin
