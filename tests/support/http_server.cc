/*
 * Loopback HTTP endpoints for tests: HttpServer serves the caller's routes from a background
 * thread and records each request under a mutex, SilentServer listens on a socket it never accepts
 * from, and unused_port returns a port whose socket is already closed.
 */
#include "tests/support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace drovik::testing {
namespace {

// A TCP socket bound to an ephemeral port on 127.0.0.1; returns the fd and port.
std::pair<int, int> bind_loopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free ephemeral port, which getsockname reads back below.
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  // sin_port is in network byte order, hence ntohs.
  return {fd, ntohs(address.sin_port)};
}

}  // namespace

HttpServer::HttpServer(const std::function<void(httplib::Server&)>& routes) {
  // Runs for every request, routed or not, after its body has been read and
  // before the answer is written, so a client never sees an answer unrecorded.
  server_.set_post_routing_handler([this](const httplib::Request& request, httplib::Response&) { record(request); });
  // Routes are added before binding, so no request can arrive ahead of its handler.
  routes(server_);
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind the test server");
  // listen_after_bind blocks while serving, so it runs on its own thread; the wait loop after it
  // keeps the constructor from returning until the server reports running, so callers may connect
  // at once.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpServer::~HttpServer() {
  // stop makes listen_after_bind return, which lets the join below finish.
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

void HttpServer::record(const httplib::Request& request) {
  SeenRequest seen{request.method, request.path, {}, request.headers, request.body};
  auto question = request.target.find('?');
  // Keeps what follows the first "?", e.g. target "/a?x=1&y=2" gives "x=1&y=2"; a target without
  // "?" leaves query empty.
  if (question != std::string::npos) seen.query = request.target.substr(question + 1);
  std::lock_guard lock(mutex_);
  seen_.push_back(std::move(seen));
}

std::vector<SeenRequest> HttpServer::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::size_t HttpServer::request_count() const {
  std::lock_guard lock(mutex_);
  return seen_.size();
}

SilentServer::SilentServer() {
  auto [fd, port] = bind_loopback();
  fd_ = fd;
  port_ = port;
  if (::listen(fd_, 16) != 0) throw std::runtime_error("listen failed");
}

SilentServer::~SilentServer() {
  if (fd_ >= 0) ::close(fd_);
}

int unused_port() {
  auto [fd, port] = bind_loopback();
  ::close(fd);
  return port;
}

}  // namespace drovik::testing
