// The service under faults from outside: clients that vanish in the middle of an
// answer or hold a connection half-sent, files swapped for something else between
// a search and a fix, and a file whose reading fails part way through.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "quorrin/state.h"
#include "support/fixture.h"
#include "unit/search_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// ---- waiting, descriptors, raw connections ----

// Polls pred until it holds or `seconds` pass; the result of the last poll.
bool WaitFor(const std::function<bool()>& pred, int seconds = 60) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The descriptor count once the service has closed what it opened for earlier
// requests (a connection's thread closes its socket a moment after the answer).
bool DescriptorsBackTo(size_t baseline) {
  return WaitFor([&] { return OpenDescriptors() <= baseline; });
}

// A client socket driven by hand, for requests that a client library would not send.
class RawConnection {
 public:
  explicit RawConnection(int port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() { Close(); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }

  bool Send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // Reads until `enough` says the bytes so far suffice, the peer closes, or
  // `seconds` pass without data.
  std::string Read(const std::function<bool(const std::string&)>& enough, int seconds = 60) {
    std::string got;
    char buf[16384];
    while (!enough(got)) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, seconds * 1000) <= 0) break;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

  // One whole HTTP answer with a Content-Length.
  std::string ReadAnswer() {
    return Read([](const std::string& s) {
      size_t end = s.find("\r\n\r\n");
      if (end == std::string::npos) return false;
      size_t at = s.find("Content-Length: ");
      if (at == std::string::npos || at > end) return true;
      return s.size() >= end + 4 + std::stoul(s.substr(at + 16));
    });
  }

  // Drops the connection with a reset, as a client that crashed or was killed.
  void Reset() {
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    Close();
  }

