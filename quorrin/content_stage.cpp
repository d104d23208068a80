#include "quorrin/content_stage.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "quorrin/results.h"
#include "quorrin/state.h"

namespace quorrin {

namespace {

// Larger than the 8192 bytes the digest needs at a time, for fewer system calls;
// the digest is the same.
constexpr size_t kReadBlock = 64 * 1024;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// One digest context per hashing thread, reused from file to file.
EVP_MD_CTX* ThreadDigest() {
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

struct CloseOnExit {
  int fd;
  ~CloseOnExit() { ::close(fd); }
};

}  // namespace

std::string ErrorReason(int err) {
  char buf[256];
  // GNU strerror_r: returns the text, in buf or static.
  std::string text = ::strerror_r(err, buf, sizeof buf);
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

Sha1Result sha1key(const std::string& path) {
  Sha1Result out;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    out.error = FailText("open", path, ErrorReason(errno));
    return out;
  }
  CloseOnExit closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    out.error = FailText("read", path, ErrorReason(errno));
    return out;
  }
  if (S_ISDIR(st.st_mode)) {
    out.error = FailText("read", path, ErrorReason(EISDIR));
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.error = FailText("read", path, "not a regular file");
    return out;
  }
  EVP_MD_CTX* ctx = ThreadDigest();
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) != 1) {
    out.error = FailText("read", path, "digest unavailable");
    return out;
  }
  std::array<unsigned char, kReadBlock> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = FailText("read", path, ErrorReason(errno));
      return out;
    }
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  static const char* hex = "0123456789abcdef";
  out.digest.resize(static_cast<size_t>(len) * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.digest[2 * i] = hex[md[i] >> 4];
    out.digest[2 * i + 1] = hex[md[i] & 0xF];
  }
  return out;
}

namespace {

// Stage 3 is published only once the run holds resultLock, so a reader that
// acts on it always gets this run's result files.
std::unique_lock<std::mutex> EndStep() {
  EngineState& e = Engine();
  std::unique_lock<std::mutex> result(e.resultLock);
  {
    std::lock_guard<std::mutex> lock(e.statusLock);
    e.searchStatus.Stage = 3;
    e.searchStatus.End = std::chrono::system_clock::now();
  }
  ClearStop();
  return result;
}

}  // namespace

std::unique_lock<std::mutex> StageBinary(SizeMap duplicateSizeData, int64_t count) {
  EngineState& e = Engine();
  PrintLine("Potential Duplicates " + std::to_string(count));
  {
    std::lock_guard<std::mutex> lock(e.statusLock);
    e.searchStatus.Stage = 2;
  }
  {
    std::lock_guard<std::mutex> record(e.recordLock);
    std::lock_guard<std::mutex> status(e.statusLock);
    std::vector<quorrin::Files> groups;
    groups.reserve(256);
    e.duplicateBinaryData.Files = std::move(groups);
    e.duplicateBinaryData.ErrorFiles = ErrorMap{};
    e.duplicateBinaryData.DeletedFiles = DeletedMap{};
    DropStoredGroups();
  }

  int64_t fileCount = 0;
  int64_t duplicateCount = 0;
  float percentage = 0;
  for (auto& [size, paths] : duplicateSizeData) {
    if (paths.size() < 2) continue;
    // Digest -> paths with that digest, in list order.
    std::map<std::string, std::vector<std::string>> currentDuplicates;
    for (size_t i = 0; i < paths.size(); ++i) {
      if (TakeStop()) {
        PrintLine("Stop request received.");
        return EndStep();
      }
      if (i != 0) ++fileCount;
      std::string& path = paths[i];
      Sha1Result hash = sha1key(path);
      if (!hash.error.empty()) {
        // Under both locks, so that a reader holding either sees a still map.
        std::lock_guard<std::mutex> record(e.recordLock);
        std::lock_guard<std::mutex> status(e.statusLock);
        (*e.duplicateBinaryData.ErrorFiles)[path] = std::move(hash.error);
        continue;
      }
      auto [it, fresh] = currentDuplicates.try_emplace(std::move(hash.digest));
      if (!fresh) {
        percentage = static_cast<float>(fileCount) / static_cast<float>(count) * 100.0f;
        ++duplicateCount;
      }
      {
        std::lock_guard<std::mutex> lock(e.statusLock);
        if (!fresh) e.searchStatus.DuplicateSize += static_cast<double>(size) / 1000000.0;
        e.searchStatus.Count = duplicateCount;
        e.searchStatus.Location = path;
        e.searchStatus.Percentage = percentage;
      }
      it->second.push_back(std::move(path));
    }
    std::lock_guard<std::mutex> record(e.recordLock);
    for (auto& [digest, same] : currentDuplicates) {
      if (same.size() < 2) continue;
      e.duplicateBinaryData.Files->push_back(quorrin::Files{std::move(same), size});
    }
  }
  return EndStep();
}

}  // namespace quorrin
