#pragma once
// The background run time for task commands and forwarding tasks. Workers are
// started on demand and retire after a while idle, so a long task (a tool run,
// a 15 s request) never holds up another.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace drovik {

class TaskRunner {
 public:
  TaskRunner() = default;
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;
  // Waits for running tasks to finish.
  ~TaskRunner();

  void spawn(std::function<void()> task);

 private:
  void worker();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<std::function<void()>> queue_;
  unsigned idle_ = 0;
  unsigned workers_ = 0;
  bool stopping_ = false;
};

}  // namespace drovik
