#include "sidecar/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/process.h"
#include "records/env.h"
#include "records/text.h"
#include "sidecar/allowlist.h"
#include "sidecar/line_splitter.h"

namespace drovik {

ChildHandle::ChildHandle(pid_t pid, int stdin_fd) : pid_(pid), stdin_fd_(stdin_fd) {}

ChildHandle::~ChildHandle() { close_fd(stdin_fd_); }

Status ChildHandle::kill() {
  stop_.request_stop();
  std::lock_guard lock(mutex_);
  close_fd(stdin_fd_);
  if (reaped_) return {};
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) {
    return fail("cannot stop the tool (process " + std::to_string(pid_) + "): " + os_error(errno));
  }
  return {};
}

Result<std::optional<ChildHandle::End>> ChildHandle::try_reap() {
  std::lock_guard lock(mutex_);
  if (reaped_) return fail("the tool has already been waited for");
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    int error = errno;
    // Nothing is left to wait for or to kill.
    reaped_ = true;
    return fail("cannot wait for the tool: " + os_error(error));
  }
  if (got == 0) return std::optional<End>();
  reaped_ = true;
  End end;
  if (WIFEXITED(status)) end.code = WEXITSTATUS(status);
  return std::optional<End>(end);
}

OrderedJson line_event(std::string_view event, std::string text) {
  OrderedJson message = OrderedJson::object();
  message["event"] = event;
  message["data"] = std::move(text);
  return message;
}

OrderedJson terminated_event(std::optional<int> code) {
  OrderedJson data = OrderedJson::object();
  data["code"] = code ? OrderedJson(*code) : OrderedJson(nullptr);
  OrderedJson message = OrderedJson::object();
  message["event"] = "terminated";
  message["data"] = std::move(data);
  return message;
}

