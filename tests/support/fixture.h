// Test fixtures: a temporary folder tree, a captured diagnostic output, and a real
// service on an ephemeral loopback port.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qtest {

// A temporary folder removed (with everything under it) when the object goes.
class TempTree {
 public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // Absolute path of rel under the root.
  std::string Path(const std::string& rel) const;
  // Writes a file (making its folders) and returns its absolute path.
  std::string File(const std::string& rel, const std::string& content);
  std::string Dir(const std::string& rel);

 private:
  std::filesystem::path root_;
};

// Collects the engine's diagnostic lines while alive.
class CapturedLines {
 public:
  CapturedLines();
  ~CapturedLines();
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The whole service (guard, routes, static files) on 127.0.0.1 and a free port.
// Requests from Client() carry the Host header the guard accepts.
class TestServer {
 public:
  TestServer();
  ~TestServer();
  int port() const { return port_; }
  std::unique_ptr<httplib::Client> Client() const;
  httplib::Headers HostHeader() const;

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

// Initialises the engine and the asset store once per test process.
void InitOnce();

// Reads a whole file; "" when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace qtest