  // Ends the request stream; the answer can still be read.
  void EndSending() { ::shutdown(fd_, SHUT_WR); }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::string HostLine(const qtest::TestServer& server) {
  return "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
}

// ---- searches ----

// Runs a search over folders through the service and waits until it has returned.
void Search(const qtest::TestServer& server, const std::vector<std::string>& folders) {
  ASSERT_TRUE(WaitFor([] { return !quorrin::Engine().running.load(); }, 300)) << "an earlier run never ended";
  json body = {{"folders", folders}, {"filters", {{"min", -1}, {"max", -1}, {"include", json::array()}, {"exclude", json::array()}}}};
  auto r = server.Client()->Post("/search/", body.dump(), "text/plain");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  ASSERT_TRUE(WaitFor([] { return !quorrin::Engine().running.load(); }, 300)) << "the search never ended";
  ASSERT_EQ(quorrin::Status().Stage, 3);
}

json GetJson(const qtest::TestServer& server, const char* path) {
  auto r = server.Client()->Get(path);
  if (!r || r->status != 200) return json();
  return json::parse(r->body, nullptr, false);
}

// The groups of the stored result, each as its list of paths.
std::vector<std::vector<std::string>> Groups(const qtest::TestServer& server) {
  std::vector<std::vector<std::string>> out;
  json data = GetJson(server, "/data/");
  if (!data.is_object() || !data["Files"].is_array()) return out;
  for (const json& g : data["Files"]) out.push_back(g["Files"].get<std::vector<std::string>>());
  return out;
}

bool HasGroup(const std::vector<std::vector<std::string>>& groups, std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  for (std::vector<std::string> g : groups) {
    std::sort(g.begin(), g.end());
    if (g == paths) return true;
  }
  return false;
}

// ---- a client that vanishes part way through a stored answer ----

// A tree whose result files run to several megabytes, more than the socket
// buffers of both ends hold, so that the service is still writing when the
// client goes: long paths (about 3 KB each) in many small groups.
std::vector<std::string> LongPathTree(qtest::TempTree& tree, int groups) {
  std::string dir;
  for (int i = 0; i < 13; ++i) dir += std::string(200, static_cast<char>('a' + i)) + "/";
  std::vector<std::string> roots;
  for (int g = 0; g < groups; ++g) {
    std::string name = std::string(180, 'f') + std::to_string(g);
    tree.File("x/" + dir + name, "content of group " + std::to_string(g));
    tree.File("y/" + dir + name, "content of group " + std::to_string(g));
  }
  return {tree.Path("x"), tree.Path("y")};
}

TEST(Faults, ClientGoneInTheMiddleOfAStoredAnswer) {
  qtest::TestServer server;
  qtest::TempTree tree, results;
  qtest::OwnTempDir own(results.root().string());
  ASSERT_NO_FATAL_FAILURE(Search(server, LongPathTree(tree, 1400)));
  const std::string page = qtest::ReadFile(results.Path("search_data_sorted"));
  ASSERT_GT(page.size(), 6u << 20) << "the result is too small to be cut part way";

  for (const char* route : {"/data/", "/download/"}) {
    SCOPED_TRACE(route);
    ASSERT_TRUE(server.Client()->Get("/status/"));
    const size_t baseline = OpenDescriptors();
    {
      RawConnection c(server.port(), /*receiveBuffer=*/4096);
      ASSERT_TRUE(c.connected());
      ASSERT_TRUE(c.Send(std::string("GET ") + route + " HTTP/1.1\r\n" + HostLine(server) + "\r\n"));
      std::string head = c.Read([](const std::string& s) { return s.size() > 2000; });
      ASSERT_EQ(head.compare(0, 12, "HTTP/1.1 200"), 0) << head.substr(0, 80);
      c.Reset();
    }
    // The file and the connection are closed once the service notices.
    EXPECT_TRUE(DescriptorsBackTo(baseline)) << OpenDescriptors() << " descriptors open, " << baseline << " before";
    // And the next client gets the whole answer.
    auto whole = server.Client()->Get(route);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    if (std::string(route) == "/data/") EXPECT_EQ(whole->body, page);
    else EXPECT_EQ(whole->body, qtest::ReadFile(results.Path("search_data_html")));
  }
  json status = GetJson(server, "/status/");
  EXPECT_EQ(status.value("Stage", -1), 3);
}

// ---- clients that hold connections open ----

TEST(Faults, HalfSentRequestsDoNotHoldUpOthers) {
  qtest::TestServer server;
  ASSERT_TRUE(server.Client()->Get("/status/"));
  ASSERT_TRUE(WaitFor([] { return !quorrin::Engine().running.load(); }, 300));
  const quorrin::Time statusBefore = quorrin::Status().Start;
  const size_t baseline = OpenDescriptors();
  {
    // Connections that never send anything. (Opened first: the listen queue is
    // short, and a burst of connections can wait for the kernel to retry.)
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 32; ++i) idle.push_back(std::make_unique<RawConnection>(server.port()));
    // A request line and headers with no end, a body shorter than announced, and
    // a body far above the limit.
    RawConnection noEnd(server.port());
    ASSERT_TRUE(noEnd.Send("GET /status/ HTTP/1.1\r\n" + HostLine(server)));
    RawConnection shortBody(server.port());
    ASSERT_TRUE(shortBody.Send("POST /fix/ HTTP/1.1\r\n" + HostLine(server) +
                               "Content-Type: text/plain\r\nContent-Length: 1000\r\n\r\n{\"keep\":[\"/"));
    RawConnection huge(server.port());
    ASSERT_TRUE(huge.Send("POST /search/ HTTP/1.1\r\n" + HostLine(server) +
                          "Content-Type: text/plain\r\nContent-Length: 9000000000\r\n\r\n{"));

    // Meanwhile other clients are served whole.
    for (int i = 0; i < 3; ++i) {
      json status = GetJson(server, "/status/");
      ASSERT_TRUE(status.is_object());
      EXPECT_TRUE(status.contains("Stage"));
    }
    auto page = server.Client()->Get("/index1.html");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);

