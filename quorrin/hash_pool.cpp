#include "quorrin/hash_pool.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "quorrin/content_stage.h"
#include "quorrin/file_compare.h"

namespace quorrin {

namespace {

// A task hands out consecutive files until it holds this many bytes to read or
// this many files, so that tiny files do not pay one hand-off each.
constexpr int64_t kBatchBytes = 256 * 1024;
constexpr size_t kBatchFiles = 32;
// Large files get the kernel's longer read-ahead.
constexpr int64_t kSequentialHintBytes = 1024 * 1024;

enum SlotState : uint8_t { kPending = 0, kEndsRead = 1, kFinal = 2 };

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Fetched once: an init with the fetched method skips OpenSSL's per-call lookup.
const EVP_MD* Sha1Method() {
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return fetched ? fetched : EVP_sha1();
  }();
  return md;
}

// The digest context of a pool worker, made by the search thread so that the
// worker allocates nothing (a thread that allocates gets a malloc arena of its own).
thread_local EVP_MD_CTX* workerDigest = nullptr;

// One digest context per hashing thread, reused from file to file.
EVP_MD_CTX* ThreadDigest() {
  if (workerDigest) return workerDigest;
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  return ctx.get();
}

std::string FailText(const char* op, const std::string& path, const std::string& reason) {
  std::string text;
  text.reserve(std::strlen(op) + path.size() + reason.size() + 3);
  text += op;
  text += ' ';
  text += path;
  text += ": ";
  text += reason;
  return text;
}

bool SameDigest(const Sha1Digest& a, const Sha1Digest& b) { return std::memcmp(a.data(), b.data(), a.size()) == 0; }

// Reads the open file of knownSize bytes from its start to its end through buf
// and digests it. false with the error text when a read fails or `cancel` was
// raised (error empty then).
bool DigestOpenFile(int fd, const std::string& path, int64_t knownSize, unsigned char* buf, Sha1Digest& out,
                    std::string& error, const std::atomic<bool>* cancel) {
  EVP_MD_CTX* ctx = ThreadDigest();
  if (!ctx || EVP_DigestInit_ex(ctx, Sha1Method(), nullptr) != 1) {
    error = FailText("read", path, "digest unavailable");
    return false;
  }
  if (knownSize >= kSequentialHintBytes) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  int64_t total = 0;
  for (;;) {
    if (cancel && cancel->load(std::memory_order_relaxed)) {
      error.clear();
      return false;
    }
    ssize_t n = ::read(fd, buf, kReadBufferBytes);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      error = FailText("read", path, ErrorReason(errno));
      return false;
    }
    EVP_DigestUpdate(ctx, buf, static_cast<size_t>(n));
    total += n;
    // A short read of a regular file that ends where its size said is its end;
    // asking again would only return the end of file.
    if (static_cast<size_t>(n) < kReadBufferBytes && knownSize > 0 && total == knownSize) break;
  }
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  return true;
}

// Compares two files by path from their start; the error texts name the file
// that failed. Equal means both were read to their end and held the same bytes.
Comparison CompareFiles(const std::string& a, const std::string& b, unsigned char* buf, size_t bufSize,
                        std::string& errorA, std::string& errorB, const std::atomic<bool>& cancel) {
  int64_t sizeA = 0, sizeB = 0;
  int fdA = OpenForDigest(a, sizeA, errorA);
  if (fdA < 0) return Comparison::FirstFailed;
  int fdB = OpenForDigest(b, sizeB, errorB);
  if (fdB < 0) {
    ::close(fdA);
    return Comparison::SecondFailed;
  }
  if (sizeA >= kSequentialHintBytes) ::posix_fadvise(fdA, 0, 0, POSIX_FADV_SEQUENTIAL);
  if (sizeB >= kSequentialHintBytes) ::posix_fadvise(fdB, 0, 0, POSIX_FADV_SEQUENTIAL);
  Comparison out = CompareOpenFiles(fdA, fdB, buf, bufSize, &cancel);
  const int err = errno;
  if (out == Comparison::FirstFailed) errorA = FailText("read", a, ErrorReason(err));
  if (out == Comparison::SecondFailed) errorB = FailText("read", b, ErrorReason(err));
  ::close(fdA);
  ::close(fdB);
  return out;
}

}  // namespace

