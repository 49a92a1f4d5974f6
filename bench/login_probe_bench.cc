// The login PATH probe for bash, zsh and fish, beside a bare start of the same
// shell (`-c true`, waited on without polling) and the same login command run
// without the time limit's polling, all in one run.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "cli_install/profile.h"
#include "records/env.h"

namespace fs = std::filesystem;
using drovik::bench::Timings;

namespace {

// Runs the program to its end with a blocking wait, reading its output.
void run_blocking(const std::string& program, std::vector<std::string> args) {
  drovik::SpawnOptions options;
  options.program = program;
  options.args = std::move(args);
  options.pipe_stderr = false;
  options.stderr_to_null = true;
  drovik::bench::run_to_end(std::move(options));
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 40;
  const drovik::bench::ScratchHome home;
  if (!home.made()) return 1;
  const std::string command = R"(printf '%s%s%s' '__DROVIK_PATH_BEGIN__' "$PATH" '__DROVIK_PATH_END__')";

  std::printf("login PATH probe, empty home (%d runs each, ms)\n", runs);
  const drovik::bench::Table table(6, 44, 2, 0.50, 0.90);
  table.header("shell", "p50", "p90");
  for (std::string name : {"bash", "zsh", "fish"}) {
    std::string shell = "/usr/bin/" + name;
    if (!fs::exists(shell)) {
      std::printf("%-6s (not installed)\n", name.c_str());
      continue;
    }
    drovik::Env env = drovik::read_env();
    env.shell = shell;
    const Timings bare(runs, 2, [&] { run_blocking(shell, {"-c", "true"}); });
    const Timings login(runs, 2, [&] { run_blocking(shell, {"-lc", command}); });
    const Timings probe(runs, 2, [&] {
      if (!drovik::login_path_probe(env)) std::abort();
    });
    table.row(name, "baseline: shell -c true (blocking wait)", bare);
    table.row(name, "baseline: shell -lc <probe> (blocking wait)", login);
    table.row(name, "login_path_probe (25 ms polls, 5 s limit)", probe);
  }
  return 0;
}
