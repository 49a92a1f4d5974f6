#pragma once
// What the native benchmarks share: a scratch HOME, timing a piece of work
// over many runs, running a program to its end, and the rows of the table
// each prints. Header only; every *_bench.cc stays one program.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/process.h"

namespace drovik::bench {

namespace fs = std::filesystem;

// A scratch folder made the process's HOME for the life of the object; the
// named variables are unset so that every location derives from it.
class ScratchHome {
 public:
  explicit ScratchHome(std::initializer_list<const char*> unset = {}) {
    std::string templ = (fs::temp_directory_path() / "drovik-bench-XXXXXX").string();
    if (!mkdtemp(templ.data())) return;
    path_ = templ;
    setenv("HOME", path_.c_str(), 1);
    for (const char* name : unset) unsetenv(name);
  }
  ~ScratchHome() {
    if (!path_.empty()) fs::remove_all(path_);
  }
  ScratchHome(const ScratchHome&) = delete;
  ScratchHome& operator=(const ScratchHome&) = delete;

  bool made() const { return !path_.empty(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The sorted times of `runs` calls of `work` in milliseconds, after `warmups`
// calls that are not counted (they warm the page cache and the allocator).
class Timings {
 public:
  Timings(int runs, int warmups, const std::function<void()>& work) {
    for (int i = 0; i < warmups; ++i) work();
    samples_.reserve(static_cast<std::size_t>(runs));
    for (int i = 0; i < runs; ++i) {
      auto start = std::chrono::steady_clock::now();
      work();
      samples_.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(samples_.begin(), samples_.end());
  }
  // The sample at quantile q (0.5 for the median).
  double at(double q) const {
    return samples_[std::min<std::size_t>(samples_.size() - 1, static_cast<std::size_t>(q * samples_.size()))];
  }

 private:
  std::vector<double> samples_;
};

// Starts a program, reads its standard output to the end and waits for it
// with a blocking waitpid.
inline void run_to_end(SpawnOptions options) {
  auto child = spawn_process(options);
  if (!child) std::abort();
  char buffer[65536];
  while (::read(child->stdout_fd, buffer, sizeof buffer) > 0) {
  }
  close_fd(child->stdout_fd);
  close_fd(child->stderr_fd);
  ::waitpid(child->pid, nullptr, 0);
}

// A table of rows "<group> <what> <low quantile> <high quantile>" in ms.
class Table {
 public:
  Table(int group_width, int what_width, int decimals, double low_q, double high_q)
      : group_width_(group_width), what_width_(what_width), decimals_(decimals), low_q_(low_q), high_q_(high_q) {}

  void header(const char* group, const char* low, const char* high) const {
    std::printf("%-*s %-*s %8s %8s\n", group_width_, group, what_width_, "what", low, high);
  }
  void row(const std::string& group, const char* what, const Timings& t) const {
    std::printf("%-*s %-*s %8.*f %8.*f\n", group_width_, group.c_str(), what_width_, what, decimals_, t.at(low_q_),
                decimals_, t.at(high_q_));
  }

 private:
  int group_width_;
  int what_width_;
  int decimals_;
  double low_q_;
  double high_q_;
};

}  // namespace drovik::bench
