#include "quorrin/size_stage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "quorrin/hash_pool.h"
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

// Files or folders by identity: open addressing over one array of 16-byte ids,
// since a node-based set costs an allocation and a few cache misses for every
// file of the walk. An id of all zeros marks a free slot and is kept apart.
class FileIdSet {
 public:
  // False when the id was in the set already.
  bool Insert(FileId id) {
    if (id == FileId{}) return zeroTaken_ ? false : (zeroTaken_ = true);
    if ((used_ + 1) * 4 > slots_.size() * 3) Grow();
    size_t mask = slots_.size() - 1;
    for (size_t i = Hash(id) & mask;; i = (i + 1) & mask) {
      FileId& s = slots_[i];
      if (s == FileId{}) {
        s = id;
        ++used_;
        return true;
      }
      if (s == id) return false;
    }
  }

 private:
  static size_t Hash(FileId id) {
    uint64_t h = (static_cast<uint64_t>(id.ino) ^ (static_cast<uint64_t>(id.dev) << 40)) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h ^ (h >> 29));
  }
  void Grow() {
    std::vector<FileId> old = std::move(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, FileId{});
    used_ = 0;
    for (const FileId& s : old)
      if (!(s == FileId{})) Insert(s);
  }
  std::vector<FileId> slots_;
  size_t used_ = 0;
  bool zeroTaken_ = false;
};

struct Listing;

// One listed entry worth visiting: a folder, or a regular file with its own
// information read once while its folder was open.
struct Entry {
  std::string name;
  bool isDir = false;
  int64_t size = 0;
  FileId id{};
  std::shared_ptr<Listing> ahead;  // a folder being listed ahead of the walk
};

