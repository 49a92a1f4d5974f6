#include "records/records_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "records/env.h"
#include "records/text.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> absolute_from(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

// Opens (creating) the lock file; -1 with errno set when that is impossible.
int open_lock_file(const fs::path& path) {
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
}

void warn_unlocked(const fs::path& path, int error) {
  std::fprintf(stderr, "drovik: cannot take the records lock %s: %s; another Drovik may change the records meanwhile\n",
               display(path).c_str(), os_error(error).c_str());
}

}  // namespace

RecordsLock::RecordsLock(RecordsLock&& other) noexcept : threads_(std::move(other.threads_)), fd_(other.fd_) {
  other.fd_ = -1;
}

void RecordsLock::unlock() {
  // The file lock goes first: the next thread of this process takes the mutex
  // and then waits for the file like any other instance.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (threads_.owns_lock()) threads_.unlock();
}

fs::path records_lock_path() {
  if (auto runtime = absolute_from("XDG_RUNTIME_DIR")) return *runtime / "drovik" / "records.lock";
  if (auto cache = absolute_from("XDG_CACHE_HOME")) return *cache / "drovik" / "records.lock";
  return read_env().home_dir / ".cache" / "drovik" / "records.lock";
}

RecordsLock lock_records() {
  static std::mutex records_mutex;
  std::unique_lock<std::mutex> threads(records_mutex);
  const fs::path path = records_lock_path();
  // Opened afresh for every hold: a flock belongs to the open file, so a copy of
  // a long-lived descriptor in a forked child would keep the lock held.
  int fd = open_lock_file(path);
  if (fd < 0) {
    warn_unlocked(path, errno);
    return RecordsLock(std::move(threads), -1);
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    warn_unlocked(path, errno);
    ::close(fd);
    return RecordsLock(std::move(threads), -1);
  }
  return RecordsLock(std::move(threads), fd);
}

}  // namespace drovik
