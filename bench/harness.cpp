// Times Quorrin against the peer duplicate finders on one tree, on a warm cache, and
// checks that Quorrin finds the same groups as jdupes.
//
// Usage: bench_harness --tree DIR --quorrin PATH [--out FILE.md] [--runs N] [--cores N]
//
// One untimed warm-up run of every tool first, then N interleaved rounds (each round
// runs every tool once, in the same order). Quorrin is driven as the page drives it:
// a fresh process per run, timed from POST /search/ until GET /data/ has answered the
// whole result. Programs are started through bench_spawner, which times each peer
// from fork to wait4 and reports every program's peak resident memory (ru_maxrss).
// The SHA-1 floor is the time the hashing alone would take on every core: the bytes
// of the files that share their size with another file, divided by OpenSSL's one-core
// SHA-1 rate measured in this run, divided by the number of cores.
//
// Exit status: 0 when every Quorrin run gave jdupes' groups, 1 when they differ or a
// Quorrin run failed, 2 on bad arguments.
#include <fcntl.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kHost = "127.0.0.1";
constexpr int kPort = 38889;  // the service's fixed address

struct Options {
  fs::path tree;
  std::string quorrin;
  fs::path out;
  int runs = 5;
  int cores = 0;
  bool isolate = false;  // a network namespace of its own for each Quorrin run
};

