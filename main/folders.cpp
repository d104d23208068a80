#include "main/folders.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

extern char** environ;

namespace qmain {

namespace {

char Separator(PathRules rules) { return rules == PathRules::Windows ? '\\' : '/'; }

bool IsSeparator(char c, PathRules rules) { return c == '/' || (rules == PathRules::Windows && c == '\\'); }

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the leading volume: "C:" (2) or "\\host\share" (its whole length);
// Posix paths have none.
size_t VolumeNameLength(std::string_view p, PathRules rules) {
  if (rules != PathRules::Windows) return 0;
  if (p.size() >= 2 && p[1] == ':' && IsAsciiLetter(p[0])) return 2;
  if (p.size() >= 5 && IsSeparator(p[0], rules) && IsSeparator(p[1], rules) && !IsSeparator(p[2], rules) &&
      p[2] != '.') {
    size_t n = 3;
    while (n < p.size() && !IsSeparator(p[n], rules)) ++n;  // host
    if (n + 1 >= p.size() || IsSeparator(p[n + 1], rules)) return 0;  // no share
    ++n;
    while (n < p.size() && !IsSeparator(p[n], rules)) ++n;  // share
    return n;
  }
  return 0;
}

std::string LowerCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) {
      // Not UTF-8: the byte stays as it is, so distinct paths stay distinct.
      out += s[i];
      ++i;
      continue;
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t len = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
    i += static_cast<size_t>(n);
  }
  return out;
}

// The target's path relative to the base, worked out on clean paths; none when the
// two cannot be related (different volumes, one rooted and the other not, or a base
// that climbs above the common part).
std::optional<std::string> RelativeClean(const std::string& base, const std::string& targ, PathRules rules) {
  if (base == targ) return std::string(".");
  const char sep = Separator(rules);
  size_t baseVol = VolumeNameLength(base, rules);
  size_t targVol = VolumeNameLength(targ, rules);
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

std::string CleanPath(std::string_view path, PathRules rules) {
  const char sep = Separator(rules);
  size_t volLen = VolumeNameLength(path, rules);
  std::string vol(path.substr(0, volLen));
  for (char& c : vol)
    if (IsSeparator(c, rules)) c = sep;
  std::string_view rest = path.substr(volLen);
  if (rest.empty()) return volLen > 2 ? vol : vol + ".";

  const bool rooted = IsSeparator(rest[0], rules);
  std::vector<std::string_view> elems;
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = i;
    while (j < rest.size() && !IsSeparator(rest[j], rules)) ++j;
    std::string_view e = rest.substr(i, j - i);
    if (e.empty() || e == ".") {
      // dropped
    } else if (e == "..") {
      if (!elems.empty() && elems.back() != "..") elems.pop_back();
      else if (!rooted) elems.push_back(e);  // at the root it is dropped
    } else {
      elems.push_back(e);
    }
    i = j + 1;
  }
  std::string out = vol;
  if (rooted) out += sep;
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k) out += sep;
    out.append(elems[k]);
  }
  if (out.size() == vol.size()) out += '.';
  // A relative path whose first name looks like a drive ("./c:x") keeps a "."
  // before it, or cleaning it again would read "c:" as its volume.
  if (volLen == 0 && !rooted && !elems.empty() && VolumeNameLength(elems.front(), rules) > 0)
    out.insert(0, std::string(".") + sep);
  return out;
}

FolderKey MakeFolderKey(std::string_view path, PathRules rules) {
  FolderKey k;
  k.lower = LowerCase(path);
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
