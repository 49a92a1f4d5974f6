#pragma once
// Runs the built development stand-ins as real processes: the local service on
// a free loopback port, and the stand-in tools in a temporary home. Header-only
// so any test file can include it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "records/json.h"
#include "tests/support/temp_home.h"

namespace drovik::testing::devkit {

namespace fs = std::filesystem;

// <build>/bin under ctest; none when the variable is not set.
inline std::optional<fs::path> bin_dir() {
  const char* dir = std::getenv("DROVIK_TEST_BIN_DIR");
  if (!dir || !*dir) return std::nullopt;
  return fs::path(dir);
}

#define DEVKIT_REQUIRE_BIN()                                                        \
  do {                                                                              \
    if (!::drovik::testing::devkit::bin_dir())                                      \
      GTEST_SKIP() << "DROVIK_TEST_BIN_DIR is not set (run the tests through ctest)"; \
  } while (0)

struct Ran {
  int code = -1;  // -1: killed at the limit, or ended by a signal
  bool timed_out = false;
  std::string out;
  std::string err;
  // The stdout lines, without their line feeds.
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < out.size()) {
      auto end = out.find('\n', start);
      if (end == std::string::npos) end = out.size();
      result.push_back(out.substr(start, end - start));
      start = end + 1;
    }
    return result;
  }
};

using EnvList = std::vector<std::pair<std::string, std::string>>;