int OpenForDigest(const std::string& path, int64_t& size, std::string& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = FailText("open", path, ErrorReason(errno));
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    error = FailText("read", path, ErrorReason(errno));
  } else if (S_ISDIR(st.st_mode)) {
    error = FailText("read", path, ErrorReason(EISDIR));
  } else if (!S_ISREG(st.st_mode)) {
    error = FailText("read", path, "not a regular file");
  } else {
    size = st.st_size;
    return fd;
  }
  ::close(fd);
  return -1;
}

bool DigestPath(const std::string& path, unsigned char* buf, Sha1Digest& out, std::string& error,
                const std::atomic<bool>* cancel) {
  int64_t size = 0;
  int fd = OpenForDigest(path, size, error);
  if (fd < 0) return false;
  bool ok = DigestOpenFile(fd, path, size, buf, out, error, cancel);
  ::close(fd);
  return ok;
}

bool DigestFileEnds(int fd, const std::string& path, int64_t size, unsigned char* buf, Sha1Digest& out,
                    std::string& error) {
  EVP_MD_CTX* ctx = ThreadDigest();
  if (!ctx || EVP_DigestInit_ex(ctx, Sha1Method(), nullptr) != 1) {
    error = FailText("read", path, "digest unavailable");
    return false;
  }
  // The first block from the start, as a whole read would begin; then the
  // last block of the list's size, wherever the file ends now.
  const int64_t offsets[2] = {0, std::max<int64_t>(size - kEndBlockBytes, kEndBlockBytes)};
  for (int64_t start : offsets) {
    int64_t got = 0;
    while (got < kEndBlockBytes) {
      ssize_t n = start == 0 ? ::read(fd, buf + got, static_cast<size_t>(kEndBlockBytes - got))
                             : ::pread(fd, buf + got, static_cast<size_t>(kEndBlockBytes - got), start + got);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        error = FailText("read", path, ErrorReason(errno));
        return false;
      }
      got += n;
    }
    EVP_DigestUpdate(ctx, buf, static_cast<size_t>(got));
  }
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  return true;
}

int DefaultHashWorkers() {
  int n = 0;
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(n, 1, 8);
}

struct HashPool::Slot {
  std::atomic<uint8_t> state{kPending};
  FileOutcome outcome;
  Sha1Digest endsKey{};  // digest of the end blocks (ends mode)
};

struct HashPool::ListWork {
  int64_t size = 0;
  const std::vector<std::string>* paths = nullptr;
  bool endsMode = false;
  std::unique_ptr<Slot[]> slots;  // made when the list is first needed; dropped by Release
  size_t issued = 0;              // files handed out for their first read
  size_t endsRead = 0;            // ends mode: files whose end blocks are read
  std::vector<uint32_t> secondPass;  // ends mode: files read whole after the end blocks
  size_t secondIssued = 0;
  bool compare = false;  // ends mode: the second pass compares instead of digesting each file
};

struct HashPool::Task {
  size_t list = 0;
  Slot* slots = nullptr;
  size_t begin = 0, end = 0;  // first pass: files [begin, end); second pass: secondPass[begin, end)
  bool second = false;
};

