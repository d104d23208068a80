#include "quorrin/removal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>

#include "quorrin/file_compare.h"
#include "quorrin/json.h"
#include "quorrin/state.h"

namespace quorrin {

namespace {

constexpr size_t kBlock = 64 * 1024;

// A named file as the check saw it.
struct Checked {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  bool plain = false;  // a regular file, and the path itself is not a symbolic link
};

bool SameFile(const Checked& a, const Checked& b) { return a.dev == b.dev && a.ino == b.ino; }

std::string SystemError(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::system_category().message(err);
}

// Opens a path that the check saw, without following a link and without blocking
// on a FIFO; -1 unless it is still the same regular file of the same size.
int ReopenSame(const Checked& c) {
  int fd = ::open(c.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != c.dev || st.st_ino != c.ino ||
      st.st_size != c.size) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when both files still are what the check saw and hold the same bytes.
// A file that cannot be read counts as different: it proves no copy.
bool SameContent(const Checked& a, const Checked& b, std::vector<unsigned char>& buf) {
  int fa = ReopenSame(a);
  if (fa < 0) return false;
  int fb = ReopenSame(b);
  if (fb < 0) {
    ::close(fa);
    return false;
  }
  bool same = CompareOpenFiles(fa, fb, buf.data(), buf.size()) == Comparison::Equal;
  ::close(fa);
  ::close(fb);
  return same;
}

// One step of the check: open, status, the size line. Error text on failure.
std::string CheckOne(const FixPath& element, Checked& out) {
  if (!element) return "fix list element is not a path";
  const std::string& path = *element;
  // A NUL would cut the path short at the system call.
  if (path.find('\0') != std::string::npos) return SystemError("open", path, EINVAL);
  bool throughLink = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ELOOP) {
    // The path is a symbolic link: measured through it, refused after the check.
    throughLink = true;
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  if (fd < 0) return SystemError("open", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return SystemError("stat", path, err);
  }
  ::close(fd);
  PrintLine(std::to_string(static_cast<int64_t>(st.st_size)));
  out.path = path;
  out.dev = st.st_dev;
  out.ino = st.st_ino;
  out.size = st.st_size;
  out.plain = S_ISREG(st.st_mode) && !throughLink;
  return "";
}

// Whether deleting every file of del still leaves a copy of each one's content.
bool EveryDeletionLeavesACopy(const std::vector<Checked>& keep, const std::vector<Checked>& del) {
  if (!del.empty() && keep.empty()) return false;
  for (const Checked& c : del)
    if (!c.plain) return false;
  for (const Checked& c : keep)
    if (!c.plain) return false;
  for (const Checked& d : del)
    for (const Checked& k : keep)
      if (SameFile(d, k)) return false;
  std::vector<unsigned char> buf(2 * kBlock);
  for (const Checked& d : del) {
    bool copied = false;
    for (const Checked& k : keep) {
      if (SameContent(d, k, buf)) {
        copied = true;
        break;
      }
    }
    if (!copied) return false;
  }
  return true;
}

// Still the file that was compared: same device, inode and size, not replaced by a
// link or a folder.
bool Unchanged(const Checked& c) {
  struct stat st;
  return ::lstat(c.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == c.dev && st.st_ino == c.ino &&
         st.st_size == c.size;
}

}  // namespace

FixResult Fix(const std::vector<FixPath>& keep, const std::vector<FixPath>& del, UnlinkFunction unlinkFile) {
  if (unlinkFile == nullptr) unlinkFile = ::unlink;
  FixResult result;

  std::vector<Checked> checkedDel(del.size()), checkedKeep(keep.size());
  std::set<off_t> vfiles;
  auto check = [&](const FixPath& element, Checked& out) {
    std::string err = CheckOne(element, out);
    if (err.empty()) {
      vfiles.insert(out.size);
      if (vfiles.size() > 1) err = kFilesChanged;
    }
    return err;
  };
  for (size_t i = 0; i < del.size(); ++i) {
    result.error = check(del[i], checkedDel[i]);
    if (!result.error.empty()) return result;
  }
  for (size_t i = 0; i < keep.size(); ++i) {
    result.error = check(keep[i], checkedKeep[i]);
    if (!result.error.empty()) return result;
  }

  if (!EveryDeletionLeavesACopy(checkedKeep, checkedDel)) {
    result.error = kFilesChanged;
    return result;
  }

  std::vector<std::string> deleted;
  for (const Checked& d : checkedDel) {
    // Something may have replaced the file since it was compared.
    if (!Unchanged(d)) continue;
    if (unlinkFile(d.path.c_str()) == 0) deleted.push_back(d.path);
  }

  EngineState& e = Engine();
  std::lock_guard<std::mutex> record(e.recordLock);
  FilesInfo& info = e.duplicateBinaryData;
  if (!info.DeletedFiles) info.DeletedFiles.emplace();
  for (const std::string& p : deleted) (*info.DeletedFiles)[p] = 1;
  // The encoding reads ErrorFiles too, which statusLock guards.
  std::lock_guard<std::mutex> status(e.statusLock);
  result.record = ToJson(info);
  return result;
}

}  // namespace quorrin
