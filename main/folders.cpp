#include "main/folders.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

extern char** environ;

namespace qmain {

namespace {

// The target's path relative to the base, worked out on clean paths; none when the
// two cannot be related (different volumes, one rooted and the other not, or a base
// that climbs above the common part).
std::optional<std::string> RelativeClean(const std::string& base, const std::string& targ, PathRules rules) {
  if (base == targ) return std::string(".");
  const char sep = quorrin::PathSeparator(rules);
  size_t baseVol = quorrin::VolumeNameLength(base, rules);
  size_t targVol = quorrin::VolumeNameLength(targ, rules);
  std::string_view b = std::string_view(base).substr(baseVol);
  std::string_view t = std::string_view(targ).substr(targVol);
  const std::string root(1, sep);
  if (b == ".") b = "";
  else if (b.empty() && baseVol > 2) b = root;  // a share root is rooted
  if (t == ".") t = "";
  else if (t.empty() && targVol > 2) t = root;
  bool baseRooted = !b.empty() && b[0] == sep;
  bool targRooted = !t.empty() && t[0] == sep;
  if (baseRooted != targRooted || base.compare(0, baseVol, targ, 0, targVol) != 0) return std::nullopt;

  // Move [b0, bi) and [t0, ti) to the first elements that differ.
  size_t bl = b.size(), tl = t.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && b[bi] != sep) ++bi;
    while (ti < tl && t[ti] != sep) ++ti;
    if (t.substr(t0, ti - t0) != b.substr(b0, bi - b0)) break;
    if (bi >= bl && ti >= tl) break;  // both used up: same elements
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  if (b.substr(b0, bi - b0) == "..") return std::nullopt;
  if (b0 != bl) {
    // Elements of the base are left: go up past each before going down.
    std::string rel = "..";
    for (size_t i = b0; i < bl; ++i)
      if (b[i] == sep) rel += std::string(1, sep) + "..";
    if (t0 != tl) {
      rel += sep;
      rel.append(t.substr(t0));
    }
    return rel;
  }
  return std::string(t.substr(t0));
}

}  // namespace

PathRules HostRules() { return PathRules::Posix; }

FolderKey MakeFolderKey(std::string_view path, PathRules rules) {
  FolderKey k;
  k.lower = quorrin::LowerUnicode(path);
  k.clean = CleanPath(k.lower, rules);
  return k;
}

bool contains(const FolderKey& k1, const FolderKey& k2, PathRules rules) {
  const bool firstIsBase = k1.lower.size() <= k2.lower.size();
  const FolderKey& base = firstIsBase ? k1 : k2;
  const FolderKey& targ = firstIsBase ? k2 : k1;
  std::optional<std::string> rel = RelativeClean(base.clean, targ.clean, rules);
  return rel && rel->compare(0, 2, "..") != 0;
}

bool contains(std::string_view s1, std::string_view s2, PathRules rules) {
  return contains(MakeFolderKey(s1, rules), MakeFolderKey(s2, rules), rules);
}

PickerResult RunFolderPicker() {
  // A folder path is far shorter; more output than this is not a picker's answer.
  constexpr size_t kMaxOutput = 1u << 20;
  PickerResult result;
  auto fail = [&result](const char* what, int err) {
    result.error = std::string(what) + ": " + std::system_category().message(err);
    result.output.clear();
    return result;
  };

  // Standard input is a pipe with no writer and standard error a pipe drained and
  // dropped: both behave the same wherever /dev/null is not what it should be.
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return fail("pipe", errno);
  ::close(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in[0]);
    return fail("pipe", e);
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in[0]);
    ::close(out[0]);
    ::close(out[1]);
    return fail("pipe", e);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
  // Sockets of the service must not live on in the picker.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  // The service ignores SIGPIPE; the picker gets the usual dispositions and mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  char name[] = "SelectFolder.exe";
  char* argv[] = {name, nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, name, &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return fail(name, rc);
  }

  // Read both pipes until the picker closes them.
  std::string readError;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  char buf[4096];
  while (open > 0 && readError.empty()) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      readError = "poll: " + std::system_category().message(errno);
      break;
    }
    for (pollfd& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        readError = "read: " + std::system_category().message(errno);
        break;
      }
      if (n == 0) {
        ::close(p.fd);
        p.fd = -1;
        --open;
        continue;
      }
      if (p.fd != out[0]) continue;  // standard error: dropped
      result.output.append(buf, static_cast<size_t>(n));
      if (result.output.size() > kMaxOutput) {
        readError = "picker output too long";
        break;
      }
    }
  }
  // Closing what is still open ends a picker that goes on writing (SIGPIPE).
  for (pollfd& p : fds)
    if (p.fd >= 0) ::close(p.fd);
  if (!readError.empty()) ::kill(pid, SIGKILL);  // its answer is lost anyway

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail("waitpid", errno);
  }
  if (!readError.empty()) {
    result.error = readError;
    result.output.clear();
    return result;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    result.error = WIFEXITED(status) ? "picker exited with status " + std::to_string(WEXITSTATUS(status))
                                     : "picker was killed";
    result.output.clear();
    return result;
  }
  result.ok = true;
  return result;
}

}  // namespace qmain
