#pragma once
// Real HTTP endpoints on 127.0.0.1 for tests: a cpp-httplib server on an
// ephemeral port, and a listener that accepts connections but never answers.
#include <httplib.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace drovik::testing {

// What a handler saw; kept so tests can check what reached the wire.
struct SeenRequest {
  std::string method;
  std::string path;
  std::string query;  // the raw target after "?", if any
  httplib::Headers headers;
  std::string body;
};

class HttpServer {
 public:
  // `routes` registers handlers before the server starts listening.
  explicit HttpServer(const std::function<void(httplib::Server&)>& routes);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Every request that reached a handler, in arrival order.
  std::vector<SeenRequest> seen() const;
  std::size_t request_count() const;

 private:
  void record(const httplib::Request& request);

  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;
};

// Accepts TCP connections (the kernel completes them from the backlog) and never
// reads or answers: a peer that hangs after connecting.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = -1;
};

// A port on 127.0.0.1 where nothing listens (bound once, then released).
int unused_port();

}  // namespace drovik::testing
