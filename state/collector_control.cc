/*
 * Restarts the collector's systemd user unit and reads the end of its log; the two halves share no
 * state. Both systemctl calls go through run_systemctl, which spawns the program and hands it to
 * run_bounded under kSystemctlLimit, and the restart is asked for only after `is-active` has
 * exited successfully. log_tail opens the log as a regular file, seeks to its last kLogTailWindow
 * bytes, reads them into one buffer and passes them to tail_lines, which decodes them, splits them
 * into lines and keeps the last ones.
 */
#include "state/collector_control.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "records/text.h"
#include "records/text_file.h"

namespace drovik {
namespace {

// Cleans systemctl's stderr for an error message, e.g. "  unit failed\n" becomes "unit failed";
// empty or all-whitespace text gives the empty string.
std::string trim(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\f\v";
  auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(space);
  return std::string(text.substr(first, last - first + 1));
}

// Closes the descriptor when the scope ends, so every early return in log_tail after the open
// still releases it; copying is deleted so no descriptor is closed twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close_fd(fd_); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Splits on "\n" and drops one "\r" before it, e.g. "a\r\nb\n\nc" gives "a", "b", "", "c"; a final
// newline adds no empty piece. The views point into `text`, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t stop = end;
    // The `stop > start` guard keeps an empty line from inspecting the character before its own
    // start, or index -1 at offset 0.
    if (stop > start && text[stop - 1] == '\r') --stop;
    lines.push_back(text.substr(start, stop - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::string_view to_string(RestartOutcome outcome) {
  switch (outcome) {
    case RestartOutcome::restarted: return "restarted";
    case RestartOutcome::not_running: return "not_running";
    case RestartOutcome::unsupported: return "unsupported";
  }
  // Reached only by a value outside the three named enumerators.
  return "unsupported";
}

Result<BoundedOutput> run_systemctl(const std::vector<std::string>& args) {
  SpawnOptions options;
  options.program = "systemctl";
  options.args = args;
  options.stdin_mode = StdinMode::null_device;
  auto child = spawn_process(options);
  if (!child) return fail("cannot run systemctl: " + child.error());
  return run_bounded(*child, "systemctl", kSystemctlLimit);
}

Result<RestartOutcome> restart_lumbo_service() {
  const std::string unit(kCollectorUnit);
  auto active = run_systemctl({"--user", "is-active", unit});
  if (!active) return fail(active.error());
  // Any exit other than success from is-active counts as not running, not as an error.
  if (!exited_ok(active->wait_status)) return RestartOutcome::not_running;

  auto restart = run_systemctl({"--user", "restart", unit});
  if (!restart) return fail(restart.error());
  if (exited_ok(restart->wait_status)) return RestartOutcome::restarted;
  return fail("systemctl --user restart " + unit + " failed (" + describe_status(restart->wait_status) +
              "): " + trim(lossy_utf8(restart->stderr_bytes)));
}

Result<std::string> log_tail(const Env& env, std::uint64_t lines) {
  const fs::path path = collector_log(env);
  const std::string shown = display(path);

  // A FIFO or a device in the log's place is refused rather than waited on.
  auto opened = open_regular_file(path);
  if (!opened) return fail("cannot open " + shown + ": " + opened.error());
  // A negative descriptor without an error is the missing-log case, answered with empty text.
  if (*opened < 0) return std::string();
  Fd file(*opened);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail("cannot read the size of " + shown + ": " + os_error(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // E.g. a 300000-byte log starts reading at 300000 - 262144 = 37856; a 1000-byte log starts at 0.
  const std::uint64_t start = size > kLogTailWindow ? size - kLogTailWindow : 0;
  if (::lseek(file.get(), static_cast<off_t>(start), SEEK_SET) < 0) {
    return fail("cannot seek in " + shown + ": " + os_error(errno));
  }

  // The loop stops at end of file, so a short file fills only part of the buffer and the resize
  // below trims the rest; a log that grew after fstat is still read only up to the window.
  std::string bytes(kLogTailWindow, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t n = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot read " + shown + ": " + os_error(errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);

  // The window starts inside the file, so its first line is likely the end of a cut one.
  return tail_lines(bytes, size > kLogTailWindow, lines);
}

std::string tail_lines(std::string_view bytes, bool window_is_cut, std::uint64_t lines) {
  const std::string text = lossy_utf8(bytes);
  auto all = split_lines(text);
  std::size_t first = 0;
  // With a cut window the first piece is a partial line, so it is never returned.
  if (window_is_cut && !all.empty()) first = 1;
  const std::size_t available = all.size() - first;
  // E.g. lines = 10 with 12 pieces from a cut window: available is 11, keep is 10, so pieces 2 to
  // 11 are joined, without a trailing newline.
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>({lines, kLogTailMaxLines, available}));

  std::string out;
  for (std::size_t i = all.size() - keep; i < all.size(); ++i) {
    if (i != all.size() - keep) out += '\n';
    out += all[i];
  }
  return out;
}

}  // namespace drovik
