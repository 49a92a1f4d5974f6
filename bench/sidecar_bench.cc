// Lines per second through the tool runner: a stand-in `drovik` prints a
// million short lines; the runner splits and decodes them and sends each as a
// tool event on a page channel, which serialises it into the outbox's batches;
// a thread takes the batches and acknowledges them as a page would. The baseline is the same tool's output piped into `cat > /dev/null`,
// timed in the same run, rounds interleaved. Then the time for lines without
// a break of 16, 32 and 64 MiB. With --flood-once: one run of the devkit
// stand-in's flood, for the page benchmark (bench/flood_bench.mjs).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>
#include <optional>
#include <string_view>
#include <vector>

#include "base/activity.h"
#include "base/channel.h"
#include "base/task_runner.h"
#include "platform/page_outbox.h"
#include "platform/process.h"
#include "sidecar/line_splitter.h"
#include "sidecar/runner.h"
#include "sidecar/running.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr long kLines = 1'000'000;
constexpr int kRounds = 5;

// The page transport without a page: the real page channel and outbox, and a
// thread in the main loop's place that takes each batch and acknowledges it at
// once. Counts the events of one run and tells when its end has been taken.
class Transport {
 public:
  Transport() {
    drovik::PageOutbox::Hooks hooks;
    hooks.schedule_drain = [this] {
      std::lock_guard lock(mutex_);
      wake_ = true;
      changed_.notify_all();
    };
    hooks.may_wait = [this] { return std::this_thread::get_id() != taker_.get_id(); };
    outbox_ = std::make_shared<drovik::PageOutbox>(std::move(hooks), drovik::PageOutbox::Limits{});
    taker_ = std::thread([this] { take(); });
  }
  ~Transport() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
      changed_.notify_all();
    }
    taker_.join();
  }

  class Channel : public drovik::EventChannel {
   public:
    Channel(Transport& transport, std::shared_ptr<drovik::EventChannel> inner)
        : transport_(transport), inner_(std::move(inner)) {}
    bool send(drovik::OrderedJson message, std::stop_token stop) override {
      if (!inner_->send(std::move(message), std::move(stop))) return false;
      ++events_;
      return true;
    }
    void end(std::optional<drovik::OrderedJson> last) override {
      if (last) ++events_;
      inner_->end(std::move(last));
      std::lock_guard lock(transport_.mutex_);
      ended_ = true;
      transport_.changed_.notify_all();
    }
    // Waits until the run's end has been taken; returns the events sent.
    long wait() {
      std::unique_lock lock(transport_.mutex_);
      transport_.changed_.wait(lock, [&] { return ended_ && transport_.outbox_->held_bytes() == 0; });
      return events_;
    }

   private:
    Transport& transport_;
    std::shared_ptr<drovik::EventChannel> inner_;
    std::atomic<long> events_{0};
    bool ended_ = false;
  };

  std::shared_ptr<Channel> open() {
    return std::make_shared<Channel>(*this, drovik::open_page_channel(1, outbox_));
  }

 private:
  void take() {
    std::unique_lock lock(mutex_);
    while (!quit_) {
      changed_.wait(lock, [&] { return wake_ || quit_; });
      wake_ = false;
      lock.unlock();
      while (auto batch = outbox_->take_batch()) outbox_->acknowledge(batch->number);
      lock.lock();
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool wake_ = false;
  bool quit_ = false;
  std::shared_ptr<drovik::PageOutbox> outbox_;
  std::thread taker_;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Timed {
  double seconds = 0;
  long events = 0;
};

// One run of the tool in `dir` through the runner, to the end of its channel.
std::optional<Timed> time_run(const fs::path& dir, const std::vector<std::string>& args) {
  static drovik::Activity activity([](int) {});
  static drovik::Running running;
  static drovik::TaskRunner tasks;
  static Transport transport;
  drovik::RunnerConfig config;
  config.bundle_dir = dir;
  auto channel = transport.open();
  auto start = Clock::now();
  auto id = drovik::run_sidecar(args, channel, {running, activity, tasks}, config);
  if (!id) {
    std::cerr << id.error() << "\n";
    return std::nullopt;
  }
  Timed timed;
  timed.events = channel->wait();
  timed.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return timed;
}

fs::path make_dir() {
  std::string templ = (fs::temp_directory_path() / "drovik-sidecar-bench-XXXXXX").string();
  if (!mkdtemp(templ.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return templ;
}

void write_tool(const fs::path& dir, const std::string& body) {
  std::ofstream(dir / "drovik") << "#!/bin/sh\n" << body << "\n";
  fs::permissions(dir / "drovik", fs::perms::owner_all);
}

// --flood-once: the devkit stand-in's flood (as the page benchmark runs it)
// through the runner alone, once; prints lines per second.
int flood_once() {
  const char* bin = std::getenv("DROVIK_BIN_DIR");
  if (!bin) {
    std::cerr << "DROVIK_BIN_DIR is not set\n";
    return 1;
  }
  setenv("DROVIK_DEVKIT_FAIL", "logout:flood", 1);
  setenv("DROVIK_DEVKIT_FLOOD_LINES", std::to_string(kLines).c_str(), 1);
  auto timed = time_run(bin, {"logout"});
  if (!timed || timed->events != kLines + 1) return 1;
  std::cout << static_cast<long>(kLines / timed->seconds) << "\n";
  return 0;
}

// Unbroken lines of growing length: the time per MiB stays flat when every
// byte is looked at once.
int long_lines(const fs::path& dir) {
  std::cout << "\nline without a break -> pieces of " << drovik::LineSplitter::kMaxPiece << " bytes (medians of "
            << kRounds << ")\n";
  std::cout << "  MiB   seconds   MiB/s   events\n";
  for (long mib : {16, 32, 64}) {
    write_tool(dir, "head -c " + std::to_string(mib << 20) + " /dev/zero | tr '\\0' x");
    std::vector<double> seconds;
    long events = 0;
    for (int round = 0; round < kRounds; ++round) {
      auto timed = time_run(dir, {"agent", "status", "--json"});
      if (!timed) return 1;
      seconds.push_back(timed->seconds);
      events = timed->events;
    }
    double s = median(seconds);
    std::printf("  %3ld   %7.3f   %5.0f   %ld\n", mib, s, mib / s, events);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--flood-once") return flood_once();
  fs::path dir = make_dir();
  fs::path lines = dir / "lines.txt";
  {
    std::ofstream out(lines, std::ios::binary);
    for (long i = 0; i < kLines; ++i) out << "line " << i << " of the tool\n";
  }
  write_tool(dir, "exec cat '" + lines.string() + "'");
  fs::path tool = dir / "drovik";
  const std::vector<std::string> args = {"agent", "status", "--json"};

  std::vector<double> runner_rates, cat_rates;
  for (int round = 0; round < kRounds; ++round) {
    auto timed = time_run(dir, args);
    if (!timed) return 1;
    if (timed->events != kLines + 1) {
      std::cerr << "expected " << kLines + 1 << " events, got " << timed->events << "\n";
      return 1;
    }
    runner_rates.push_back(kLines / timed->seconds);

    drovik::SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", "\"$0\" agent status --json | cat > /dev/null", tool.string()};
    options.pipe_stdout = false;
    options.pipe_stderr = false;
    auto start = Clock::now();
    auto child = drovik::spawn_process(options);
    if (!child) {
      std::cerr << child.error() << "\n";
      return 1;
    }
    int status = 0;
    waitpid(child->pid, &status, 0);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    cat_rates.push_back(kLines / seconds);
  }

  double runner = median(runner_rates);
  double cat = median(cat_rates);
  std::cout << "lines per round: " << kLines << ", rounds: " << kRounds << " (medians)\n";
  std::cout << "runner -> page outbox:  " << static_cast<long>(runner) << " lines/s\n";
  std::cout << "cat > /dev/null:        " << static_cast<long>(cat) << " lines/s\n";
  std::cout << "ratio runner/cat:       " << runner / cat << "\n";
  int code = long_lines(dir);
  fs::remove_all(dir);
  return code;
}
