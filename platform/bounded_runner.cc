#include "platform/bounded_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <optional>
#include <thread>

#include "records/text.h"

namespace drovik {
namespace {

using Clock = std::chrono::steady_clock;

std::string limit_text(std::chrono::seconds limit) { return std::to_string(limit.count()) + "s"; }

// Reads one pipe to its end on a thread of its own. A grandchild may keep the pipe
// open for ever, so the thread also watches a cancel pipe: the runner can then
// stop it, join it and close the fd itself instead of leaving a thread blocked on
// an fd number that may be reused.
class PipeReader {
 public:
  PipeReader(int fd, int cancel_fd) : fd_(fd) {
    if (fd_ < 0) {
      std::promise<std::string> empty;
      empty.set_value({});
      bytes_ = empty.get_future();
      return;
    }
    std::promise<std::string> promise;
    bytes_ = promise.get_future();
    thread_ = std::thread([fd, cancel_fd, promise = std::move(promise)]() mutable {
      std::string out;
      char buffer[65536];
      pollfd fds[2] = {{fd, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
      for (;;) {
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (fds[1].revents != 0) return;  // cancelled: nobody waits for the bytes
        if (fds[0].revents == 0) continue;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
          out.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          break;
        }
      }
      promise.set_value(std::move(out));
    });
  }

  ~PipeReader() {
    if (thread_.joinable()) thread_.join();
    close_fd(fd_);
  }

  // The bytes, unless `deadline` passes first.
  std::optional<std::string> collect(Clock::time_point deadline) {
    if (bytes_.wait_until(deadline) != std::future_status::ready) return std::nullopt;
    return bytes_.get();
  }

 private:
  int fd_;
  std::future<std::string> bytes_;
  std::thread thread_;
};

// Wakes every reader still polling; the write end stays readable once closed.
class CancelPipe {
 public:
  CancelPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read_ = fds[0];
      write_ = fds[1];
    }
  }
  ~CancelPipe() {
    close_fd(write_);
    close_fd(read_);
  }
  bool ok() const { return read_ >= 0; }
  int read_fd() const { return read_; }
  void cancel() { close_fd(write_); }

 private:
  int read_ = -1;
  int write_ = -1;
};

}  // namespace

Result<BoundedOutput> run_bounded(SpawnedChild& child, std::string_view label, std::chrono::seconds limit) {
  const auto start = Clock::now();
  const auto deadline = start + limit;
  const std::string name(label);

  CancelPipe cancel;
  if (!cancel.ok()) {
    int error = errno;
    ::kill(child.pid, SIGKILL);
    while (::waitpid(child.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    close_fd(child.stdout_fd);
    close_fd(child.stderr_fd);
    return fail("cannot wait for " + name + ": " + os_error(error));
  }
  // Declared after the cancel pipe so that they are joined before it closes. The
  // readers own the fds from here on.
  std::optional<PipeReader> out_reader, err_reader;
  out_reader.emplace(child.stdout_fd, cancel.read_fd());
  err_reader.emplace(child.stderr_fd, cancel.read_fd());
  child.stdout_fd = -1;
  child.stderr_fd = -1;

  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(child.pid, &status, WNOHANG);
    if (done < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      cancel.cancel();
      return fail("cannot wait for " + name + ": " + os_error(error));
    }
    if (done == child.pid) break;
    if (Clock::now() - start >= limit) {
      ::kill(child.pid, SIGKILL);
      while (::waitpid(child.pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      cancel.cancel();
      return fail(name + " did not finish within " + limit_text(limit) + " and was stopped");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }

  BoundedOutput output;
  output.wait_status = status;
  auto out = out_reader->collect(deadline);
  auto err = out ? err_reader->collect(deadline) : std::nullopt;
  if (!out || !err) {
    cancel.cancel();
    return fail(name + " exited, but its output was still open after " + limit_text(limit));
  }
  output.stdout_bytes = std::move(*out);
  output.stderr_bytes = std::move(*err);
  return output;
}

bool exited_ok(int wait_status) { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

std::string describe_status(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    int signal = WTERMSIG(wait_status);
    std::string text = "signal: " + std::to_string(signal);
    if (const char* abbrev = sigabbrev_np(signal)) text += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  return "wait status: " + std::to_string(wait_status);
}

}  // namespace drovik
