// log_tail(120) on a 1 MiB and a 1 GiB sparse collector log, beside `tail -n 120`
// on the same files and a bare read of the same 256 KiB window, all in one run.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "records/env.h"
#include "state/collector_control.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Stats {
  double p50_ms;
  double p99_ms;
};

Stats measure(int runs, const std::function<void()>& work) {
  for (int i = 0; i < 3; ++i) work();
  std::vector<double> samples;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    work();
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[std::min<std::size_t>(samples.size() - 1, q * samples.size())]; };
  return {at(0.50), at(0.99)};
}

// A log of `size` bytes: a hole, then 400 KiB of ordinary log lines at the end.
void make_log(const fs::path& path, off_t size) {
  std::string lines;
  for (int i = 0; lines.size() < 400 * 1024; ++i) {
    lines += "2025-06-01T10:00:00.000Z INFO ingest accepted event " + std::to_string(i) +
             " runtime=claude-code session=s-1234 spool_depth=0\n";
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::ftruncate(fd, size - static_cast<off_t>(lines.size())) != 0) std::abort();
  ::lseek(fd, 0, SEEK_END);
  if (::write(fd, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) std::abort();
  ::close(fd);
}

void run_tail(const fs::path& log) {
  drovik::SpawnOptions options;
  options.program = "tail";
  options.args = {"-n", "120", log.string()};
  auto child = drovik::spawn_process(options);
  if (!child) std::abort();
  char buffer[65536];
  while (::read(child->stdout_fd, buffer, sizeof buffer) > 0) {
  }
  drovik::close_fd(child->stdout_fd);
  drovik::close_fd(child->stderr_fd);
  ::waitpid(child->pid, nullptr, 0);
}

void read_window(const fs::path& log) {
  int fd = ::open(log.c_str(), O_RDONLY);
  off_t size = ::lseek(fd, 0, SEEK_END);
  std::string buffer(drovik::kLogTailWindow, '\0');
  ssize_t n = ::pread(fd, buffer.data(), buffer.size(), std::max<off_t>(0, size - off_t(buffer.size())));
  ::close(fd);
  if (n <= 0) std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  std::string templ = (fs::temp_directory_path() / "drovik-bench-XXXXXX").string();
  if (!mkdtemp(templ.data())) return 1;
  const fs::path home = templ;
  setenv("HOME", home.c_str(), 1);
  unsetenv("LUMBO_HOME");
  const drovik::Env env = drovik::read_env();
  const fs::path log = drovik::collector_log(env);
  fs::create_directories(log.parent_path());

  std::printf("log_tail(120) (%d runs each, ms)\n", runs);
  std::printf("%-10s %-34s %8s %8s\n", "log size", "what", "p50", "p99");
  for (off_t size : {off_t(1) << 20, off_t(1) << 30}) {
    make_log(log, size);
    const char* label = size == (off_t(1) << 20) ? "1 MiB" : "1 GiB";
    auto bare = measure(runs, [&] { read_window(log); });
    auto tail = measure(runs, [&] { run_tail(log); });
    auto ours = measure(runs, [&] {
      auto text = drovik::log_tail(env, 120);
      if (!text || text->empty()) std::abort();
    });
    std::printf("%-10s %-34s %8.3f %8.3f\n", label, "baseline: pread of the 256 KiB window", bare.p50_ms, bare.p99_ms);
    std::printf("%-10s %-34s %8.3f %8.3f\n", label, "baseline: tail -n 120 (process)", tail.p50_ms, tail.p99_ms);
    std::printf("%-10s %-34s %8.3f %8.3f\n", label, "log_tail", ours.p50_ms, ours.p99_ms);
  }
  fs::remove_all(home);
  return 0;
}
