// log_tail(120) on a 1 MiB and a 1 GiB sparse collector log, beside `tail -n 120`
// on the same files and a bare read of the same 256 KiB window, all in one run.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench.h"
#include "records/env.h"
#include "state/collector_control.h"

namespace fs = std::filesystem;
using drovik::bench::Timings;

namespace {

// A log of `size` bytes: a hole, then 400 KiB of ordinary log lines at the end.
void make_log(const fs::path& path, off_t size) {
  // Builds at least 400 KiB of numbered lines. The hole before them makes the file exactly size
  // bytes long.
  std::string lines;
  for (int i = 0; lines.size() < 400 * 1024; ++i) {
    lines += "2025-06-01T10:00:00.000Z INFO ingest accepted event " + std::to_string(i) +
             " runtime=claude-code session=s-1234 spool_depth=0\n";
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Growing the file to size minus the lines' length leaves a hole of that length. For 1 MiB that
  // is 1048576 minus a little over 409600 bytes, and the lines are then appended to reach size.
  if (fd < 0 || ::ftruncate(fd, size - static_cast<off_t>(lines.size())) != 0) std::abort();
  ::lseek(fd, 0, SEEK_END);
  if (::write(fd, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) std::abort();
  ::close(fd);
}

// The tail process runs to its end, so each timing includes starting that process.
void run_tail(const fs::path& log) {
  drovik::SpawnOptions options;
  options.program = "tail";
  options.args = {"-n", "120", log.string()};
  drovik::bench::run_to_end(std::move(options));
}

void read_window(const fs::path& log) {
  int fd = ::open(log.c_str(), O_RDONLY);
  off_t size = ::lseek(fd, 0, SEEK_END);
  std::string buffer(drovik::kLogTailWindow, '\0');
  // Reads the last window of the file, starting at 0 when the file is shorter than the window.
  ssize_t n = ::pread(fd, buffer.data(), buffer.size(), std::max<off_t>(0, size - off_t(buffer.size())));
  ::close(fd);
  // A read that returns nothing aborts the run rather than timing an empty read.
  if (n <= 0) std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults to 200 runs. A non-numeric argument gives 0 through atoi.
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  const drovik::bench::ScratchHome home({"LUMBO_HOME"});
  if (!home.made()) return 1;
  const drovik::Env env = drovik::read_env();
  const fs::path log = drovik::collector_log(env);
  fs::create_directories(log.parent_path());

  std::printf("log_tail(120) (%d runs each, ms)\n", runs);
  const drovik::bench::Table table(10, 34, 3, 0.50, 0.99);
  table.header("log size", "p50", "p99");
  // The log is rewritten for each size, and all three measurements then read the same file.
  for (off_t size : {off_t(1) << 20, off_t(1) << 30}) {
    make_log(log, size);
    // Only two sizes are looped over, so any size other than 1 MiB is labelled 1 GiB.
    const char* label = size == (off_t(1) << 20) ? "1 MiB" : "1 GiB";
    const Timings bare(runs, 3, [&] { read_window(log); });
    const Timings tail(runs, 3, [&] { run_tail(log); });
    const Timings ours(runs, 3, [&] {
      auto text = drovik::log_tail(env, 120);
      // A missing or empty tail aborts, because the end of each file is always lines.
      if (!text || text->empty()) std::abort();
    });
    table.row(label, "baseline: pread of the 256 KiB window", bare);
    table.row(label, "baseline: tail -n 120 (process)", tail);
    table.row(label, "log_tail", ours);
  }
  return 0;
}
