#include "base/task_runner.h"

#include <chrono>
#include <thread>

namespace drovik {

TaskRunner::~TaskRunner() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  drained_.wait(lock, [&] { return workers_ == 0; });
}

void TaskRunner::spawn(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(task));
  // An idle worker counts as idle until it wakes and takes a task, so compare
  // against everything still queued: two tasks arriving while one worker waits
  // must not both be handed to it.
  if (queue_.size() <= idle_) {
    wake_.notify_one();
    return;
  }
  ++workers_;
  std::thread([this] { worker(); }).detach();
}

void TaskRunner::worker() {
  using namespace std::chrono_literals;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = wake_.wait_for(lock, 30s, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) break;
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
  if (--workers_ == 0) drained_.notify_all();
}

}  // namespace drovik
