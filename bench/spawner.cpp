// Starts the benchmarked programs for the harness and reports their end, time and
// peak resident memory. It exists because Linux counts a forked child's inherited
// pages in the child's ru_maxrss, even after exec: a program forked from the harness
// (which holds whole result sets in memory) would be charged for the harness's
// memory. Forked from this small, statically linked process, a program is charged
// a few hundred kilobytes at most.
//
// Requests come on standard input, replies go to standard output, one per request.
// A request is a count (decimal, then a newline) followed by that many fields, each
// ended by a NUL byte:
//   spawn NET CWD OUT NENV ENV... ARGV...
//       start ARGV[0] (searched on PATH) in CWD, with NENV more environment entries,
//       stdout and stderr to OUT and stdin from /dev/null; with NET "new", first move
//       this process into a new network namespace with its loopback up (the child and
//       everything started later live there). Reply "PID START_NS\n" or "-1 ERRNO\n".
//   wait PID TIMEOUT_MS
//       wait for PID, killing it after TIMEOUT_MS. Reply "STATUS TIMED_OUT MAXRSS_KB
//       END_NS\n", or "-1 0 0 0\n" when PID is not a child.
// START_NS and END_NS are CLOCK_MONOTONIC readings taken just before the fork and just
// after the wait, so the time includes exec and loading, as a user would see it.
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

long long NowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

bool ReadRequest(std::vector<std::string>& fields) {
  fields.clear();
  std::string count;
  int c;
  while ((c = std::getchar()) != EOF && c != '\n') count.push_back(static_cast<char>(c));
  if (c == EOF) return false;
  long n = std::strtol(count.c_str(), nullptr, 10);
  for (long i = 0; i < n; ++i) {
    std::string field;
    while ((c = std::getchar()) != EOF && c != '\0') field.push_back(static_cast<char>(c));
    if (c == EOF) return false;
    fields.push_back(std::move(field));
  }
  return true;
}

void Reply(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// A new network namespace for this process, with its loopback up. 0 or an errno.
int NewNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return errno;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  int err = 0;
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) err = errno;
  if (err == 0) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) err = errno;
  }
  ::close(fd);
  return err;
}

void Spawn(std::vector<std::string> f) {
  // spawn NET CWD OUT NENV ENV... ARGV...
  if (f.size() < 6) return Reply("-1 " + std::to_string(EINVAL) + "\n");
  if (f[1] == "new") {
    if (int err = NewNetwork(); err != 0) return Reply("-1 " + std::to_string(err) + "\n");
  }
  f.erase(f.begin() + 1);
  size_t nenv = std::strtoul(f[3].c_str(), nullptr, 10);
  if (f.size() < 5 + nenv) return Reply("-1 " + std::to_string(EINVAL) + "\n");
  std::vector<char*> env(environ, environ + [] {
    size_t n = 0;
    while (environ[n]) ++n;
    return n;
  }());
  std::vector<char*> argv;
  for (size_t i = 4; i < 4 + nenv; ++i) env.push_back(const_cast<char*>(f[i].c_str()));
  env.push_back(nullptr);
  for (size_t i = 4 + nenv; i < f.size(); ++i) argv.push_back(const_cast<char*>(f[i].c_str()));
  argv.push_back(nullptr);
  long long start = NowNs();
  pid_t pid = ::fork();
  if (pid < 0) return Reply("-1 " + std::to_string(errno) + "\n");
  if (pid == 0) {
    // Failures are told on this process's stderr, the harness's.
    auto die = [](const char* what, const std::string& path, int code) {
      dprintf(2, "bench_spawner: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
      ::_exit(code);
    };
    // A program left behind by a killed benchmark (a service in a namespace of its
    // own, say) would run on unseen: it ends with this process.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int in = ::open("/dev/null", O_RDONLY);
    if (in < 0) die("open", "/dev/null", 126);
    int out = ::open(f[2].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) die("open", f[2], 126);
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0) die("dup2", "", 126);
    if (::chdir(f[1].c_str()) != 0) die("chdir", f[1], 126);
    if (::dup2(out, 2) < 0) ::_exit(126);
    environ = env.data();
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  Reply(std::to_string(pid) + " " + std::to_string(start) + "\n");
}

void Wait(const std::vector<std::string>& f) {
  if (f.size() != 3) return Reply("-1 0 0 0\n");
  pid_t pid = static_cast<pid_t>(std::strtol(f[1].c_str(), nullptr, 10));
  int timeoutMs = static_cast<int>(std::strtol(f[2].c_str(), nullptr, 10));
  bool timedOut = false;
  int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pfd >= 0) {
    pollfd p{pfd, POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, timeoutMs); while (r < 0 && errno == EINTR);
    ::close(pfd);
    timedOut = r == 0;
  } else {
    long long deadline = NowNs() + static_cast<long long>(timeoutMs) * 1000000LL;
    int status = 0;
    rusage usage{};
    while (true) {
      if (::wait4(pid, &status, WNOHANG, &usage) == pid) {
        long long end = NowNs();
        return Reply(std::to_string(status) + " 0 " + std::to_string(usage.ru_maxrss) + " " + std::to_string(end) + "\n");
      }
      if (NowNs() > deadline) {
        timedOut = true;
        break;
      }
      ::usleep(1000);
    }
  }
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  rusage usage{};
  pid_t r;
  while ((r = ::wait4(pid, &status, 0, &usage)) < 0 && errno == EINTR) {
  }
  if (r != pid) return Reply("-1 0 0 0\n");
  long long end = NowNs();
  Reply(std::to_string(status) + " " + (timedOut ? "1" : "0") + " " + std::to_string(usage.ru_maxrss) + " " +
        std::to_string(end) + "\n");
}

}  // namespace

int main() {
  std::vector<std::string> fields;
  while (ReadRequest(fields)) {
    if (!fields.empty() && fields[0] == "spawn") Spawn(fields);
    else if (!fields.empty() && fields[0] == "wait") Wait(fields);
    else Reply("-1 " + std::to_string(EINVAL) + "\n");
  }
  return 0;
}
