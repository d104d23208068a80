#include "quorrin/results.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "quorrin/json.h"
#include "quorrin/state.h"

namespace quorrin {

namespace {

// Guarded by Engine().recordLock.
std::optional<std::vector<quorrin::Files>> storedGroups;

}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  if (this != &o) {
    Close();
    fd = o.fd;
    o.fd = -1;
  }
  return *this;
}

void FileHandle::Close() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void SortBySize(std::vector<quorrin::Files>& groups) { std::sort(groups.begin(), groups.end(), BySize{}); }

FileHandle OpenResultFile(std::string_view name) {
  std::string path = ResultPath(name);
  std::lock_guard<std::mutex> hold(Engine().resultLock);
  return FileHandle(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

FileHandle Data() { return OpenResultFile(kResultJsonName); }

void KeepStoredGroups(std::vector<quorrin::Files> groups) { storedGroups = std::move(groups); }

void DropStoredGroups() { storedGroups.reset(); }

std::string SortData() {
  EngineState& e = Engine();
  std::string text;
  {
    // recordLock alone keeps the whole record still: ErrorFiles changes under
    // recordLock and statusLock together.
    std::lock_guard<std::mutex> record(e.recordLock);
    FilesInfo& r = e.duplicateBinaryData;
    if (storedGroups) {
      // Lend the stored groups to the record for the encoding; nobody else can
      // see the record while recordLock is held.
      std::optional<std::vector<quorrin::Files>> live = std::move(r.Files);
      r.Files = std::move(storedGroups);
      text = ToJson(r);
      storedGroups = std::move(r.Files);
      r.Files = std::move(live);
    } else {
      if (r.Files) SortBySize(*r.Files);
      text = ToJson(r);
    }
    std::lock_guard<std::mutex> status(e.statusLock);
    e.searchStatus.Sorted = true;
  }
  PrintLine(text);
  return text;
}

std::string ErrorsJson() {
  EngineState& e = Engine();
  std::lock_guard<std::mutex> lock(e.statusLock);
  return ToJson(e.duplicateBinaryData.ErrorFiles);
}

}  // namespace quorrin