namespace {

using Clock = std::chrono::steady_clock;

// One output pipe and its line not yet complete.
struct Stream {
  std::string_view event;
  int fd = -1;
  LineSplitter lines;
};

// Everything one run's forwarding task owns.
class ToolRun {
 public:
  ToolRun(std::uint32_t id, std::shared_ptr<ChildHandle> child, SpawnedChild pipes,
          std::shared_ptr<EventChannel> channel, Running& running, Activity::Work work,
          std::chrono::milliseconds grace)
      : id_(id),
        child_(std::move(child)),
        channel_(std::move(channel)),
        running_(running),
        work_(std::move(work)),
        grace_(grace) {
    streams_[0].event = "stdout";
    streams_[0].fd = std::exchange(pipes.stdout_fd, -1);
    streams_[1].event = "stderr";
    streams_[1].fd = std::exchange(pipes.stderr_fd, -1);
    // Lets one poll wait for output and for the end of the tool together. The
    // pid is still ours: nothing has reaped it yet.
    // (Through syscall: this C library's header lacks C++ linkage for it.)
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, child_->pid(), 0));
  }

  ~ToolRun() {
    for (Stream& stream : streams_) close_fd(stream.fd);
    close_fd(pidfd_);
  }

  void forward() {
    std::optional<int> code = wait_for_end();
    // The end goes out even when the page holds its full share.
    if (channel_) channel_->end(terminated_event(code));
    running_.remove(id_, *child_);
    work_.end();
  }

 private:
  void send(OrderedJson message) {
    // Waits while the page holds its full share of output, so the pipes are not
    // read and the tool waits in turn. A kill ends the wait (what no longer fits
    // is dropped); a page that has gone away no longer listens, and the run
    // still goes on to its end.
    // Once one message has not gone (the page has left, or a kill dropped
    // it), none after it goes either: the page must never see a gap.
    if (channel_ && sending_) sending_ = channel_->send(std::move(message), child_->stop_token());
  }

  void send_line(const Stream& stream, std::string_view line) { send(line_event(stream.event, lossy_utf8(line))); }

  void close_stream(Stream& stream) {
    stream.lines.finish([&](std::string_view line) { send_line(stream, line); });
    close_fd(stream.fd);
  }

  // Reads once from a readable stream; closes it at its end or on a read error.
  void read_from(Stream& stream) {
    char buffer[65536];
    ssize_t n;
    do {
      n = ::read(stream.fd, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      stream.lines.feed(std::string_view(buffer, static_cast<std::size_t>(n)),
                        [&](std::string_view line) { send_line(stream, line); });
      return;
    }
    if (n < 0 && errno == EAGAIN) return;
    if (n < 0) {
      send(line_event("error", "cannot read the tool's " + std::string(stream.event) + ": " + os_error(errno)));
    }
    close_stream(stream);
  }

  // What is already in the pipes once the grace has passed; bounded, so a
  // process that keeps writing cannot hold the end back.
  void drain_and_close(Stream& stream) {
    if (stream.fd < 0) return;
    int flags = fcntl(stream.fd, F_GETFL);
    if (flags >= 0) fcntl(stream.fd, F_SETFL, flags | O_NONBLOCK);
    for (int reads = 0; reads < 16 && stream.fd >= 0; ++reads) {
      pollfd ready{stream.fd, POLLIN, 0};
      if (::poll(&ready, 1, 0) <= 0) break;
      read_from(stream);
    }
    close_stream(stream);
  }

  bool streams_open() const { return streams_[0].fd >= 0 || streams_[1].fd >= 0; }

  // Forwards output until the tool has ended and its pipes are closed, or the
  // grace after its end has passed; returns the exit code.
  std::optional<int> wait_for_end() {
    std::optional<int> code;
    for (;;) {
      pollfd fds[3];
      Stream* owners[3] = {};
      nfds_t count = 0;
      for (Stream& stream : streams_) {
        if (stream.fd < 0) continue;
        fds[count] = {stream.fd, POLLIN, 0};
        owners[count++] = &stream;
      }
      nfds_t end_slot = count;
      if (pidfd_ >= 0) fds[count++] = {pidfd_, POLLIN, 0};
      // Without a process fd on this system, look for the end now and then.
      int timeout = pidfd_ >= 0 ? -1 : 50;

      int ready = ::poll(fds, count, timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        send(line_event("error", "cannot wait for the tool's output: " + os_error(errno)));
        // The pipes cannot be watched any more; wait for the end alone.
        for (Stream& stream : streams_) close_stream(stream);
        close_fd(pidfd_);
        continue;
      }
      for (nfds_t i = 0; i < end_slot; ++i) {
        if (fds[i].revents != 0) read_from(*owners[i]);
      }
      if (pidfd_ >= 0 && fds[end_slot].revents == 0) continue;

      auto reaped = child_->try_reap();
      if (!reaped) {
        send(line_event("error", reaped.error()));
        break;
      }
      if (*reaped) {
        code = (*reaped)->code;
        break;
      }
    }
    forward_after_end();
    return code;
  }

  // The tool has ended, so its own output is all in the pipes already; a
  // process it left behind may still hold them open, and gets a short grace to
  // finish its lines.
  void forward_after_end() {
    Clock::time_point deadline = Clock::now() + grace_;
    while (streams_open()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd fds[2];
      Stream* owners[2] = {};
      nfds_t count = 0;
      for (Stream& stream : streams_) {
        if (stream.fd < 0) continue;
        fds[count] = {stream.fd, POLLIN, 0};
        owners[count++] = &stream;
      }
      int ready = ::poll(fds, count, static_cast<int>(left));
      if (ready < 0 && errno != EINTR) break;
      for (nfds_t i = 0; ready > 0 && i < count; ++i) {
        if (fds[i].revents != 0) read_from(*owners[i]);
      }
    }
    for (Stream& stream : streams_) drain_and_close(stream);
  }

  std::uint32_t id_;
  std::shared_ptr<ChildHandle> child_;
  std::shared_ptr<EventChannel> channel_;
  Running& running_;
  Activity::Work work_;
  std::chrono::milliseconds grace_;
  Stream streams_[2];
  int pidfd_ = -1;
  bool sending_ = true;
};

}  // namespace

Result<std::uint32_t> run_sidecar(std::span<const std::string> args, std::shared_ptr<EventChannel> channel,
                                  SidecarServices services, const RunnerConfig& config) {
  auto accepted = check_tool_command(args);
  if (!accepted) return fail(accepted.error());

  std::optional<std::filesystem::path> dir = config.bundle_dir ? config.bundle_dir : bundle_dir();
  if (!dir) return fail("cannot find the folder of the program's own executable");

  SpawnOptions options;
  options.program = *dir / "drovik";
  options.args.assign(args.begin(), args.end());
  options.extra_env = {{"LUMBO_BIN_DIR", display(tools_copy_dir(read_env()))}, {"DROVIK_DESKTOP_SIDECAR", "1"}};
  options.stdin_mode = StdinMode::pipe;

  Activity::Work work;
  if (accepted->counts_as_work) work = services.activity.begin_work();

  auto spawned = spawn_process(options);
  if (!spawned) return fail("cannot run " + display(options.program) + ": " + spawned.error());

  auto id = static_cast<std::uint32_t>(spawned->pid);
  auto child = std::make_shared<ChildHandle>(spawned->pid, std::exchange(spawned->stdin_fd, -1));
  services.running.insert(id, child);
  auto run = std::make_shared<ToolRun>(id, std::move(child), *spawned, std::move(channel), services.running,
                                       std::move(work), config.drain_grace);
  services.tasks.spawn([run] { run->forward(); });
  return id;
}

Status kill_sidecar(std::uint32_t id, Running& running) {
  auto child = running.remove(id);
  if (!child) return {};
  return child->kill();
}

}  // namespace drovik