    // The held request, completed, is answered like any other.
    ASSERT_TRUE(noEnd.Send("\r\n"));
    std::string answer = noEnd.ReadAnswer();
    ASSERT_EQ(answer.compare(0, 12, "HTTP/1.1 200"), 0) << answer.substr(0, 80);
    json held = json::parse(answer.substr(answer.find("\r\n\r\n") + 4), nullptr, false);
    EXPECT_TRUE(held.is_object() && held.contains("Stage"));

    // The body announced far above the limit is never taken: once its client
    // gives up sending, the connection is dropped (or refused) and nothing starts.
    huge.EndSending();
    std::string refused = huge.ReadAnswer();
    EXPECT_TRUE(refused.empty() || refused.compare(0, 10, "HTTP/1.1 4") == 0) << refused.substr(0, 80);
    EXPECT_EQ(quorrin::Status().Start, statusBefore);
  }
  // Every connection is closed once its client has gone.
  EXPECT_TRUE(DescriptorsBackTo(baseline)) << OpenDescriptors() << " descriptors open, " << baseline << " before";
}

// ---- files swapped between the search and the fix ----

enum class Which { Keep, Delete };

struct Swap {
  const char* what;
  Which which;
  // Replaces `path`; `other` is the group's other file.
  std::function<void(const std::string& path, const std::string& other)> apply;
};

TEST(Faults, FileReplacedBetweenSearchAndFixIsNeverDeleted) {
  qtest::TestServer server;
  qtest::TempTree tree, results;
  qtest::OwnTempDir own(results.root().string());
  const std::vector<Swap> swaps = {
      {"keep replaced by a folder", Which::Keep, [](const std::string& p, const std::string&) { fs::remove(p); fs::create_directory(p); }},
      {"keep replaced by a FIFO", Which::Keep, [](const std::string& p, const std::string&) { fs::remove(p); ::mkfifo(p.c_str(), 0644); }},
      {"keep replaced by a link to the file to delete", Which::Keep,
       [](const std::string& p, const std::string& other) { fs::remove(p); fs::create_symlink(other, p); }},
      {"keep replaced by a hard link of the file to delete", Which::Keep,
       [](const std::string& p, const std::string& other) { fs::remove(p); fs::create_hard_link(other, p); }},
      {"keep rewritten with other bytes of the same size", Which::Keep,
       [](const std::string& p, const std::string&) {
         std::string s = qtest::ReadFile(p);
         s[s.size() / 2] ^= 1;
         FILE* f = std::fopen(p.c_str(), "wb");
         std::fwrite(s.data(), 1, s.size(), f);
         std::fclose(f);
       }},
      {"delete replaced by a folder", Which::Delete, [](const std::string& p, const std::string&) { fs::remove(p); fs::create_directory(p); }},
      {"delete replaced by a FIFO", Which::Delete, [](const std::string& p, const std::string&) { fs::remove(p); ::mkfifo(p.c_str(), 0644); }},
      {"delete replaced by a link to the kept file", Which::Delete,
       [](const std::string& p, const std::string& other) { fs::remove(p); fs::create_symlink(other, p); }},
  };

  // One group per case, each with its own content of 5000 bytes.
  auto content = [](size_t i) {
    std::string s(5000, 'q');
    for (size_t k = 0; k < s.size(); k += 7) s[k] = static_cast<char>('a' + (i + k) % 26);
    return s;
  };
  std::vector<std::string> keep, del;
  for (size_t i = 0; i <= swaps.size(); ++i) {
    keep.push_back(tree.File("case" + std::to_string(i) + "/keep.bin", content(i)));
    del.push_back(tree.File("case" + std::to_string(i) + "/delete.bin", content(i)));
  }
  ASSERT_NO_FATAL_FAILURE(Search(server, {tree.root().string()}));
  auto groups = Groups(server);
  for (size_t i = 0; i <= swaps.size(); ++i) ASSERT_TRUE(HasGroup(groups, {keep[i], del[i]})) << "case " << i;

  auto fix = [&](size_t i) {
    json body = {{"keep", {keep[i]}}, {"delete", {del[i]}}};
    auto c = server.Client();
    c->set_read_timeout(60, 0);  // a FIFO opened for reading must not block the fix
    return c->Post("/fix/", body.dump(), "text/plain");
  };

  for (size_t i = 0; i < swaps.size(); ++i) {
    const Swap& s = swaps[i];
    SCOPED_TRACE(s.what);
    const std::string& target = s.which == Which::Keep ? keep[i] : del[i];
    const std::string& other = s.which == Which::Keep ? del[i] : keep[i];
    s.apply(target, other);
    const auto typeBefore = fs::symlink_status(target).type();
    auto r = fix(i);
    ASSERT_TRUE(r) << "no answer";
    EXPECT_EQ(r->status, 409);
    // Nothing is gone: the swapped-in thing and the other file stay as they were.
    EXPECT_EQ(fs::symlink_status(target).type(), typeBefore);
    EXPECT_EQ(fs::symlink_status(other).type(), fs::file_type::regular);
    EXPECT_EQ(qtest::ReadFile(other).size(), 5000u);
  }
  // The untouched group is fixed as asked.
  auto r = fix(swaps.size());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(fs::exists(fs::symlink_status(del[swaps.size()])));
  EXPECT_EQ(qtest::ReadFile(keep[swaps.size()]), content(swaps.size()));
  json record = json::parse(r->body, nullptr, false);
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record["DeletedFiles"].value(del[swaps.size()], 0), 1);
  for (size_t i = 0; i < swaps.size(); ++i) EXPECT_FALSE(record["DeletedFiles"].contains(del[i])) << swaps[i].what;
}

