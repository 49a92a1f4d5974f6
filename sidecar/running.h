#pragma once
// Tool processes started by run_sidecar and not yet ended, by run id (the pid).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace drovik {

class ChildHandle;  // sidecar/runner.h

class Running {
 public:
  // Replaces (and drops) an older handle under the same id.
  void insert(std::uint32_t id, std::shared_ptr<ChildHandle> child) {
    std::lock_guard lock(mutex_);
    children_[id] = std::move(child);
  }
  std::shared_ptr<ChildHandle> remove(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    auto it = children_.find(id);
    if (it == children_.end()) return nullptr;
    auto child = std::move(it->second);
    children_.erase(it);
    return child;
  }
  // Removes the entry only while it is still `child`: once a run's process has
  // been reaped its id may already belong to a newer run.
  void remove(std::uint32_t id, const ChildHandle& child) {
    std::lock_guard lock(mutex_);
    auto it = children_.find(id);
    if (it != children_.end() && it->second.get() == &child) children_.erase(it);
  }
  // Ends every run still going, at once (the uncatchable kill): when the program
  // exits, no tool it started is left running without anyone to read it.
  void kill_all();
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return children_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::uint32_t, std::shared_ptr<ChildHandle>> children_;
};

}  // namespace drovik
