// A second install_cli on a machine that is already linked: how long it takes and
// how many files it rewrites (it should rewrite none). Beside it, in the same run,
// the first install on a fresh machine and a baseline of the reads any check must
// make (desktop.json and the two links).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cli_install/install.h"
#include "cli_install/install_state.h"
#include "records/desktop_settings.h"
#include "records/env.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// inode and modification time of every file and link under `root`.
std::map<std::string, std::string> identities(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code error;
  // The error_code overload makes an unreadable entry end the walk instead of throwing.
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    struct stat st {};
    // lstat describes links themselves rather than their targets; directories are left out.
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    // A file replaced by a new one gets a new inode, and one written in place gets a new
    // nanosecond mtime, so either change alters this string.
    out[it->path().string()] = std::to_string(st.st_ino) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
                               std::to_string(st.st_mtim.tv_nsec);
  }
  return out;
}

double percentile(std::vector<double> samples, double p) {
  std::sort(samples.begin(), samples.end());
  // The index is p × (n − 1) truncated: with 200 samples p99 is 0.99 × 199 = 197.01, index 197;
  // with the 5 first-install samples it is 3.96, index 3, the second largest.
  return samples[static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1))];
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The shipped tools: the built stand-ins when DROVIK_BIN_DIR names them, else 8 MB of bytes each.
void make_bundle(const fs::path& bundle) {
  fs::create_directories(bundle);
  const char* bin = std::getenv("DROVIK_BIN_DIR");
  for (auto tool : drovik::kToolNames) {
    // With DROVIK_BIN_DIR unset, or a tool missing from it, the tool is a file of 8 << 20 bytes, 8
    // MiB of 'x'.
    fs::path source = bin ? fs::path(bin) / std::string(tool) : fs::path();
    if (bin && fs::is_regular_file(source)) {
      fs::copy_file(source, bundle / std::string(tool), fs::copy_options::overwrite_existing);
    } else {
      std::ofstream(bundle / std::string(tool), std::ios::binary) << std::string(8 << 20, 'x');
    }
  }
}

}  // namespace

int main() {
  using namespace drovik;
  // The homes are made under the current directory and are not removed afterwards.
  const fs::path scratch = fs::current_path();
  constexpr int kRuns = 200;
  ::unsetenv("SHELL");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("LUMBO_HOME");

  std::vector<double> first, second, baseline;
  std::size_t rewritten = 0;
  // Five machines, each a fresh HOME with its own bundle and install state.
  for (int machine = 0; machine < 5; ++machine) {
    const fs::path home = scratch / ("home-" + std::to_string(machine));
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    InstallEnv install_env;
    install_env.env = read_env();
    install_env.bundle = home / "app";
    // The link directory comes first on the process path.
    install_env.process_path = link_dir(install_env.env).string() + ":/usr/bin:/bin";
    make_bundle(*install_env.bundle);
    CliInstallState state(pending_report(install_env.env));

    auto start = Clock::now();
    auto reply = install_cli(install_env, state);
    first.push_back(micros(Clock::now() - start));
    // The first install must report "linked"; anything else stops the run with the reply or the
    // error.
    if (!reply || (*reply)["state"] != "linked") {
      std::fprintf(stderr, "first install did not link: %s\n", reply ? reply->dump().c_str() : reply.error().c_str());
      return 1;
    }

    // Identities are taken after the first install, so only what the later runs change is counted.
    const auto before = identities(home);
    // kRuns / 5 = 40 runs per machine, 200 over the five machines, the count printed at the end.
    for (int run = 0; run < kRuns / 5; ++run) {
      start = Clock::now();
      auto again = install_cli(install_env, state);
      second.push_back(micros(Clock::now() - start));
      if (!again || (*again)["state"] != "already") {
        std::fprintf(stderr, "second install: %s\n", again ? again->dump().c_str() : again.error().c_str());
        return 1;
      }
      // The baseline repeats the reads any check makes: desktop.json and the two link states.
      start = Clock::now();
      Json settings = load_desktop_settings(home);
      auto links = link_states(install_env.env);
      baseline.push_back(micros(Clock::now() - start));
      if (settings.empty() || links.size() != 2) return 1;
    }
    const auto after = identities(home);
    // A file that is new, or whose inode or mtime differs from before, counts as rewritten.
    for (const auto& [path, identity] : after) {
      auto it = before.find(path);
      if (it == before.end() || it->second != identity) ++rewritten;
    }
    // Files that disappeared are added as the shortfall between the two counts.
    rewritten += before.size() > after.size() ? before.size() - after.size() : 0;
  }

  std::printf("%-44s %10s %10s\n", "measure", "p50 (us)", "p99 (us)");
  std::printf("%-44s %10.0f %10.0f\n", "first install_cli (fresh machine, 5 runs)", percentile(first, 0.5),
              percentile(first, 0.99));
  std::printf("%-44s %10.0f %10.0f\n", "second install_cli (already linked)", percentile(second, 0.5),
              percentile(second, 0.99));
  std::printf("%-44s %10.0f %10.0f\n", "baseline: read desktop.json + link states", percentile(baseline, 0.5),
              percentile(baseline, 0.99));
  std::printf("files rewritten by %d second runs: %zu\n", kRuns, rewritten);
  // The exit status is nonzero when any file was rewritten, so the run also works as a check.
  return rewritten == 0 ? 0 : 1;
}