// ---- a file whose reading fails part way ----

// A small FUSE file system served from this process: one folder of files, each
// read through (no page cache) so that a read fails exactly where the file says.
class FaultyFileSystem {
 public:
  struct File {
    std::string name;
    std::string content;
    size_t failFrom = std::string::npos;  // reads at or past this offset fail with EIO
  };

  FaultyFileSystem(std::string mountpoint, std::vector<File> files)
      : mountpoint_(std::move(mountpoint)), files_(std::move(files)) {
    fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
      why_ = std::string("/dev/fuse: ") + std::strerror(errno);
      return;
    }
    std::string options = "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=0,group_id=0";
    if (::mount("quorrin-faults", mountpoint_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      why_ = std::string("mount: ") + std::strerror(errno);
      ::close(fd_);
      fd_ = -1;
      return;
    }
    mounted_ = true;
    thread_ = std::thread([this] { Serve(); });
  }

  ~FaultyFileSystem() {
    if (mounted_) ::umount2(mountpoint_.c_str(), MNT_DETACH);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  FaultyFileSystem(const FaultyFileSystem&) = delete;
  FaultyFileSystem& operator=(const FaultyFileSystem&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  int unlinks() const { return unlinks_.load(); }
  int failedReads() const { return failedReads_.load(); }

 private:
  static constexpr uint64_t kFirstFile = 2;  // node ids; 1 is the root folder

  void Reply(uint64_t unique, int error, const void* data = nullptr, size_t size = 0) {
    fuse_out_header h{};
    h.len = static_cast<uint32_t>(sizeof h + size);
    h.error = error;
    h.unique = unique;
    std::string out(reinterpret_cast<const char*>(&h), sizeof h);
    if (size) out.append(static_cast<const char*>(data), size);
    if (::write(fd_, out.data(), out.size()) < 0) {}  // the request may have been interrupted
  }

  const File* FileOf(uint64_t node) const {
    return node >= kFirstFile && node - kFirstFile < files_.size() ? &files_[node - kFirstFile] : nullptr;
  }

  fuse_attr Attr(uint64_t node) const {
    fuse_attr a{};
    a.ino = node;
    a.atime = a.mtime = a.ctime = 1700000000;
    a.blksize = 4096;
    if (const File* f = FileOf(node)) {
      a.mode = S_IFREG | 0644;
      a.nlink = 1;
      a.size = f->content.size();
      a.blocks = (a.size + 511) / 512;
    } else {
      a.mode = S_IFDIR | 0755;
      a.nlink = 2;
    }
    return a;
  }

  std::string Listing(uint64_t from, uint32_t room) const {
    std::vector<std::pair<std::string, uint64_t>> entries = {{".", 1}, {"..", 1}};
    for (size_t i = 0; i < files_.size(); ++i) entries.push_back({files_[i].name, kFirstFile + i});
    std::string out;
    for (uint64_t i = from; i < entries.size(); ++i) {
      const auto& [name, node] = entries[i];
      size_t size = FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + name.size());
      if (out.size() + size > room) break;
      std::string rec(size, '\0');
      fuse_dirent d{};
      d.ino = node;
      d.off = i + 1;
      d.namelen = static_cast<uint32_t>(name.size());
      d.type = node == 1 ? DT_DIR : DT_REG;
      std::memcpy(rec.data(), &d, FUSE_NAME_OFFSET);
      std::memcpy(rec.data() + FUSE_NAME_OFFSET, name.data(), name.size());
      out += rec;
    }
    return out;
  }

  void Serve() {
    std::vector<char> buf(1 << 20);
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0 && (errno == EINTR || errno == ENOENT || errno == EAGAIN)) continue;
      if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return;  // unmounted
      const auto* in = reinterpret_cast<const fuse_in_header*>(buf.data());
      const char* arg = buf.data() + sizeof(fuse_in_header);
      const uint64_t node = in->nodeid;
      switch (in->opcode) {
        case FUSE_INIT: {
          const auto* init = reinterpret_cast<const fuse_init_in*>(arg);
          fuse_init_out out{};
          out.major = FUSE_KERNEL_VERSION;
          out.minor = std::min<uint32_t>(init->minor, FUSE_KERNEL_MINOR_VERSION);
          out.max_readahead = init->max_readahead;
          out.max_background = 16;
          out.congestion_threshold = 12;
          out.max_write = 128 * 1024;
          out.time_gran = 1;
          Reply(in->unique, 0, &out, sizeof out);
          break;
        }
        case FUSE_LOOKUP: {
          std::string name(arg);
          uint64_t found = 0;
          for (size_t i = 0; i < files_.size(); ++i)
            if (node == 1 && files_[i].name == name) found = kFirstFile + i;
          if (!found) {
            Reply(in->unique, -ENOENT);
            break;
          }
          fuse_entry_out e{};
          e.nodeid = found;
          e.attr = Attr(found);
          Reply(in->unique, 0, &e, sizeof e);
          break;
        }
        case FUSE_GETATTR: {
          fuse_attr_out a{};
          a.attr = Attr(node);
          Reply(in->unique, 0, &a, sizeof a);
          break;
        }
        case FUSE_OPEN: {
          const auto* open = reinterpret_cast<const fuse_open_in*>(arg);
          if ((open->flags & O_ACCMODE) != O_RDONLY) {
            Reply(in->unique, -EROFS);
            break;
          }
          fuse_open_out o{};
          o.open_flags = FOPEN_DIRECT_IO;
          Reply(in->unique, 0, &o, sizeof o);
          break;
        }
        case FUSE_READ: {
          const auto* r = reinterpret_cast<const fuse_read_in*>(arg);
          const File* f = FileOf(node);
          if (!f) {
            Reply(in->unique, -EISDIR);
            break;
          }
          if (r->offset >= f->failFrom) {
            ++failedReads_;
            Reply(in->unique, -EIO);
            break;
          }
          size_t end = std::min<size_t>({f->content.size(), f->failFrom, r->offset + r->size});
          size_t begin = std::min<size_t>(r->offset, end);
          Reply(in->unique, 0, f->content.data() + begin, end - begin);
          break;
        }
        case FUSE_OPENDIR: {
          fuse_open_out o{};
          Reply(in->unique, node == 1 ? 0 : -ENOTDIR, &o, node == 1 ? sizeof o : 0);
          break;
        }
        case FUSE_READDIR: {
          const auto* r = reinterpret_cast<const fuse_read_in*>(arg);
          std::string list = Listing(r->offset, r->size);
          Reply(in->unique, 0, list.data(), list.size());
          break;
        }
        case FUSE_STATFS: {
          fuse_statfs_out s{};
          s.st.bsize = s.st.frsize = 4096;
          s.st.namelen = 255;
          Reply(in->unique, 0, &s, sizeof s);
          break;
        }
        case FUSE_UNLINK:
          ++unlinks_;
          Reply(in->unique, -EACCES);
          break;
        case FUSE_RELEASE:
        case FUSE_RELEASEDIR:
        case FUSE_FLUSH:
        case FUSE_ACCESS:
        case FUSE_DESTROY: Reply(in->unique, 0); break;
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT: break;  // no answer expected
        default: Reply(in->unique, -ENOSYS);
      }
    }
  }

  std::string mountpoint_;
  std::vector<File> files_;
  int fd_ = -1;
  bool mounted_ = false;
  std::string why_;
  std::thread thread_;
  std::atomic<int> unlinks_{0};
  std::atomic<int> failedReads_{0};
};

