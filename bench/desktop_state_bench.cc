// desktop_state latency with 1, 10 and 100 enrollment folders and a collector
// answering on 127.0.0.1, beside two baselines measured in the same run: the same
// host.json reads alone, and those reads plus the same HTTP GET without any JSON work.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench.h"
#include "cli_install/install_state.h"
#include "platform/http.h"
#include "records/enrollments.h"
#include "records/env.h"
#include "records/text_file.h"
#include "state/desktop_state.h"

namespace fs = std::filesystem;
using drovik::bench::Timings;

namespace {

// A minimal collector: one request per connection, a fixed JSON status answer.
class Collector {
 public:
  Collector() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // The address is zeroed, so it asks for port 0 on loopback; the kernel picks a free port and
    // getsockname reads back which one, so parallel runs never clash on a fixed port.
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::listen(fd_, 64);
    // The thread starts only after listen, so connections made as soon as the constructor returns
    // wait in the backlog of 64 rather than being refused.
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ is set before the socket is shut down: the blocked accept4 then fails, the loop's
  // continue rechecks stop_ and ends, and join can return.
  ~Collector() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void serve() {
    const std::string body =
        R"({"uptime_s":3600,"spool_depth":0,"last_ingest_at":"2025-06-01T10:00:00Z","last_refused_at":null,)"
        R"("last_error":null,"refused":{"total":0,"retryable":0,"next_retry_at":null},)"
        R"("agents":[{"runtime":"claude-code","key":"k1","label":"Claude Code","last_seen_at":"2025-06-01T10:00:00Z",)"
        R"("sessions_live":1,"sessions_total":12}],"connected":[]})";
    // The reply is built once and sent unchanged for every request; Content-Length comes from the
    // body's size, and Connection: close matches the one-request-per-connection loop.
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    while (!stop_) {
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept is skipped rather than treated as fatal; the loop ends only through stop_.
      if (client < 0) continue;
      std::string request;
      char buffer[4096];
      // Only the request head is read, up to the blank line; any body is ignored, and a read of
      // zero or an error stops reading but the fixed reply is still written.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      ssize_t ignored = ::write(client, reply.data(), reply.size());
      (void)ignored;
      ::close(client);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The folder is wiped first so each round holds exactly `count` enrollments, which the
// enrollment_list check in main relies on when it aborts on any other size.
void write_enrollments(const fs::path& agents, int count, int port) {
  fs::remove_all(agents);
  for (int i = 0; i < count; ++i) {
    fs::path dir = agents / ("host-" + std::to_string(i));
    fs::create_directories(dir);
    // The first folder is the live one; the others are older, revoked enrollments.
    std::string revoked = i == 0 ? "null" : "\"2025-02-01T00:00:00Z\"";
    // Each host.json carries the collector's port; enrolled_at varies as day 10 + i % 18 (for i =
    // 25 that is day 17), so the 100-folder round does not hold identical dates.
    std::ofstream(dir / "host.json")
        << R"({"host_enrollment_id":"he_)" << i << R"(","agent_key":"box-)" << i
        << R"(","organization_id":"org_1","workspace_id":"ws_1","org_slug":"acme","workspace_slug":"main",)"
        << R"("api_url":"https://api.drovik.dev","host_status":"active","port":)" << port
        << R"(,"local_token":"lt_)" << i << R"(","hostname":"box","os_user":"me","platform":"linux",)"
        << R"("harnesses":["claude-code","codex"],"managed":false,"wrapper_version":"2.1.5",)"
        << R"("hook_command":"/home/me/.local/share/drovik/bin/2.1.5/lumbo hook","daemon_command":"lumbod",)"
        << R"("enrolled_at":"2025-01-)" << (10 + i % 18) << R"(T00:00:00Z","expires_at":"2026-01-01T00:00:00Z",)"
        << R"("revoked_at":)" << revoked << R"(,"bundle":{"version":3,"mode":"observe","expires_at":"2026"}})";
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 300;
  // HOME points at the scratch folder and these variables are unset, so agents_dir and every other
  // location derived from env land inside it.
  const drovik::bench::ScratchHome home({"LUMBO_HOME", "XDG_DATA_HOME", "DROVIK_API_URL"});
  if (!home.made()) return 1;

  Collector collector;
  const drovik::Env env = drovik::read_env();
  drovik::CliInstallState install(drovik::pending_report(env));
  const std::string status_url = "http://127.0.0.1:" + std::to_string(collector.port()) + "/status";

  std::printf("desktop_state, collector answering on 127.0.0.1 (%d runs each, ms)\n", runs);
  // Columns of 12 and 38 characters, three decimals, and the 0.50 and 0.99 quantiles as p50 and
  // p99.
  const drovik::bench::Table table(12, 38, 3, 0.50, 0.99);
  table.header("enrollments", "p50", "p99");
  for (int count : {1, 10, 100}) {
    // The enrollments are rewritten before any timing of this round, so file creation is never
    // measured.
    write_enrollments(drovik::agents_dir(env), count, collector.port());
    // Each measure gets five uncounted warm-up calls before its timed runs.
    const Timings reads(runs, 5, [&] {
      for (const auto& entry : fs::directory_iterator(drovik::agents_dir(env))) {
        auto text = drovik::read_text_file(entry.path() / "host.json");
        (void)text;
      }
    });
    const Timings reads_and_get(runs, 5, [&] {
      for (const auto& entry : fs::directory_iterator(drovik::agents_dir(env))) {
        auto text = drovik::read_text_file(entry.path() / "host.json");
        (void)text;
      }
      drovik::HttpRequest request;
      request.url = status_url;
      // The bearer token is the first enrollment's local_token; the collector never checks it.
      request.headers = {{"Authorization", "Bearer lt_0"}};
      request.timeout = std::chrono::milliseconds(1500);
      // The proxy is turned off so the GET goes straight to the loopback collector.
      request.use_proxy = false;
      auto response = drovik::http_request(request);
      if (!response || response->status != 200) std::abort();
    });
    const Timings list(runs, 5, [&] {
      auto records = drovik::enrollment_list(env);
      // A wrong record count aborts the run rather than printing a figure for the wrong input.
      if (records.size() != static_cast<std::size_t>(count)) std::abort();
    });
    const Timings state(runs, 5, [&] {
      auto value = drovik::desktop_state(install);
      if (value["daemon"].is_null()) std::abort();  // the probe must have reached the collector
    });
    const std::string group = std::to_string(count);
    table.row(group, "baseline: host.json reads", reads);
    table.row(group, "baseline: reads + GET /status", reads_and_get);
    table.row(group, "enrollment_list (reads + parse + sort)", list);
    table.row(group, "desktop_state", state);
  }
  return 0;
}