struct Frame {
  std::string path;  // clean path of the folder
  int fd = -1;       // open while its subfolders may still need it; -1 otherwise
  std::vector<Entry> entries;
  size_t next = 0;
  size_t aheadFrom = 0;  // entries before this one were considered for listing ahead
};

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads the names of the folder open at fd (a listing that fails part way
// counts as failed), sorts them bytewise and reads each entry's own
// information relative to the folder.
bool ListFolder(int fd, std::vector<Entry>& entries, bool& hasSubfolders) {
  int dupFd = ::dup(fd);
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
  entries.reserve(names.size());
  hasSubfolders = false;
  for (Named& n : names) {
    Entry e;
    if (n.type == DT_DIR) {
      e.isDir = true;
    } else {
      struct stat st;
      if (::fstatat(fd, n.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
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
    entries.push_back(std::move(e));
  }
  return true;
}

// A subfolder opened and listed by a helper thread before the walk reaches it.
// Only a listing that fully worked is used; on any failure the walk lists the
// folder itself when it gets there, so the outcome is that of a walk alone.
struct Listing {
  std::string name;
  int parentFd = -1;  // a duplicate of the parent's descriptor, owned here
  bool done = false;  // guarded by the read-ahead's mutex
  bool ok = false;
  int fd = -1;  // the folder, open when it has subfolders
  FileId id{};
  std::vector<Entry> entries;
  bool hasSubfolders = false;

  ~Listing() {
    CloseFd(parentFd);
    CloseFd(fd);
  }

  void Run() {
    fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    CloseFd(parentFd);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !ListFolder(fd, entries, hasSubfolders)) {
      CloseFd(fd);
      entries.clear();
      return;
    }
    id = FileId{st.st_dev, st.st_ino};
    if (!hasSubfolders) CloseFd(fd);
    ok = true;
  }
};

// Helper threads that list the folders ahead of the walk, which alone decides
// what is visited and in which order. Reads folders only: no lock of the
// engine is taken here.
class ListingAhead {
 public:
  explicit ListingAhead(int threads) {
    try {
      for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      // Fewer helpers, or none: the walk lists what no helper took.
    }
  }
  ~ListingAhead() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      queue_.clear();
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  ListingAhead(const ListingAhead&) = delete;
  ListingAhead& operator=(const ListingAhead&) = delete;

  bool Running() const { return !threads_.empty(); }

  void Submit(std::shared_ptr<Listing> job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(job));
    }
    work_.notify_one();
  }

  // Waits for the job; one still queued is taken back and run here.
  void Wait(const std::shared_ptr<Listing>& job) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto queued = std::find(queue_.begin(), queue_.end(), job);
    if (queued != queue_.end()) {
      queue_.erase(queued);
      lock.unlock();
      job->Run();
      return;
    }
    done_.wait(lock, [&] { return job->done; });
  }

 private:
  void Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      std::shared_ptr<Listing> job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job->Run();
      lock.lock();
      job->done = true;
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_, done_;
  std::deque<std::shared_ptr<Listing>> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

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

// Folders listed ahead of the walk at most at a time; each may hold a descriptor.
constexpr size_t kAheadFolders = 16;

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
      VisitFile(std::string(location), base, st.st_size, FileId{st.st_dev, st.st_ino});
    } else if (S_ISDIR(st.st_mode)) {
      int fd = ::open(location.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return;
      WalkTree(CleanPath(location), fd);
    }
  }

  SizeStageResult Take() {
    ahead_.reset();
    SizeStageResult out;
    out.duplicateFileCount = duplicateFileCount_;
    for (auto& [size, paths] : bySize_) out.duplicateSizeData.emplace(size, std::move(paths));
    return out;
  }

 private:
  // Depth-first over an explicit stack: a folder's entries are visited in byte
  // order, each subfolder's whole tree before the next entry.
  void WalkTree(std::string rootPath, int rootFd) {
    // Helpers start on the walking thread, so that they read with its rights.
    // One helper per core beside the walk itself.
    if (!ahead_) ahead_ = std::make_unique<ListingAhead>(std::max(1, DefaultHashWorkers() - 1));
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
        VisitFile(std::move(path), entry.name, entry.size, entry.id);
        continue;
      }
      if (entry.ahead) {
        std::shared_ptr<Listing> listed = std::move(entry.ahead);
        ahead_->Wait(listed);
        --aheadCount_;
        if (listed->ok) {
          if (visitedFolders_.Insert(listed->id)) {
            Frame frame;
            frame.path = std::move(path);
            frame.fd = std::exchange(listed->fd, -1);
            frame.entries = std::move(listed->entries);
            Push(stack, std::move(frame));  // may move the stack's frames: `top` is not used again
          }
          continue;
        }
        // It failed ahead: the walk tries it itself, as it would have.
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
    if (::fstat(fd, &st) != 0 || !visitedFolders_.Insert(FileId{st.st_dev, st.st_ino})) {
      ::close(fd);
      return false;
    }
    Frame frame;
    frame.path = std::move(path);
    frame.fd = fd;
    bool hasSubfolders = false;
    if (!ListFolder(frame.fd, frame.entries, hasSubfolders)) {
      CloseFd(frame.fd);
      return false;
    }
    if (!hasSubfolders) CloseFd(frame.fd);
    Push(stack, std::move(frame));
    return true;
  }

  void Push(std::vector<Frame>& stack, Frame frame) {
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
    ListAhead(stack);
  }

  // Hands the next subfolders the walk will meet to the helpers: those of the
  // deepest folder first, then those of the folders under way below it.
  void ListAhead(std::vector<Frame>& stack) {
    if (!ahead_ || !ahead_->Running()) return;
    for (size_t k = stack.size(); k-- > 0 && aheadCount_ < kAheadFolders;) {
      Frame& f = stack[k];
      if (f.fd < 0) continue;
      f.aheadFrom = std::max(f.aheadFrom, f.next);
      while (f.aheadFrom < f.entries.size() && aheadCount_ < kAheadFolders) {
        Entry& e = f.entries[f.aheadFrom++];
        if (!e.isDir || e.ahead) continue;
        auto job = std::make_shared<Listing>();
        job->name = e.name;
        job->parentFd = ::fcntl(f.fd, F_DUPFD_CLOEXEC, 0);
        if (job->parentFd < 0) return;
        e.ahead = job;
        ++aheadCount_;
        ahead_->Submit(std::move(job));
      }
    }
  }

  bool ExtensionPasses(std::string_view name) const {
    if (ext_.empty()) return !include_;
    bool listed = ext_.count(ExtensionKey(name)) != 0;
    return include_ ? listed : !listed;
  }

  void VisitFile(std::string path, std::string_view name, int64_t size, FileId id) {
    double sizeInMB = static_cast<double>(size) / 1000000.0;
    bool upperPasses = noUpperBound_ || sizeInMB <= max_;
    bool candidate = size != 0 && ExtensionPasses(name) && upperPasses && sizeInMB >= min_;
    EngineState& e = Engine();
    if (!candidate) {
      std::lock_guard<std::mutex> lock(e.statusLock);
      e.searchStatus.Count = duplicateFileCount_;
      e.searchStatus.Location = path;
      return;
    }
    if (size > kMaxCandidateBytes) return;
    // A file must never form a group with itself: one reached again under another
    // name (hard link, overlapping or repeated location) is passed over.
    if (!takenFiles_.Insert(id)) return;
    {
      std::lock_guard<std::mutex> lock(e.statusLock);
      e.searchStatus.TotalCount += 1;
      e.searchStatus.TotalSize += sizeInMB;
    }
    // Lists grow as needed: most sizes hold one path, and room for twenty in
    // each would be most of the stage's memory.
    auto [it, inserted] = bySize_.try_emplace(size);
    if (!inserted) duplicateFileCount_ += 1;
    it->second.push_back(std::move(path));
  }

  const ExtensionSet& ext_;
  bool include_;
  double min_, max_;
  bool noUpperBound_;
  // Hashed while the walk adds to it (one lookup per file); ordered by size
  // when handed on.
  std::unordered_map<int64_t, std::vector<std::string>> bySize_;
  int64_t duplicateFileCount_ = 0;
  FileIdSet visitedFolders_;  // a folder reached twice is walked once
  std::unique_ptr<ListingAhead> ahead_;
  size_t aheadCount_ = 0;  // listings handed out and not yet taken by the walk
  FileIdSet takenFiles_;
};

}  // namespace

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
