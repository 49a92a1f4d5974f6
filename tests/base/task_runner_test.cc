#include "base/task_runner.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace drovik {
namespace {

using namespace std::chrono_literals;

// A one-way gate tasks can wait on. The waits are bounded only so that a fault
// ends the test with a failure instead of hanging it.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Counts arrivals and lets a waiter see when a number has been reached.
class Counter {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  bool wait_for(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

TEST(TaskRunnerTest, ManyTasksRunAtTheSameTime) {
  constexpr int kTasks = 48;
  Counter started;
  Gate release;
  std::atomic<int> finished = 0;
  {
    TaskRunner runner;
    for (int i = 0; i < kTasks; ++i) {
      runner.spawn([&] {
        started.add();
        // Every task holds its worker until all of them have started: only
        // possible when none waits for another to finish.
        if (release.wait()) ++finished;
      });
    }
    EXPECT_TRUE(started.wait_for(kTasks));
    release.open();
  }
  EXPECT_EQ(finished, kTasks);
}

TEST(TaskRunnerTest, LongTaskDoesNotHoldUpAShortOne) {
  // Declared before the runner, so they outlive the tasks it waits for at its end.
  Gate release_long;
  Counter short_done;
  TaskRunner runner;
  runner.spawn([&] { release_long.wait(); });
  runner.spawn([&] { short_done.add(); });
  EXPECT_TRUE(short_done.wait_for(1));
  release_long.open();
}

TEST(TaskRunnerTest, IdleWorkerTakesOnlyOneOfTwoQuickTasks) {
  // Declared before the runner, so they outlive the tasks it waits for at its end.
  Counter warmed;
  Gate release_long;
  Counter short_done;
  TaskRunner runner;
  runner.spawn([&] { warmed.add(); });
  ASSERT_TRUE(warmed.wait_for(1));
  // Give the worker time to go idle, so both tasks below arrive while one idle
  // worker is waiting: the second must not be queued behind the first.
  std::this_thread::sleep_for(50ms);
  runner.spawn([&] { release_long.wait(); });
  runner.spawn([&] { short_done.add(); });
  EXPECT_TRUE(short_done.wait_for(1));
  release_long.open();
}

TEST(TaskRunnerTest, TasksMaySpawnTasks) {
  Counter done;
  TaskRunner runner;
  runner.spawn([&] {
    for (int i = 0; i < 5; ++i) runner.spawn([&] { done.add(); });
  });
  EXPECT_TRUE(done.wait_for(5));
}

TEST(TaskRunnerTest, DestructionWaitsForQueuedAndRunningTasks) {
  std::atomic<int> finished = 0;
  {
    TaskRunner runner;
    for (int i = 0; i < 10; ++i) {
      runner.spawn([&] {
        std::this_thread::sleep_for(10ms);
        ++finished;
      });
    }
  }
  EXPECT_EQ(finished, 10);
}

}  // namespace
}  // namespace drovik