HashPool::HashPool(std::vector<HashList> lists, HashOptions options) {
  lists_.resize(lists.size());
  firstFile_.resize(lists.size() + 1, 0);
  for (size_t i = 0; i < lists.size(); ++i) {
    ListWork& w = lists_[i];
    w.size = lists[i].size;
    w.paths = lists[i].paths;
    w.endsMode = options.endBlockFilter && w.size > kWholeReadBytes;
    w.compare = w.endsMode && options.compareCopies;
    firstFile_[i + 1] = firstFile_[i] + w.paths->size();
  }
  int workers = options.workers > 0 ? options.workers : DefaultHashWorkers();
  window_ = std::max<size_t>(1024, 256 * static_cast<size_t>(workers));
  // Buffers come from the search thread, so that the workers allocate nothing
  // (a thread that allocates gets an arena of its own).
  for (int i = 0; i < workers; ++i) {
    buffers_.emplace_back(new unsigned char[kReadBufferBytes]);
    digests_.push_back(EVP_MD_CTX_new());
  }
  try {
    for (int i = 0; i < workers; ++i) workers_.emplace_back(&HashPool::WorkerMain, this, static_cast<size_t>(i));
  } catch (const std::system_error&) {
    // With fewer threads than asked (none at all, even) the work still gets
    // done: Take runs what no worker takes.
  }
}

HashPool::~HashPool() {
  Shutdown();
  for (EVP_MD_CTX* ctx : digests_) EVP_MD_CTX_free(ctx);
}

void HashPool::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancel_.store(true);
  }
  workCv_.notify_all();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
}

HashPool::Slot* HashPool::SlotsOf(size_t list) {
  ListWork& w = lists_[list];
  if (!w.slots) w.slots.reset(new Slot[w.paths->size()]);
  return w.slots.get();
}

bool HashPool::PickTask(Task& task) {
  auto cost = [](int64_t bytes, int64_t& sum, size_t files) {
    sum += bytes;
    return sum >= kBatchBytes || files >= kBatchFiles;
  };
  if (!secondPassLists_.empty()) {
    size_t l = *secondPassLists_.begin();
    ListWork& w = lists_[l];
    task = Task{l, w.slots.get(), w.secondIssued, w.secondIssued, true};
    int64_t sum = 0;
    while (task.end < w.secondPass.size()) {
      ++task.end;
      // A comparison needs the whole second pass of its list.
      if (!w.compare && cost(w.size, sum, task.end - task.begin)) break;
    }
    w.secondIssued = task.end;
    if (w.secondIssued == w.secondPass.size()) secondPassLists_.erase(secondPassLists_.begin());
    return true;
  }
  while (issueList_ < lists_.size()) {
    ListWork& w = lists_[issueList_];
    size_t n = w.paths->size();
    if (w.issued == n) {
      ++issueList_;
      continue;
    }
    // Lists beyond the search thread's own stay within the window.
    if (issueList_ > consumerList_ && firstFile_[issueList_] + w.issued >= firstFile_[consumerList_ + 1] + window_)
      return false;
    task = Task{issueList_, SlotsOf(issueList_), w.issued, w.issued, false};
    int64_t each = w.endsMode ? 2 * kEndBlockBytes : w.size;
    int64_t sum = 0;
    while (task.end < n) {
      ++task.end;
      if (cost(each, sum, task.end - task.begin)) break;
    }
    w.issued = task.end;
    return true;
  }
  return false;
}

void HashPool::RunTask(const Task& task, unsigned char* buf) {
  ListWork& w = lists_[task.list];
  if (task.second && w.compare) {
    ConfirmCopies(task.list, task.slots, buf);
    return;
  }
  bool endsOnly = w.endsMode && !task.second;
  std::string error;
  for (size_t k = task.begin; k < task.end; ++k) {
    if (cancel_.load(std::memory_order_relaxed)) return;
    size_t file = task.second ? w.secondPass[k] : k;
    Slot& slot = task.slots[file];
    const std::string& path = (*w.paths)[file];
    Sha1Digest digest{};
    error.clear();
    bool ok = false;
    if (endsOnly) {
      int64_t size = 0;
      int fd = OpenForDigest(path, size, error);
      if (fd >= 0) {
        ok = DigestFileEnds(fd, path, w.size, buf, digest, error);
        ::close(fd);
      }
    } else {
      ok = DigestPath(path, buf, digest, error, &cancel_);
      if (!ok && error.empty()) return;  // given up on shutdown
    }
    if (ok) {
      slot.outcome.kind = FileOutcome::Kind::Digest;
      if (endsOnly) slot.endsKey = digest;
      else slot.outcome.digest = digest;
    } else {
      slot.outcome.kind = FileOutcome::Kind::Error;
      slot.outcome.error = std::move(error);
      error = std::string();
    }
    // The search thread may take a final outcome at once; the slot is not
    // touched after that store.
    slot.state.store(endsOnly ? kEndsRead : kFinal, std::memory_order_release);
  }
}

