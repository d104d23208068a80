// The read-ahead of the content stage: a few worker threads open, read and
// digest the files of the size lists ahead of the search thread, which takes
// the outcomes one file at a time in list order and alone touches the status
// record and the result. What the search thread publishes is therefore the same
// whatever the number of workers.
//
// Equal files are known equal without digesting each: two files with the same
// bytes have the same SHA-1, so in a list of large files the ones whose end
// blocks matched are compared with each other (much cheaper than SHA-1) and
// only one file of each class of equal bytes is digested; when the list has a
// single such class, none is. The groups are those that digests of every file
// would give, a SHA-1 collision included.
//
// Work is handed out in list order, a batch of consecutive files at a time (tiny
// files would otherwise pay one hand-off each); whole reads of files whose end
// blocks matched come first. Beyond the list the search thread is on, at most a
// window of files is handed out. Memory stays bounded: one read buffer per
// worker, one small slot per file of the lists under way, never a whole file.
//
// Ownership: the pool reads the lists' paths; the search thread may move a path
// out of its list once it has taken that file's outcome (no worker looks at it
// again). All pool state is guarded by the pool's own mutex, which is never held
// while a file is read and never taken together with an engine lock.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace quorrin {

using Sha1Digest = std::array<unsigned char, 20>;

// The first and the last block of every file of a list of large files are read
// first; a file whose two end blocks are unlike those of every other file of
// its list cannot equal any of them and is not read further.
inline constexpr int64_t kEndBlockBytes = 4096;
// Lists of files no larger than this are read whole in one pass: the end-block
// filter would save too little to pay for a second opening of the copies.
inline constexpr int64_t kWholeReadBytes = 16 * 1024;
static_assert(kWholeReadBytes >= 2 * kEndBlockBytes, "end blocks must not overlap");
// Each worker's read buffer: larger reads, fewer system calls, still in cache.
inline constexpr size_t kReadBufferBytes = 128 * 1024;

struct HashOptions {
  int workers = 0;             // hashing threads; 0: one per core
  bool endBlockFilter = true;  // false: every file is read whole, no end blocks first
  // Large files whose end blocks matched are sorted into classes of equal
  // bytes, and only one file per class is digested (none when there is one
  // class). false: each of them is digested.
  bool compareCopies = true;
};

// One size list handed to the pool; every path names a file of `size` bytes.
struct HashList {
  int64_t size = 0;
  const std::vector<std::string>* paths = nullptr;
};

// What the read-ahead found out about one file.
struct FileOutcome {
  enum class Kind : uint8_t { Digest, Unique, Error };
  Kind kind = Kind::Error;
  // Digest: a key that two files of one list share exactly when their SHA-1
  // digests are equal. It is the file's SHA-1, except in a list whose files
  // read in full all have the same bytes: there it is a key of those bytes.
  Sha1Digest digest{};
  std::string error;    // Error: "open PATH: REASON" or "read PATH: REASON"
  // Unique: its end blocks match no other file's of the list, so the whole
  // file matches none either; it was not read further.
};

// Opens path for a digest: a file that cannot be opened, or is no regular file,
// gives -1 and the error text (the same texts as sha1key). Never blocks on a FIFO.
int OpenForDigest(const std::string& path, int64_t& size, std::string& error);

// Opens path (as OpenForDigest), reads it whole through buf (kReadBufferBytes)
// and digests it; the file is closed on every way out. false with the error
// text when it cannot be opened or read, or when `cancel` was raised (error empty then).
bool DigestPath(const std::string& path, unsigned char* buf, Sha1Digest& out, std::string& error,
                const std::atomic<bool>* cancel);

// Digests the first and the last kEndBlockBytes of a file of `size` bytes, for
// the end-block filter; buf holds kEndBlockBytes. Does not close fd.
bool DigestFileEnds(int fd, const std::string& path, int64_t size, unsigned char* buf, Sha1Digest& out,
                    std::string& error);

// The number of hashing threads for HashOptions::workers == 0: the cores this
// process may run on, at most 8.
int DefaultHashWorkers();

class HashPool {
 public:
  // Starts the workers. The lists must outlive the pool.
  HashPool(std::vector<HashList> lists, HashOptions options);
  // Shuts down (see Shutdown).
  ~HashPool();
  HashPool(const HashPool&) = delete;
  HashPool& operator=(const HashPool&) = delete;

  // The outcome of file `index` of list `list`, waiting for it. The search
  // thread asks for the lists in order and the files of a list in order; the
  // reference stays valid until Release(list).
  FileOutcome& Take(size_t list, size_t index);
  // The search thread is done with the list: its outcomes are dropped.
  void Release(size_t list);
  // Raises the cancel flag and joins the workers: reads under way are given up
  // at their next block and their files closed. When it returns no worker runs
  // and no file of the pool is open. Idempotent.
  void Shutdown();

  size_t WorkerCount() const { return workers_.size(); }

 private:
  struct Slot;
  struct ListWork;
  struct Task;

  void WorkerMain(size_t worker);
  bool PickTask(Task& task);
  void RunTask(const Task& task, unsigned char* buf);
  void Complete(const Task& task, std::unique_lock<std::mutex>& lock);
  void SettleEnds(size_t list, std::unique_lock<std::mutex>& lock);
  bool ConfirmCopies(size_t list, Slot* slots, unsigned char* buf);
  Slot* SlotsOf(size_t list);

  std::vector<ListWork> lists_;
  std::vector<size_t> firstFile_;  // number of files in the lists before each list

  std::mutex mutex_;
  std::condition_variable workCv_;      // workers wait here for a task
  std::condition_variable consumerCv_;  // the search thread waits here for an outcome
  bool consumerWaiting_ = false;
  size_t idleWorkers_ = 0;
  size_t consumerList_ = 0;           // the list the search thread is on
  size_t issueList_ = 0;              // the next list whose first pass is handed out
  size_t window_ = 0;                 // files handed out beyond the search thread's list, at most
  std::set<size_t> secondPassLists_;  // lists with whole reads still to hand out
  std::atomic<bool> cancel_{false};

  // The search thread's own: the list it takes from and that list's slots.
  size_t takenList_ = 0;
  Slot* takenSlots_ = nullptr;

  std::vector<std::unique_ptr<unsigned char[]>> buffers_;
  std::vector<evp_md_ctx_st*> digests_;  // one per worker (null: made on first use)
  std::vector<std::thread> workers_;
};

}  // namespace quorrin
