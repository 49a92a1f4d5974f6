// The login PATH probe for bash, zsh and fish, beside a bare start of the same
// shell (`-c true`, waited on without polling) and the same login command run
// without the time limit's polling, all in one run.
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

#include "cli_install/profile.h"
#include "platform/process.h"
#include "records/env.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Stats {
  double p50_ms;
  double p90_ms;
};

Stats measure(int runs, const std::function<void()>& work) {
  for (int i = 0; i < 2; ++i) work();
  std::vector<double> samples;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    work();
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[std::min<std::size_t>(samples.size() - 1, q * samples.size())]; };
  return {at(0.50), at(0.90)};
}

// Runs the program to its end with a blocking wait, reading its output.
void run_blocking(const std::string& program, std::vector<std::string> args) {
  drovik::SpawnOptions options;
  options.program = program;
  options.args = std::move(args);
  options.pipe_stderr = false;
  options.stderr_to_null = true;
  auto child = drovik::spawn_process(options);
  if (!child) std::abort();
  char buffer[4096];
  while (::read(child->stdout_fd, buffer, sizeof buffer) > 0) {
  }
  drovik::close_fd(child->stdout_fd);
  ::waitpid(child->pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 40;
  std::string templ = (fs::temp_directory_path() / "drovik-bench-XXXXXX").string();
  if (!mkdtemp(templ.data())) return 1;
  const fs::path home = templ;
  setenv("HOME", home.c_str(), 1);
  const std::string command = R"(printf '%s%s%s' '__DROVIK_PATH_BEGIN__' "$PATH" '__DROVIK_PATH_END__')";

  std::printf("login PATH probe, empty home (%d runs each, ms)\n", runs);
  std::printf("%-6s %-44s %8s %8s\n", "shell", "what", "p50", "p90");
  for (std::string name : {"bash", "zsh", "fish"}) {
    std::string shell = "/usr/bin/" + name;
    if (!fs::exists(shell)) {
      std::printf("%-6s (not installed)\n", name.c_str());
      continue;
    }
    drovik::Env env = drovik::read_env();
    env.shell = shell;
    auto bare = measure(runs, [&] { run_blocking(shell, {"-c", "true"}); });
    auto login = measure(runs, [&] { run_blocking(shell, {"-lc", command}); });
    auto probe = measure(runs, [&] {
      if (!drovik::login_path_probe(env)) std::abort();
    });
    std::printf("%-6s %-44s %8.2f %8.2f\n", name.c_str(), "baseline: shell -c true (blocking wait)", bare.p50_ms,
                bare.p90_ms);
    std::printf("%-6s %-44s %8.2f %8.2f\n", name.c_str(), "baseline: shell -lc <probe> (blocking wait)",
                login.p50_ms, login.p90_ms);
    std::printf("%-6s %-44s %8.2f %8.2f\n", name.c_str(), "login_path_probe (25 ms polls, 5 s limit)", probe.p50_ms,
                probe.p90_ms);
  }
  fs::remove_all(home);
  return 0;
}
