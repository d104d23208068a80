// Helpers for the search tests: running as root without the file-permission
// override, sparse files, waiting for a run, reading result files.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "quorrin/state.h"

namespace qtest {

// Points the engine at a temporary directory of the test's own for a while.
class OwnTempDir {
 public:
  explicit OwnTempDir(std::string dir) : saved_(quorrin::Engine().tempDir) { quorrin::Engine().tempDir = std::move(dir); }
  ~OwnTempDir() { quorrin::Engine().tempDir = saved_; }
  OwnTempDir(const OwnTempDir&) = delete;
  OwnTempDir& operator=(const OwnTempDir&) = delete;

 private:
  std::string saved_;
};

// Tests run as root, whom file modes do not stop. While alive, the calling
// thread (and threads it starts) has no CAP_DAC_OVERRIDE / CAP_DAC_READ_SEARCH,
// so chmod 000 makes a file unreadable and a folder unlistable.
class WithoutPermissionOverride {
 public:
  WithoutPermissionOverride() {
    hdr_.version = _LINUX_CAPABILITY_VERSION_3;
    hdr_.pid = 0;
    if (::syscall(SYS_capget, &hdr_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    const unsigned bits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    lowered[0].effective &= ~bits;
    active_ = ::syscall(SYS_capset, &hdr_, lowered) == 0;
  }
  ~WithoutPermissionOverride() {
    if (active_) ::syscall(SYS_capset, &hdr_, saved_);
  }
  WithoutPermissionOverride(const WithoutPermissionOverride&) = delete;
  WithoutPermissionOverride& operator=(const WithoutPermissionOverride&) = delete;

 private:
  __user_cap_header_struct hdr_{};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

// A file of `size` bytes that takes no disk space.
inline void SparseFile(const std::string& path, long long size) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  FILE* f = std::fopen(path.c_str(), "w");
  if (f) {
    if (::ftruncate(fileno(f), size) != 0) {}
    std::fclose(f);
  }
}

// Waits until no search run is under way (a run started over HTTP included).
inline void WaitForRunEnd() {
  while (quorrin::Engine().running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Waits until the status shows the given stage.
inline void WaitForStage(int64_t stage) {
  while (quorrin::Status().Stage != stage) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// Waits until the run over these locations (not an earlier state) shows the stage.
inline void WaitForRunStage(const std::vector<std::string>& locations, int64_t stage) {
  for (;;) {
    quorrin::SearchStatus s = quorrin::Status();
    if (s.Stage == stage && s.Input == locations) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace qtest
