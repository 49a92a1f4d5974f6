/*
 * Checks that Running::kill_all ends every run started through run_sidecar. Each run's tool prints
 * "started" and then execs a long sleep. The test waits until each channel has seen that line, so
 * both processes are live before the kill. Afterwards it expects an empty registry, a terminated
 * event on each channel, the processes gone and the activity work count back at zero. LastEvent
 * keeps only the newest message under a mutex, and its waiters give up after 60 seconds.
 */
#include "sidecar/running.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "sidecar/runner.h"
#include "tests/support/temp_home.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Keeps the last event a run sent and whether its channel has ended.
class LastEvent : public EventChannel {
 public:
  // Always accepts. It overwrites the previous message, so only the newest one can be waited for.
  bool send(OrderedJson message, std::stop_token) override {
    std::lock_guard lock(mutex_);
    last_ = std::move(message);
    changed_.notify_all();
    return true;
  }
  void end(std::optional<OrderedJson> last) override {
    std::lock_guard lock(mutex_);
    if (last) last_ = std::move(*last);
    ended_ = true;
    changed_.notify_all();
  }
  // Returns false if 60 seconds pass without the newest event equalling message; an event already
  // overwritten before the wait starts is never seen.
  bool wait_for(const OrderedJson& message) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return last_ == message; });
  }
  OrderedJson wait_for_end() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 60s, [&] { return ended_; });
    // On timeout it yields an empty OrderedJson, so the caller's comparison with the expected end
    // event fails instead of matching a stale message.
    return ended_ ? last_ : OrderedJson();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  OrderedJson last_;
  bool ended_ = false;
};

TEST(RunningTest, KillAllEndsEveryRunStillGoing) {
  testing::TempHome home;
  // Because of exec, sleep takes over the shell's process, so the id the test later probes is the
  // sleeping process itself.
  fs::path tool = home.write("bundle/drovik", "#!/bin/sh\necho started\nexec sleep 300\n");
  fs::permissions(tool, fs::perms::owner_all);
  Activity activity([](int) {});
  Running running;
  TaskRunner tasks;
  RunnerConfig config{.bundle_dir = home.path() / "bundle"};
  SidecarServices services{running, activity, tasks};

  // One run that waits on the browser, one that counts as work.
  std::vector<std::shared_ptr<LastEvent>> channels = {std::make_shared<LastEvent>(), std::make_shared<LastEvent>()};
  const std::vector<std::vector<std::string>> commands = {{"login", "--browser"}, {"agent", "enroll"}};
  std::vector<pid_t> pids;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    auto id = run_sidecar(commands[i], channels[i], services, config);
    ASSERT_TRUE(id.has_value()) << id.error();
    pids.push_back(static_cast<pid_t>(*id));
    // Waiting for the stdout line makes sure the tool is actually running before kill_all is
    // called.
    ASSERT_TRUE(channels[i]->wait_for(line_event("stdout", "started")));
  }
  ASSERT_EQ(running.size(), 2u);

  running.kill_all();
  EXPECT_EQ(running.size(), 0u);
  for (auto& channel : channels) EXPECT_EQ(channel->wait_for_end(), terminated_event(std::nullopt));
  // Reaped by their forwarding tasks: nothing of either is left.
  for (pid_t pid : pids) {
    // Signal 0 only checks that the process exists. The loop polls for up to 500 × 10 ms = 5 s for
    // the forwarding task to reap it.
    for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_NE(::kill(pid, 0), 0) << pid;
  }
  for (int i = 0; i < 500 && activity.snapshot().work_in_progress != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(activity.snapshot().work_in_progress, 0u);
  // Nothing left to end: a second call does nothing.
  running.kill_all();
}

}  // namespace
}  // namespace drovik