// The second pass of a list in ends mode: its files are sorted into classes of
// equal bytes by comparing each with the first file (the representative) of
// every class so far. Every file ends up read to its end at least once, or as
// an error, as a digest of it would have: a member of a class by its successful
// comparison, a representative by that too or by its digest. With one class
// its members share a key; with more, each class's key is its
// representative's SHA-1, so classes whose digests collide still match.
// false when given up on shutdown (nothing made final then).
bool HashPool::ConfirmCopies(size_t list, Slot* slots, unsigned char* buf) {
  ListWork& w = lists_[list];
  auto fail = [&](uint32_t file, std::string&& text) {
    slots[file].outcome.kind = FileOutcome::Kind::Error;
    slots[file].outcome.error = std::move(text);
  };
  struct Class {
    std::vector<uint32_t> members;  // the first is the representative
    bool repReadWhole = false;
  };
  std::vector<Class> classes;
  std::string errorA, errorB;
  for (uint32_t file : w.secondPass) {
    bool settled = false;
    for (size_t c = 0; c < classes.size() && !settled;) {
      Class& cl = classes[c];
      errorA.clear();
      errorB.clear();
      switch (CompareFiles((*w.paths)[cl.members.front()], (*w.paths)[file], buf, kReadBufferBytes, errorA, errorB,
                           cancel_)) {
        case Comparison::Equal:
          cl.members.push_back(file);
          cl.repReadWhole = true;
          settled = true;
          break;
        case Comparison::Differ:
          ++c;
          break;
        case Comparison::FirstFailed:
          // The representative fails now: the next member, already found equal
          // to it and read whole, stands for the class.
          fail(cl.members.front(), std::move(errorA));
          cl.members.erase(cl.members.begin());
          if (cl.members.empty()) classes.erase(classes.begin() + static_cast<std::ptrdiff_t>(c));
          break;
        case Comparison::SecondFailed:
          fail(file, std::move(errorB));
          settled = true;
          break;
        case Comparison::Cancelled:
          return false;
      }
    }
    if (!settled) classes.push_back(Class{{file}, false});
  }
  for (size_t c = 0; c < classes.size();) {
    Class& cl = classes[c];
    Sha1Digest key = slots[cl.members.front()].endsKey;
    if (classes.size() > 1 || !cl.repReadWhole) {
      // A digest of the representative: the class's key, and its whole read.
      std::string error;
      if (!DigestPath((*w.paths)[cl.members.front()], buf, key, error, &cancel_)) {
        if (error.empty()) return false;  // given up on shutdown
        fail(cl.members.front(), std::move(error));
        cl.members.erase(cl.members.begin());
        cl.repReadWhole = true;  // the next member was read whole when it matched
        if (cl.members.empty()) classes.erase(classes.begin() + static_cast<std::ptrdiff_t>(c));
        continue;
      }
    }
    for (uint32_t m : cl.members) {
      slots[m].outcome.kind = FileOutcome::Kind::Digest;
      slots[m].outcome.digest = key;
    }
    ++c;
  }
  // Last: once every file of the list is final the search thread may drop the slots.
  for (uint32_t file : w.secondPass) slots[file].state.store(kFinal, std::memory_order_release);
  return true;
}

// Called with mutex_ held; may let go of it for a while.
void HashPool::Complete(const Task& task, std::unique_lock<std::mutex>& lock) {
  if (cancel_.load()) return;
  ListWork& w = lists_[task.list];
  if (w.endsMode && !task.second) {
    w.endsRead += task.end - task.begin;
    if (w.endsRead == w.paths->size()) {
      lock.unlock();
      SettleEnds(task.list, lock);
      lock.lock();
    }
  }
  if (consumerWaiting_) consumerCv_.notify_one();
}

