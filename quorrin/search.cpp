#include "quorrin/search.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include "quorrin/content_stage.h"
#include "quorrin/json.h"
#include "quorrin/report.h"
#include "quorrin/results.h"
#include "quorrin/state.h"

namespace quorrin {

namespace {

// A result file being written under a unique name beside its final name; it
// replaces the final name in one rename, so a reader (also one still streaming
// the earlier file) never sees a half-written result.
struct PendingFile {
  std::string tempPath;
  std::string finalPath;
  int fd = -1;

  ~PendingFile() { Discard(); }

  bool Create(std::string_view name) {
    finalPath = ResultPath(name);
    std::string pattern = finalPath + ".XXXXXX";
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return false;
    tempPath = std::move(pattern);
    return true;
  }

  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Closes the file and puts it in place; false (and the file gone) on failure.
  bool Commit() {
    bool ok = true;
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    fd = -1;
    if (ok && ::rename(tempPath.c_str(), finalPath.c_str()) != 0) ok = false;
    if (ok) tempPath.clear();
    return ok;
  }

  void Discard() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (!tempPath.empty()) ::unlink(tempPath.c_str());
    tempPath.clear();
  }
};

// Steps after the content stage, with resultLock held by the caller.
void WriteResults() {
  EngineState& e = Engine();
  std::string json;
  std::vector<quorrin::Files> groups;
  {
    std::lock_guard<std::mutex> record(e.recordLock);
    std::vector<quorrin::Files>& live = *e.duplicateBinaryData.Files;
    SortBySize(live);
    json = ToJson(e.duplicateBinaryData);
    json += '\n';
    // The report is written from this copy, so recordLock is not held across
    // the file writes.
    groups = live;
  }

  PendingFile jsonFile;
  if (!jsonFile.Create(kResultJsonName)) {
    PrintLine("Create file failed.");
    return;
  }
  if (!jsonFile.WriteAll(json)) {
    PrintLine("encoding failed.");
    return;
  }
  if (!jsonFile.Commit()) {
    PrintLine("Create file failed.");
    return;
  }

  PendingFile htmlFile;
  std::FILE* w = nullptr;
  if (htmlFile.Create(kResultHtmlName)) w = ::fdopen(htmlFile.fd, "w");
  if (!w) {
    PrintLine("Create file failed.");
    return;
  }
  htmlFile.fd = -1;  // now owned by w
  std::setvbuf(w, nullptr, _IOFBF, 64 * 1024);
  makeHtml(w, groups);
  bool written = std::ferror(w) == 0;
  if (std::fclose(w) != 0) written = false;
  // A report that could not be written whole is not put in place; the earlier
  // one stays, as after a failed create. The writer reports nothing.
  if (written && !htmlFile.Commit()) PrintLine("Create file failed.");

  std::lock_guard<std::mutex> record(e.recordLock);
  std::lock_guard<std::mutex> status(e.statusLock);
  std::vector<quorrin::Files> empty;
  empty.reserve(256);
  e.duplicateBinaryData.Files = std::move(empty);
  e.duplicateBinaryData.DeletedFiles = DeletedMap{};
  KeepStoredGroups(std::move(groups));
}

}  // namespace

void Search(const std::vector<std::string>& locations, const ExtensionSet& ext, bool include, double min,
            double max, const HashOptions& hashing) {
  ClearStop();
  Reset();
  SizeStageResult sizes = StageSize(locations, ext, include, min, max);
  std::unique_lock<std::mutex> resultHeld =
      StageBinary(std::move(sizes.duplicateSizeData), sizes.duplicateFileCount, hashing);
  WriteResults();
}

StartResult StartSearch(SearchRequest request) {
  EngineState& e = Engine();
  bool idle = false;
  if (!e.running.compare_exchange_strong(idle, true)) return StartResult::Busy;
  try {
    std::thread([request = std::move(request)] {
      Search(request.locations, request.ext, request.include, request.min, request.max);
      Engine().running.store(false);
    }).detach();
  } catch (const std::system_error&) {
    e.running.store(false);
    return StartResult::Failed;
  }
  return StartResult::Started;
}

}  // namespace quorrin