void Say(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

double Seconds(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }

std::string Fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

// ---- Child processes ----

struct Run {
  bool ok = false;
  std::string error;  // why ok is false
  double secs = 0;
  long maxRssKb = 0;
};

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// The benchmarked programs are started by bench_spawner (see there why), over two
// pipes: a request is a field count and NUL-ended fields, a reply one line.
class Spawner {
 public:
  bool Start(const fs::path& program, std::string& error) {
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
      error = std::string("pipe: ") + std::strerror(errno);
      return false;
    }
    pid_ = ::fork();
    if (pid_ < 0) {
      error = std::string("fork: ") + std::strerror(errno);
      return false;
    }
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // and it takes its programs along
      if (::dup2(toChild[0], 0) < 0 || ::dup2(fromChild[1], 1) < 0) ::_exit(126);
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    to_ = ::fdopen(toChild[1], "w");
    from_ = ::fdopen(fromChild[0], "r");
    return to_ && from_;
  }

  ~Spawner() {
    if (to_) std::fclose(to_);
    if (from_) std::fclose(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  // Starts argv; newNetwork moves it (and everything started later) into a network
  // namespace of its own. Returns the pid, or -1 with error set.
  pid_t Spawn(const std::vector<std::string>& argv, const fs::path& cwd, const std::string& outPath,
              const std::vector<std::string>& env, bool newNetwork, long long& startNs, std::string& error) {
    std::vector<std::string> fields = {"spawn", newNetwork ? "new" : "same", cwd.string(),
                                       outPath.empty() ? "/dev/null" : outPath, std::to_string(env.size())};
    fields.insert(fields.end(), env.begin(), env.end());
    fields.insert(fields.end(), argv.begin(), argv.end());
    std::istringstream reply(Ask(fields));
    long long pid = -1, value = 0;
    reply >> pid >> value;
    if (!reply || pid <= 0) {
      error = "cannot start " + argv[0] + (pid == -1 && value > 0 ? std::string(": ") + std::strerror(static_cast<int>(value)) : "");
      return -1;
    }
    startNs = value;
    return static_cast<pid_t>(pid);
  }

  // Waits for pid (killing it after timeoutSec). Returns the wait status, or nullopt
  // when it was killed or could not be waited for.
  std::optional<int> Wait(pid_t pid, double timeoutSec, long& maxRssKb, long long& endNs) {
    std::istringstream reply(Ask({"wait", std::to_string(pid), std::to_string(static_cast<long long>(timeoutSec * 1000))}));
    int status = -1, timedOut = 1;
    reply >> status >> timedOut >> maxRssKb >> endNs;
    if (!reply || status == -1 || timedOut) return std::nullopt;
    return status;
  }

 private:
  std::string Ask(const std::vector<std::string>& fields) {
    std::string request = std::to_string(fields.size()) + "\n";
    for (const std::string& f : fields) request += f + '\0';
    std::fwrite(request.data(), 1, request.size(), to_);
    std::fflush(to_);
    char line[256];
    if (!std::fgets(line, sizeof line, from_)) return "";
    return line;
  }

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

Spawner& Children() {
  static Spawner spawner;
  return spawner;
}

// Every tool's output goes to /dev/null; a tool that replaced it (as rmlint does with
// an output path) would break everything else on the machine, so the run stops.
bool DevNullIntact() {
  struct stat st{};
  return ::stat("/dev/null", &st) == 0 && S_ISCHR(st.st_mode);
}

Run RunPeer(const std::vector<std::string>& argv, const fs::path& cwd, const std::string& outPath) {
  Run run;
  long long start = 0, end = 0;
  pid_t pid = Children().Spawn(argv, cwd, outPath, {}, false, start, run.error);
  if (pid < 0) return run;
  std::optional<int> status = Children().Wait(pid, 1800, run.maxRssKb, end);
  run.secs = static_cast<double>(end - start) / 1e9;
  if (!DevNullIntact()) {
    std::fprintf(stderr, "bench_harness: %s replaced /dev/null; stopping\n", argv[0].c_str());
    std::exit(1);
  }
  if (!status) run.error = "timed out after 30 minutes";
  else if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) run.error = DescribeStatus(*status);
  else run.ok = true;
  return run;
}

// True while pid has not ended (a child of the spawner that ended is a zombie).
bool Running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z' && stat[paren + 2] != 'X';
}

// ---- Quorrin, driven over HTTP ----

// The service listens on a fixed port, which a running copy of Quorrin or another
// test may hold, and which the previous run leaves in TIME_WAIT for a minute (the
// service ends while its connection is open). So, when this process may make network
// namespaces (as root), each Quorrin run gets one of its own, with its own loopback,
// and runs disturb neither each other nor anything else. Otherwise the shared loopback
// is used, and a run waits until the port is free.
bool CanMakeNetworks() { return ::unshare(CLONE_NEWNET) == 0; }

// Moves this process into the network namespace of pid.
bool JoinNetwork(pid_t pid) {
  int fd = ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

// On the shared loopback: true once the service's port can be bound again.
bool WaitForFreePort(double timeoutSec) {
  auto deadline = Clock::now() + std::chrono::duration<double>(timeoutSec);
  while (true) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kPort);
    ::inet_pton(AF_INET, kHost, &addr.sin_addr);
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

std::string SearchBody(const fs::path& tree) {
  nlohmann::json body = {{"folders", {tree.string()}},
                         {"filters", {{"min", -1}, {"max", -1}, {"include", nlohmann::json::array()},
                                      {"exclude", nlohmann::json::array()}}}};
  return body.dump();
}

// One Quorrin run: a fresh process, timed from the search request to the complete
// result. `result` gets the body of /data/.
Run RunQuorrin(const Options& opt, const fs::path& scratch, std::string& result) {
  Run run;
  if (!opt.isolate && !WaitForFreePort(90)) {
    run.error = "port " + std::to_string(kPort) + " is in use by another process";
    return run;
  }
  fs::path log = scratch / "quorrin.log";
  // Its temporary folders (one per start, never removed) go into the scratch folder.
  std::vector<std::string> env = {"TMPDIR=" + scratch.string()};
  long long startNs = 0;
  pid_t pid = Children().Spawn({opt.quorrin}, scratch, log.string(), env, opt.isolate, startNs, run.error);
  if (pid < 0) return run;

  auto fail = [&](const std::string& why) {
    ::kill(pid, SIGKILL);
    long rss = 0;
    long long endNs = 0;
    Children().Wait(pid, 10, rss, endNs);
    run.ok = false;
    run.error = why + " (service output in " + log.string() + ")";
    return run;
  };
  if (opt.isolate && !JoinNetwork(pid)) return fail("cannot join the run's network namespace");

  httplib::Client cli(kHost, kPort);
  // A new connection per request: the service does not set TCP_NODELAY, so on a kept
  // connection each answer's body waits ~40 ms for the delayed ACK of its headers.
  cli.set_keep_alive(false);
  cli.set_tcp_nodelay(true);
  cli.set_connection_timeout(1, 0);
  cli.set_read_timeout(600, 0);

  // Ready when /status/ answers.
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (true) {
    if (auto res = cli.Get("/status/"); res && res->status == 200) break;
    if (!Running(pid)) return fail("the service ended before it answered");
    if (Clock::now() > deadline) return fail("the service did not answer /status/ within 20 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  auto t0 = Clock::now();
  auto started = cli.Post("/search/", SearchBody(opt.tree), "application/json");
  if (!started) return fail("POST /search/: " + httplib::to_string(started.error()));
  if (started->status != 200 || started->body != "Search Started")
    return fail("POST /search/ answered " + std::to_string(started->status) + " \"" + started->body + "\"");

  deadline = Clock::now() + std::chrono::minutes(30);
  while (true) {
    auto res = cli.Get("/status/");
    if (!res || res->status != 200) return fail("GET /status/ failed during the search");
    nlohmann::json status = nlohmann::json::parse(res->body, nullptr, false);
    if (status.is_discarded() || !status.contains("Stage")) return fail("GET /status/ answered no status record");
    if (status["Stage"] == 3) break;
    if (Clock::now() > deadline) return fail("the search did not finish within 30 minutes");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  while (true) {
    auto res = cli.Get("/data/");
    if (!res) return fail("GET /data/: " + httplib::to_string(res.error()));
    if (res->status == 200) {
      result = std::move(res->body);
      break;
    }
    if (res->status != 500) return fail("GET /data/ answered " + std::to_string(res->status));
    if (Clock::now() > deadline) return fail("GET /data/ did not answer 200 within 30 minutes");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  run.secs = Seconds(t0, Clock::now());

  // /app/stop/ ends the process without an answer.
  cli.Get("/app/stop/");
  long long endNs = 0;
  std::optional<int> status = Children().Wait(pid, 20, run.maxRssKb, endNs);
  if (!status) {
    run.error = "the service did not end on /app/stop/";
    return run;
  }
  run.ok = true;
  return run;
}

// ---- Groups ----

// A set of groups, each a sorted list of paths, the whole sorted: equal results
// give equal values whatever order the tools print in.
using Groups = std::vector<std::vector<std::string>>;

void Normalize(Groups& groups) {
  for (auto& g : groups) std::sort(g.begin(), g.end());
  std::sort(groups.begin(), groups.end());
}

// jdupes prints each group as one path per line, groups separated by a blank line.
Groups ParseJdupes(const fs::path& file) {
  Groups groups;
  std::ifstream in(file);
  std::vector<std::string> current;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) {
      if (!current.empty()) groups.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(line);
    }
  }
  if (!current.empty()) groups.push_back(std::move(current));
  Normalize(groups);
  return groups;
}

bool ParseQuorrin(const std::string& body, Groups& groups, size_t& errorFiles, std::string& error) {
  nlohmann::json data = nlohmann::json::parse(body, nullptr, false);
  if (data.is_discarded() || !data.is_object()) {
    error = "/data/ is not a JSON object";
    return false;
  }
  try {
    groups.clear();
    if (data.contains("Files") && data["Files"].is_array()) {
      for (const auto& g : data["Files"]) groups.push_back(g.at("Files").get<std::vector<std::string>>());
    }
    errorFiles = data.contains("ErrorFiles") && data["ErrorFiles"].is_object() ? data["ErrorFiles"].size() : 0;
  } catch (const nlohmann::json::exception& e) {
    error = std::string("/data/ has an unexpected form: ") + e.what();
    return false;
  }
  Normalize(groups);
  return true;
}

// A few lines naming the groups that one side has and the other has not.
std::string DescribeDifference(const Groups& quorrin, const Groups& jdupes) {
  Groups onlyQ, onlyJ;
  std::set_difference(quorrin.begin(), quorrin.end(), jdupes.begin(), jdupes.end(), std::back_inserter(onlyQ));
  std::set_difference(jdupes.begin(), jdupes.end(), quorrin.begin(), quorrin.end(), std::back_inserter(onlyJ));
  std::ostringstream out;
  out << "Quorrin found " << quorrin.size() << " groups, jdupes " << jdupes.size() << "; " << onlyQ.size()
      << " only in Quorrin, " << onlyJ.size() << " only in jdupes";
  auto show = [&](const Groups& gs, const char* who) {
    for (size_t i = 0; i < gs.size() && i < 3; ++i) {
      out << "\n  only in " << who << ":";
      for (const auto& p : gs[i]) out << " " << p;
    }
  };
  show(onlyQ, "Quorrin");
  show(onlyJ, "jdupes");
  return out.str();
}

// ---- The floor ----

struct TreeFacts {
  uint64_t files = 0;
  uint64_t bytes = 0;
  uint64_t hashBytes = 0;  // files that share their size with another one
  uint64_t hashFiles = 0;
};

// Counts what a search over the tree must hash: regular, non-empty files (hidden
// ones are left out, as the search leaves them out) whose size another one shares.
TreeFacts WalkTree(const fs::path& root) {
  TreeFacts facts;
  std::map<uint64_t, uint64_t> bySize;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    fs::file_status st = it->symlink_status(ec);
    if (ec) continue;
    if (fs::is_directory(st)) {
      if (!name.empty() && name[0] == '.') it.disable_recursion_pending();
      continue;
    }
    if (!fs::is_regular_file(st) || (!name.empty() && name[0] == '.')) continue;
    uint64_t size = it->file_size(ec);
    if (ec || size == 0) continue;
    ++facts.files;
    facts.bytes += size;
    ++bySize[size];
  }
  for (const auto& [size, count] : bySize) {
    if (count < 2) continue;
    facts.hashFiles += count;
    facts.hashBytes += size * count;
  }
  return facts;
}

// OpenSSL's SHA-1 over a buffer already in memory, on one core: the best of many
// short passes, so that a busy machine lowers the rate as little as it can and the
// floor stays a lower bound.
double Sha1BytesPerSecond() {
  std::vector<unsigned char> buf(32u << 20);
  uint64_t x = 0x243f6a8885a308d3ULL;
  for (size_t i = 0; i < buf.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    buf[i] = static_cast<unsigned char>(x);
  }
  double best = 0;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  for (int pass = 0; pass < 20; ++pass) {
    auto t0 = Clock::now();
    EVP_Digest(buf.data(), buf.size(), md, &mdLen, EVP_sha1(), nullptr);
    double secs = Seconds(t0, Clock::now());
    best = std::max(best, static_cast<double>(buf.size()) / secs);
  }
  return best;
}

int CoreCount() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::thread::hardware_concurrency());
}

std::string CpuModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      size_t colon = line.find(':');
      if (colon != std::string::npos) return line.substr(line.find_first_not_of(" \t", colon + 1));
    }
  }
  return "unknown";
}

