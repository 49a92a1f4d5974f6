// Lines per second through the tool runner: a stand-in `drovik` prints a
// million short lines; the runner splits and decodes them and sends each as a
// tool event to a channel that serialises it as JSON, as the page transport
// does. The baseline is the same tool's output piped into `cat > /dev/null`,
// timed in the same run, rounds interleaved.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <vector>

#include "base/activity.h"
#include "base/channel.h"
#include "base/task_runner.h"
#include "platform/process.h"
#include "sidecar/runner.h"
#include "sidecar/running.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr long kLines = 1'000'000;
constexpr int kRounds = 5;

class SerialisingChannel : public drovik::EventChannel {
 public:
  // As the page transport does: wrap the event with the channel id and its
  // index, serialise it, and queue the text for the next batch to the page.
  bool send(drovik::OrderedJson message) override {
    std::lock_guard lock(mutex_);
    drovik::OrderedJson wire = {{"c", 1}, {"i", events_}, {"d", std::move(message)}};
    if (!batch_.empty()) batch_ += ',';
    batch_ += wire.dump();
    if (batch_.size() > (1u << 20)) batch_.clear();
    ++events_;
    return true;
  }
  void end() override {
    std::lock_guard lock(mutex_);
    ended_ = true;
    done_.notify_all();
  }
  long wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return ended_; });
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  long events_ = 0;
  std::string batch_;
  bool ended_ = false;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  std::string templ = (fs::temp_directory_path() / "drovik-sidecar-bench-XXXXXX").string();
  if (!mkdtemp(templ.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  fs::path dir = templ;
  fs::path lines = dir / "lines.txt";
  {
    std::ofstream out(lines, std::ios::binary);
    for (long i = 0; i < kLines; ++i) out << "line " << i << " of the tool\n";
  }
  fs::path tool = dir / "drovik";
  std::ofstream(tool) << "#!/bin/sh\nexec cat '" << lines.string() << "'\n";
  fs::permissions(tool, fs::perms::owner_all);

  drovik::Activity activity([](int) {});
  drovik::Running running;
  drovik::TaskRunner tasks;
  drovik::RunnerConfig config;
  config.bundle_dir = dir;
  const std::vector<std::string> args = {"agent", "status", "--json"};

  std::vector<double> runner_rates, cat_rates;
  for (int round = 0; round < kRounds; ++round) {
    auto channel = std::make_shared<SerialisingChannel>();
    auto start = Clock::now();
    auto id = drovik::run_sidecar(args, channel, {running, activity, tasks}, config);
    if (!id) {
      std::cerr << id.error() << "\n";
      return 1;
    }
    long events = channel->wait();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (events != kLines + 1) {
      std::cerr << "expected " << kLines + 1 << " events, got " << events << "\n";
      return 1;
    }
    runner_rates.push_back(kLines / seconds);

    drovik::SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", "\"$0\" agent status --json | cat > /dev/null", tool.string()};
    options.pipe_stdout = false;
    options.pipe_stderr = false;
    start = Clock::now();
    auto child = drovik::spawn_process(options);
    if (!child) {
      std::cerr << child.error() << "\n";
      return 1;
    }
    int status = 0;
    waitpid(child->pid, &status, 0);
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    cat_rates.push_back(kLines / seconds);
  }

  double runner = median(runner_rates);
  double cat = median(cat_rates);
  std::cout << "lines per round: " << kLines << ", rounds: " << kRounds << " (medians)\n";
  std::cout << "runner -> JSON channel: " << static_cast<long>(runner) << " lines/s\n";
  std::cout << "cat > /dev/null:        " << static_cast<long>(cat) << " lines/s\n";
  std::cout << "ratio runner/cat:       " << runner / cat << "\n";
  fs::remove_all(dir);
  return 0;
}