TEST(Faults, FileThatFailsToReadPartWay) {
  qtest::TempTree tree, results;
  const std::string mnt = tree.Dir("mnt");
  std::string block(1 << 20, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
  // Three files of one size: two good copies, and one whose first 256 KiB read
  // well before the disk "fails".
  FaultyFileSystem disk(mnt, {{"copy1.bin", block}, {"copy2.bin", block}, {"failing.bin", block, 256 * 1024}});
  if (!disk.mounted()) GTEST_SKIP() << "no FUSE mount here (" << disk.why() << "); needs root and /dev/fuse";

  qtest::TestServer server;
  qtest::OwnTempDir own(results.root().string());
  ASSERT_NO_FATAL_FAILURE(Search(server, {mnt}));
  EXPECT_GT(disk.failedReads(), 0) << "the failing part was never read";

  const std::string copy1 = mnt + "/copy1.bin", copy2 = mnt + "/copy2.bin", failing = mnt + "/failing.bin";
  // The run went on: the good pair is a group, the failing file is listed with its
  // error and belongs to no group.
  auto groups = Groups(server);
  EXPECT_TRUE(HasGroup(groups, {copy1, copy2}));
  for (const auto& g : groups) EXPECT_EQ(std::count(g.begin(), g.end(), failing), 0);
  json errors = GetJson(server, "/errors/");
  ASSERT_TRUE(errors.is_object());
  ASSERT_TRUE(errors.contains(failing)) << errors.dump();
  EXPECT_NE(errors[failing].get<std::string>().find("input/output error"), std::string::npos) << errors[failing];

  // A fix that would delete a good copy in favour of the failing file, or the
  // failing file in favour of a good copy, deletes nothing: its content cannot be
  // compared.
  for (const auto& [keep, del] : std::vector<std::pair<std::string, std::string>>{{failing, copy1}, {copy1, failing}}) {
    json body = {{"keep", {keep}}, {"delete", {del}}};
    auto r = server.Client()->Post("/fix/", body.dump(), "text/plain");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->status == 409 || r->status == 500) << r->status << " keeping " << keep;
  }
  EXPECT_EQ(disk.unlinks(), 0);
  json status = GetJson(server, "/status/");
  EXPECT_EQ(status.value("Stage", -1), 3);
}

}  // namespace