// ---- Tools and the table ----

struct Tool {
  std::string name;
  std::vector<std::string> argv;  // empty for Quorrin
  bool present = true;
  std::string failure;  // the first failed run, if any
  std::vector<double> secs;
  long maxRssKb = 0;
};

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& a : v) s += (s.empty() ? "" : " ") + a;
  return s;
}

std::string Table(const Options& opt, const std::vector<Tool>& tools, const TreeFacts& facts, double shaRate,
                  int cores, const std::string& verdict) {
  const Tool& q = tools.front();
  double qMedian = q.secs.empty() ? 0 : Median(q.secs);
  double floor = static_cast<double>(facts.hashBytes) / (shaRate * cores);
  std::ostringstream out;
  out << "## Quorrin against its peers: tree \"" << opt.tree.filename().string() << "\"\n\n";
  out << "- Machine: " << cores << " cores (nproc), " << CpuModel() << "\n";
  out << "- Tree: " << opt.tree.string() << ", " << facts.files << " non-empty files, " << Fixed(facts.bytes / 1e9, 2)
      << " GB; to hash (sizes shared): " << facts.hashFiles << " files, " << Fixed(facts.hashBytes / 1e9, 2) << " GB\n";
  out << "- SHA-1 (OpenSSL EVP, one core, best pass before and after the runs): " << Fixed(shaRate / 1e6, 0) << " MB/s; floor = bytes to hash / (rate x "
      << cores << " cores) = " << Fixed(floor, 3) << " s\n";
  out << "- Runs: one untimed warm-up of each tool, then " << opt.runs
      << " interleaved rounds on a warm cache; Quorrin timed from POST /search/ to the complete GET /data/"
      << (opt.isolate ? " (each run in a network namespace of its own)" : "") << "\n";
  out << "- Groups: " << verdict << "\n\n";
  out << "| tool | median s | min s | max s | Quorrin / tool | peak RSS MB |\n";
  out << "|---|---:|---:|---:|---:|---:|\n";
  for (const Tool& t : tools) {
    out << "| " << t.name << " | ";
    if (!t.present) {
      out << "missing | | | | |\n";
      continue;
    }
    if (!t.failure.empty() || t.secs.empty()) {
      out << "failed: " << t.failure << " | | | | |\n";
      continue;
    }
    double med = Median(t.secs);
    auto [lo, hi] = std::minmax_element(t.secs.begin(), t.secs.end());
    out << Fixed(med, 3) << " | " << Fixed(*lo, 3) << " | " << Fixed(*hi, 3) << " | "
        << (qMedian > 0 ? Fixed(qMedian / med, 2) : std::string("-")) << " | " << Fixed(t.maxRssKb * 1024 / 1e6, 1)
        << " |\n";
  }
  out << "| SHA-1 floor | " << Fixed(floor, 3) << " | | | " << (qMedian > 0 ? Fixed(qMedian / floor, 2) : "-")
      << " | |\n\n";
  out << "Commands:";
  for (const Tool& t : tools) {
    if (t.argv.empty()) out << " `" << opt.quorrin << "` (POST /search/ with the tree);";
    else out << " `" << Join(t.argv) << "`;";
  }
  out << " output to /dev/null.\n";
  return out.str();
}