// Every file of the list has its end blocks read: files whose end blocks are
// unlike every other file's are settled as unique, the rest are read whole.
void HashPool::SettleEnds(size_t list, std::unique_lock<std::mutex>& lock) {
  ListWork& w = lists_[list];
  Slot* slots = w.slots.get();
  size_t n = w.paths->size();
  std::vector<uint32_t> read;
  read.reserve(n);
  for (size_t i = 0; i < n; ++i)
    if (slots[i].outcome.kind == FileOutcome::Kind::Digest) read.push_back(static_cast<uint32_t>(i));
  std::sort(read.begin(), read.end(), [&](uint32_t a, uint32_t b) {
    int c = std::memcmp(slots[a].endsKey.data(), slots[b].endsKey.data(), sizeof(Sha1Digest));
    return c != 0 ? c < 0 : a < b;
  });
  std::vector<uint8_t> again(n, 0);
  for (size_t i = 0; i < read.size();) {
    size_t j = i + 1;
    while (j < read.size() && SameDigest(slots[read[i]].endsKey, slots[read[j]].endsKey)) ++j;
    if (j - i >= 2)
      for (size_t k = i; k < j; ++k) again[read[k]] = 1;
    i = j;
  }
  std::vector<uint32_t> second;
  for (size_t i = 0; i < n; ++i) {
    if (!again[i]) continue;
    second.push_back(static_cast<uint32_t>(i));
  }
  for (size_t i = 0; i < n; ++i)
    if (!again[i] && slots[i].outcome.kind == FileOutcome::Kind::Digest) slots[i].outcome.kind = FileOutcome::Kind::Unique;
  if (!second.empty()) {
    lock.lock();
    w.secondPass = std::move(second);
    w.secondIssued = 0;
    secondPassLists_.insert(list);
    if (idleWorkers_ > 0) workCv_.notify_all();
    lock.unlock();
  }
  // Last: once every file of the list is final the search thread may drop the slots.
  for (size_t i = 0; i < n; ++i)
    if (!again[i]) slots[i].state.store(kFinal, std::memory_order_release);
}

void HashPool::WorkerMain(size_t worker) {
  unsigned char* buf = buffers_[worker].get();
  workerDigest = digests_[worker];
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    Task task;
    for (;;) {
      if (cancel_.load()) return;
      if (PickTask(task)) break;
      ++idleWorkers_;
      workCv_.wait(lock);
      --idleWorkers_;
    }
    lock.unlock();
    RunTask(task, buf);
    lock.lock();
    Complete(task, lock);
  }
}

FileOutcome& HashPool::Take(size_t list, size_t index) {
  if (list != takenList_ || !takenSlots_) {
    std::lock_guard<std::mutex> lock(mutex_);
    consumerList_ = list;
    takenList_ = list;
    takenSlots_ = SlotsOf(list);
    if (idleWorkers_ > 0) workCv_.notify_all();
  }
  Slot& slot = takenSlots_[index];
  if (slot.state.load(std::memory_order_acquire) != kFinal) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (slot.state.load(std::memory_order_acquire) != kFinal) {
      if (workers_.empty()) {
        // No thread could be started: the search thread does the reading.
        Task task;
        if (!PickTask(task)) break;
        lock.unlock();
        RunTask(task, buffers_[0].get());
        lock.lock();
        Complete(task, lock);
        continue;
      }
      consumerWaiting_ = true;
      consumerCv_.wait(lock);
      consumerWaiting_ = false;
    }
  }
  return slot.outcome;
}

void HashPool::Release(size_t list) {
  std::lock_guard<std::mutex> lock(mutex_);
  ListWork& w = lists_[list];
  w.slots.reset();
  std::vector<uint32_t>().swap(w.secondPass);
  if (takenList_ == list) takenSlots_ = nullptr;
}

}  // namespace quorrin
