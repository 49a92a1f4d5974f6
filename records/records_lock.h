#pragma once
// The lock that serialises every change to the local records (desktop.json, the
// tool links, the shell profiles). Held across a whole install, uninstall,
// removal, setting change or launch task.
//
// It is two locks taken in order: a mutex for the threads of this process, then
// an exclusive flock on a lock file shared by every Drovik of the same user, so
// two instances on one home cannot interleave either. The kernel drops the flock
// when its holder dies, so a killed instance never leaves the records locked.
#include <filesystem>
#include <mutex>

namespace drovik {

class RecordsLock {
 public:
  RecordsLock(std::unique_lock<std::mutex> threads, int fd) : threads_(std::move(threads)), fd_(fd) {}
  RecordsLock(RecordsLock&& other) noexcept;
  RecordsLock& operator=(RecordsLock&&) = delete;
  ~RecordsLock() { unlock(); }

  void unlock();

 private:
  std::unique_lock<std::mutex> threads_;
  int fd_ = -1;
};

// The lock file: in the runtime dir ($XDG_RUNTIME_DIR) when it is set, else in
// the cache dir ($XDG_CACHE_HOME, else ~/.cache). Never in a folder that
// removing local data deletes, so a removal cannot pull it from under a waiter.
std::filesystem::path records_lock_path();

// Blocks until the records lock is free and returns it held. When the lock file
// cannot be opened, only the threads of this process are kept apart (and a line
// on standard error says so): a change is never refused for want of the file.
[[nodiscard]] RecordsLock lock_records();

}  // namespace drovik