// Runs a program to its end (or kills it at the limit) and collects both streams.
inline Ran run(const fs::path& program, const std::vector<std::string>& args, const EnvList& env = {},
               int limit_ms = 30000) {
  Ran ran;
  SpawnOptions options;
  options.program = program;
  options.args = args;
  options.extra_env = env;
  auto child = spawn_process(options);
  if (!child) {
    ran.err = child.error();
    return ran;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  pollfd fds[2] = {{child->stdout_fd, POLLIN, 0}, {child->stderr_fd, POLLIN, 0}};
  std::string* sinks[2] = {&ran.out, &ran.err};
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(child->pid, SIGKILL);
      ran.timed_out = true;
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  ::waitpid(child->pid, &status, 0);
  if (!ran.timed_out && WIFEXITED(status)) ran.code = WEXITSTATUS(status);
  return ran;
}

// Whether a process runs; a zombie (the stand-in collector is reparented to
// whatever reaps orphans here, which may take its time) counts as gone.
inline bool process_alive(pid_t pid) {
  std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  auto paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  return stat[paren + 2] != 'Z';
}

// The local development service, started on a free loopback port for the
// lifetime of the object.
class LocalService {
 public:
  explicit LocalService(std::vector<std::string> args = {}) {
    auto dir = bin_dir();
    if (!dir) return;
    SpawnOptions options;
    options.program = *dir / "drovik-devkit-service";
    options.args = std::move(args);
    options.pipe_stderr = false;
    auto child = spawn_process(options);
    if (!child) return;
    pid_ = child->pid;
    out_fd_ = child->stdout_fd;
    // The address lines come first; read until the token line.
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (text.find("DROVIK_DEVKIT_TOKEN=") == std::string::npos || text.back() != '\n') {
      if (std::chrono::steady_clock::now() > deadline) break;
      pollfd p{out_fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[1024];
      ssize_t got = ::read(out_fd_, buf, sizeof buf);
      if (got <= 0) break;
      text.append(buf, static_cast<std::size_t>(got));
    }
    for (const char* key : {"DROVIK_API_URL", "DROVIK_APP_URL", "DROVIK_UPDATE_MANIFEST", "DROVIK_UPDATE_PUBKEY",
                            "DROVIK_DEVKIT_TOKEN"}) {
      auto at = text.find(std::string(key) + "=");
      if (at == std::string::npos) continue;
      auto start = at + std::string(key).size() + 1;
      values_.emplace_back(key, text.substr(start, text.find('\n', start) - start));
    }
  }
  ~LocalService() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
  }
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  bool ok() const { return !value("DROVIK_API_URL").empty(); }
  std::string value(std::string_view key) const {
    for (const auto& [k, v] : values_)
      if (k == key) return v;
    return "";
  }
  std::string api_url() const { return value("DROVIK_API_URL"); }
  std::string token() const { return value("DROVIK_DEVKIT_TOKEN"); }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::vector<std::pair<std::string, std::string>> values_;
};

// A temporary home in which the stand-in tools run against a service. Stops
// the collector the tools started when it goes away.
class ToolHome {
 public:
  ToolHome() : agents_bin_(home_.path() / "agent-bin") { fs::create_directories(agents_bin_); }
  ~ToolHome() { stop_collector(); }

  const fs::path& path() const { return home_.path(); }
  TempHome& temp() { return home_; }
  fs::path config_file() const { return path() / ".config/drovik/config.json"; }
  fs::path lumbo_home() const { return path() / ".config/drovik/lumbo"; }
  fs::path agents_dir() const { return lumbo_home() / "agents"; }

  // The environment for a tool run: the home, the service, and a PATH whose
  // first folder holds the test's agent executables.
  EnvList env(const std::string& api_url, EnvList extra = {}) const {
    EnvList e = {{"HOME", path().string()},
                 {"DROVIK_API_URL", api_url},
                 {"PATH", agents_bin_.string() + ":/usr/bin:/bin"},
                 {"DROVIK_DEVKIT_SIGNIN", "auto"},
                 {"DROVIK_DEVKIT_FAIL", ""},
                 {"DROVIK_DEVKIT_VERSION", ""},
                 {"DROVIK_DEVKIT_NO_SYSTEMD", "1"},
                 {"LUMBO_BIN_DIR", ""}};
    for (auto& [k, v] : extra) {
      bool replaced = false;
      for (auto& [ek, ev] : e)
        if (ek == k) ev = v, replaced = true;
      if (!replaced) e.emplace_back(k, v);
    }
    return e;
  }

  // A small executable that prints its version, as an installed agent would.
  fs::path place_agent(const std::string& name, const std::string& version, const fs::path& dir = {}) {
    fs::path target = (dir.empty() ? agents_bin_ : dir) / name;
    fs::create_directories(target.parent_path());
    home_.write(target, "#!/bin/sh\necho '" + version + "'\n");
    fs::permissions(target, fs::perms::owner_all);
    return target;
  }

  std::vector<fs::path> enrollment_dirs() const {
    std::vector<fs::path> dirs;
    std::error_code ec;
    for (auto it = fs::directory_iterator(agents_dir(), ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      if (it->is_directory()) dirs.push_back(it->path());
    std::sort(dirs.begin(), dirs.end());
    return dirs;
  }

  Json host_json(const fs::path& dir) const {
    return Json::parse(read_file(dir / "host.json"), nullptr, false);
  }

  std::optional<pid_t> collector_pid() const {
    std::string text = read_file(lumbo_home() / "lumbod.pid");
    if (text.empty()) return std::nullopt;
    return static_cast<pid_t>(std::atol(text.c_str()));
  }

  void stop_collector() const {
    auto pid = collector_pid();
    if (!pid || *pid <= 0) return;
    std::string cmdline = read_file(fs::path("/proc") / std::to_string(*pid) / "cmdline");
    if (cmdline.find("lumbo") == std::string::npos) return;
    ::kill(*pid, SIGTERM);
    for (int i = 0; i < 100 && process_alive(*pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

 private:
  TempHome home_;
  fs::path agents_bin_;
};

inline Ran drovik(const ToolHome& home, const std::string& api_url, const std::vector<std::string>& args,
                  EnvList extra = {}, int limit_ms = 30000) {
  return run(*bin_dir() / "drovik", args, home.env(api_url, std::move(extra)), limit_ms);
}

}  // namespace drovik::testing::devkit