bool ParseArgs(int argc, char** argv, Options& opt) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return false;
    std::string v = argv[++i];
    if (a == "--tree") opt.tree = v;
    else if (a == "--quorrin") opt.quorrin = v;
    else if (a == "--out") opt.out = v;
    else if (a == "--runs") opt.runs = std::atoi(v.c_str());
    else if (a == "--cores") opt.cores = std::atoi(v.c_str());
    else return false;
  }
  return !opt.tree.empty() && !opt.quorrin.empty() && opt.runs >= 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!ParseArgs(argc, argv, opt)) {
    std::fprintf(stderr, "usage: bench_harness --tree DIR --quorrin PATH [--out FILE.md] [--runs N] [--cores N]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::error_code ec;
  opt.tree = fs::canonical(opt.tree, ec);
  if (ec || !fs::is_directory(opt.tree)) {
    std::fprintf(stderr, "bench_harness: no tree at %s\n", opt.tree.c_str());
    return 2;
  }
  opt.quorrin = fs::absolute(opt.quorrin).string();
  if (::access(opt.quorrin.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "bench_harness: cannot run %s\n", opt.quorrin.c_str());
    return 2;
  }
  opt.isolate = CanMakeNetworks();
  std::string error;
  fs::path spawner = fs::read_symlink("/proc/self/exe", ec).parent_path() / "bench_spawner";
  if (!Children().Start(spawner, error)) {
    std::fprintf(stderr, "bench_harness: cannot start %s: %s\n", spawner.c_str(), error.c_str());
    return 1;
  }
  int cores = opt.cores > 0 ? opt.cores : CoreCount();

  char scratchTemplate[] = "/tmp/quorrin-bench-XXXXXX";
  if (::mkdtemp(scratchTemplate) == nullptr) {
    std::fprintf(stderr, "bench_harness: cannot make a scratch folder: %s\n", std::strerror(errno));
    return 1;
  }
  fs::path scratch = scratchTemplate;

  std::string tree = opt.tree.string();
  std::vector<Tool> tools = {
      {"quorrin", {}, true, "", {}, 0},
      {"jdupes", {"jdupes", "-r", "-q", tree}, true, "", {}, 0},
      {"fdupes", {"fdupes", "-r", "-q", tree}, true, "", {}, 0},
      // rdfind writes results.txt into its working folder, the scratch folder.
      {"rdfind", {"rdfind", "-dryrun", "true", tree}, true, "", {}, 0},
      // -o replaces rmlint's default rmlint.sh and rmlint.json outputs; without a path
      // it writes to stdout. (Given a path, rmlint replaces that file: as root, it
      // turns /dev/null into a regular file.)
      {"rmlint", {"rmlint", "-o", "fdupes", tree}, true, "", {}, 0},
      {"duff", {"duff", "-r", tree}, true, "", {}, 0},
  };
  for (Tool& t : tools)
    if (!t.argv.empty()) t.present = OnPath(t.argv[0]);

  Say("bench: tree " + tree + ", " + std::to_string(cores) + " cores" +
      (opt.isolate ? ", a private network namespace per Quorrin run" : ", shared loopback"));
  TreeFacts facts = WalkTree(opt.tree);
  double shaRate = Sha1BytesPerSecond();
  Say("bench: " + std::to_string(facts.files) + " files, " + Fixed(facts.bytes / 1e9, 2) + " GB, " +
      Fixed(facts.hashBytes / 1e9, 2) + " GB to hash; SHA-1 " + Fixed(shaRate / 1e6, 0) + " MB/s on one core");

  Groups reference;  // jdupes' groups, from its warm-up run
  bool haveReference = false;
  std::optional<Groups> warmUpGroups;  // Quorrin runs before jdupes in each round
  std::vector<std::string> mismatches;
  bool quorrinFailed = false;
  size_t quorrinGroups = 0, quorrinErrors = 0;
  int checkedRuns = 0;
  auto check = [&](const Groups& groups, const std::string& which) {
    ++checkedRuns;
    if (groups != reference) mismatches.push_back(which + ": " + DescribeDifference(groups, reference));
  };

  for (int round = 0; round <= opt.runs; ++round) {
    bool warmUp = round == 0;
    std::string which = warmUp ? "warm-up" : "round " + std::to_string(round);
    for (Tool& t : tools) {
      // A tool that failed once is not run again; the others go on.
      if (!t.present || !t.failure.empty()) continue;
      Run run;
      if (t.argv.empty()) {
        std::string body;
        run = RunQuorrin(opt, scratch, body);
        Groups groups;
        if (run.ok && !ParseQuorrin(body, groups, quorrinErrors, run.error)) run.ok = false;
        if (run.ok) {
          quorrinGroups = groups.size();
          if (haveReference) check(groups, which);
          else if (warmUp) warmUpGroups = std::move(groups);
        } else {
          quorrinFailed = true;
        }
      } else {
        bool keep = warmUp && t.name == "jdupes";
        fs::path out = scratch / (t.name + ".out");
        run = RunPeer(t.argv, scratch, keep ? out.string() : "");
        if (run.ok && keep) {
          reference = ParseJdupes(out);
          haveReference = true;
          Say("bench: jdupes found " + std::to_string(reference.size()) + " groups");
          if (warmUpGroups) check(*warmUpGroups, which);
          warmUpGroups.reset();
        }
      }
      if (!run.ok) {
        if (t.failure.empty()) t.failure = run.error;
        Say("bench: " + which + " " + t.name + " failed: " + run.error);
        continue;
      }
      if (!warmUp) t.secs.push_back(run.secs);
      t.maxRssKb = std::max(t.maxRssKb, run.maxRssKb);
      Say("bench: " + which + " " + t.name + " " + Fixed(run.secs, 3) + " s, " +
          Fixed(run.maxRssKb * 1024 / 1e6, 1) + " MB");
    }
  }

  shaRate = std::max(shaRate, Sha1BytesPerSecond());

  std::string verdict;
  if (quorrinFailed) verdict = "not checked: a Quorrin run failed (" + tools[0].failure + ")";
  else if (!haveReference) verdict = "NOT CHECKED: jdupes is missing or failed";
  else if (!mismatches.empty()) verdict = "DIFFERENT from jdupes' in " + std::to_string(mismatches.size()) + " runs";
  else verdict = "equal to jdupes' in all " + std::to_string(checkedRuns) + " Quorrin runs (" +
                 std::to_string(quorrinGroups) + " groups, " + std::to_string(quorrinErrors) + " unreadable files)";

  std::string table = Table(opt, tools, facts, shaRate, cores, verdict);
  std::fwrite(table.data(), 1, table.size(), stdout);
  std::fflush(stdout);
  if (!opt.out.empty()) {
    std::ofstream out(opt.out, std::ios::trunc);
    out << table;
    if (!out) std::fprintf(stderr, "bench_harness: cannot write %s\n", opt.out.c_str());
  }
  // The service's output stays for a failed run; otherwise nothing is left behind.
  if (!quorrinFailed) fs::remove_all(scratch, ec);

  if (quorrinFailed) {
    std::fprintf(stderr, "bench_harness: FAILED: Quorrin run failed: %s\n", tools[0].failure.c_str());
    return 1;
  }
  if (!mismatches.empty()) {
    std::fprintf(stderr, "bench_harness: FAILED: Quorrin's groups differ from jdupes' on %s\n", tree.c_str());
    for (const std::string& m : mismatches) std::fprintf(stderr, "%s\n", m.c_str());
    return 1;
  }
  return 0;
}
