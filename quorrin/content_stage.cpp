#include "quorrin/content_stage.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "quorrin/results.h"
#include "quorrin/state.h"

namespace quorrin {

namespace {

std::function<void(const StatusPublication&)> publicationObserver;
std::atomic<bool> hasPublicationObserver{false};

struct DigestHash {
  size_t operator()(const Sha1Digest& d) const noexcept {
    size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

}  // namespace

void SetPublicationObserver(std::function<void(const StatusPublication&)> observer) {
  hasPublicationObserver.store(static_cast<bool>(observer));
  publicationObserver = std::move(observer);
}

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
  std::unique_ptr<unsigned char[]> buf(new unsigned char[kReadBufferBytes]);
  Sha1Digest digest{};
  if (!DigestPath(path, buf.get(), digest, out.error, nullptr)) return out;
  static const char* hex = "0123456789abcdef";
  out.digest.resize(digest.size() * 2);
  for (size_t i = 0; i < digest.size(); ++i) {
    out.digest[2 * i] = hex[digest[i] >> 4];
    out.digest[2 * i + 1] = hex[digest[i] & 0xF];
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

std::unique_lock<std::mutex> StageBinary(SizeMap duplicateSizeData, int64_t count, const HashOptions& options) {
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

  // Only lists of two or more paths are read; the others are passed over
  // without a look into the stop mailbox.
  std::vector<HashList> lists;
  std::vector<std::vector<std::string>*> listPaths;
  std::vector<int64_t> listSizes;
  for (auto& [size, paths] : duplicateSizeData) {
    if (paths.size() < 2) continue;
    lists.push_back(HashList{size, &paths});
    listPaths.push_back(&paths);
    listSizes.push_back(size);
  }
  if (lists.empty()) return EndStep();
  HashPool pool(std::move(lists), options);

  // A digest met before in the list: where it was first met, and its group
  // (made at the second meeting) once there is one.
  struct Seen {
    size_t first;
    size_t group;
  };
  constexpr size_t kNoGroup = static_cast<size_t>(-1);
  const bool observed = hasPublicationObserver.load();
  int64_t fileCount = 0;
  int64_t duplicateCount = 0;
  float percentage = 0;
  for (size_t l = 0; l < listPaths.size(); ++l) {
    std::vector<std::string>& paths = *listPaths[l];
    const int64_t size = listSizes[l];
    std::unordered_map<Sha1Digest, Seen, DigestHash> currentDuplicates;
    currentDuplicates.reserve(paths.size());
    std::vector<std::vector<std::string>> groups;
    for (size_t i = 0; i < paths.size(); ++i) {
      if (TakeStop()) {
        PrintLine("Stop request received.");
        pool.Shutdown();
        return EndStep();
      }
      if (i != 0) ++fileCount;
      FileOutcome& outcome = pool.Take(l, i);
      if (outcome.kind == FileOutcome::Kind::Error) {
        // Under both locks, so that a reader holding either sees a still map.
        std::lock_guard<std::mutex> record(e.recordLock);
        std::lock_guard<std::mutex> status(e.statusLock);
        (*e.duplicateBinaryData.ErrorFiles)[paths[i]] = std::move(outcome.error);
        continue;
      }
      // A file with unique end blocks matches nothing, as its digest would not.
      size_t group = kNoGroup;
      if (outcome.kind == FileOutcome::Kind::Digest) {
        auto [it, fresh] = currentDuplicates.try_emplace(outcome.digest, Seen{i, kNoGroup});
        if (!fresh) {
          if (it->second.group == kNoGroup) {
            it->second.group = groups.size();
            groups.emplace_back().push_back(std::move(paths[it->second.first]));
          }
          group = it->second.group;
        }
      }
      const bool matched = group != kNoGroup;
      if (matched) {
        percentage = static_cast<float>(fileCount) / static_cast<float>(count) * 100.0f;
        ++duplicateCount;
      }
      StatusPublication published;
      {
        std::lock_guard<std::mutex> lock(e.statusLock);
        SearchStatus& s = e.searchStatus;
        if (matched) s.DuplicateSize += static_cast<double>(size) / 1000000.0;
        s.Count = duplicateCount;
        s.Location = paths[i];
        s.Percentage = percentage;
        if (observed) published = StatusPublication{s.Count, s.Location, s.Percentage, s.DuplicateSize};
      }
      if (observed) publicationObserver(published);
      if (matched) groups[group].push_back(std::move(paths[i]));
    }
    pool.Release(l);
    std::lock_guard<std::mutex> record(e.recordLock);
    for (std::vector<std::string>& same : groups) e.duplicateBinaryData.Files->push_back(quorrin::Files{std::move(same), size});
  }
  pool.Shutdown();
  return EndStep();
}

}  // namespace quorrin
