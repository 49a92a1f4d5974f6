#include "devkit/common.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "records/env.h"
#include "records/text.h"

namespace drovik::devkit {

// Linear scan over kAgents that returns a pointer into that static table, or nullptr for an
// unknown id, so callers must check it before use.
const AgentInfo* find_agent(std::string_view id) {
  for (const auto& agent : kAgents)
    if (agent.id == id) return &agent;
  return nullptr;
}

std::string tools_version() {
  // An empty DROVIK_DEVKIT_VERSION counts as unset and falls back to kAppVersion.
  if (auto v = env_value("DROVIK_DEVKIT_VERSION"); v && !v->empty()) return *v;
  return std::string(kAppVersion);
}

std::string iso_time(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // gmtime_r converts in UTC whatever TZ says, which matches the literal Z in the format; for
  // example, epoch 0 gives 1970-01-01T00:00:00Z, 20 characters, well within buf.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string now_iso() { return iso_time(std::chrono::system_clock::now()); }

std::optional<std::chrono::system_clock::time_point> parse_iso(std::string_view text) {
  std::tm tm{};
  std::string s(text);
  // strptime must consume the whole text: trailing characters such as fractional seconds or an
  // offset leave *end non-zero, and the parse fails.
  const char* end = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  if (!end || *end) return std::nullopt;
  // timegm reads tm as UTC, the inverse of iso_time, so a round trip loses only sub-second
  // precision.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string random_hex(std::size_t bytes) {
  // The function-local static makes sodium_init run once, on the first call, before
  // randombytes_buf is used.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Each byte becomes two digits, high nibble first, so the result is twice `bytes` long; for
  // example, byte 0x3f gives "3f".
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string random_uuid() {
  std::string h = random_hex(16);
  // Of the 32 digits, index 12 is the first digit of the third group, the digit that a version-4
  // UUID sets to 4.
  h[12] = '4';
  // Groups of 8-4-4-4-12 digits, as in xxxxxxxx-xxxx-4xxx-xxxx-xxxxxxxxxxxx.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

Result<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + display(path) + ": " + os_error(errno));
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

Result<Json> read_json_object(const fs::path& path) {
  std::error_code ec;
  // A missing file, or one whose existence cannot be checked, gives an empty object rather than an
  // error.
  if (!fs::exists(path, ec)) return Json::object();
  auto text = read_text(path);
  if (!text) return fail(text.error());
  // Parsing runs with exceptions off: malformed text becomes a discarded value instead of
  // throwing, and both that and a non-object top level are reported as failures.
  Json value = Json::parse(*text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return fail(display(path) + " is not a JSON object");
  return value;
}

Status write_text_atomic(const fs::path& path, std::string_view text, fs::perms mode) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("cannot create " + display(path.parent_path()) + ": " + os_error(ec));
  fs::path tmp = path;
  // The temporary name sits beside the target, such as state.json.tmp-1a2b3c4d, so the rename
  // stays on one filesystem.
  tmp += ".tmp-" + random_hex(4);
  // The mode applies only when the file is created and is still masked by umask; O_TRUNC empties
  // any leftover file of the same name.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return fail("cannot write " + display(tmp) + ": " + os_error(errno));
  std::size_t done = 0;
  // write may accept fewer bytes than asked, so the loop continues until all are written; EINTR
  // retries, and any other error removes the temporary file.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail("cannot write " + display(tmp) + ": " + os_error(e));
    }
    done += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  // The fsync before this rename gets the content to disk before the target name can point to it;
  // a failed rename removes the temporary file and leaves the old target as it was.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail("cannot replace " + display(path) + ": " + os_error(e));
  }
  return {};
}

Status write_json_atomic(const fs::path& path, const Json& value, fs::perms mode) {
  // Two-space indentation plus a trailing newline.
  return write_text_atomic(path, value.dump(2) + "\n", mode);
}

Status append_line(const fs::path& path, std::string_view line) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // O_APPEND places each write at the current end even when several processes append; a newly
  // created file gets mode 0600.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return fail("cannot open " + display(path) + ": " + os_error(errno));
  std::string text(line);
  text += '\n';
  // One write per line so lines of concurrent writers do not interleave.
  ssize_t n = ::write(fd, text.data(), text.size());
  // errno is saved before close, so the message reports the write's own error.
  int e = errno;
  ::close(fd);
  if (n < 0) return fail("cannot write " + display(path) + ": " + os_error(e));
  return {};
}

fs::path self_dir() {
  // Falls back to the working directory when bundle_dir finds nothing.
  if (auto dir = bundle_dir()) return *dir;
  return fs::current_path();
}

bool process_matches(pid_t pid, std::string_view needle) {
  if (pid <= 0) return false;
  // Signal 0 only probes. EPERM means the process exists under another user, so it still counts as
  // live.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // cmdline holds NUL-separated arguments, and the substring search runs across all of them as one
  // string.
  auto cmdline = read_text(fs::path("/proc") / std::to_string(pid) / "cmdline");
  if (!cmdline) return false;
  // A zombie has an empty command line: it is as good as gone.
  return !cmdline->empty() && cmdline->find(needle) != std::string::npos;
}

std::optional<pid_t> read_pid_file(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return std::nullopt;
  char* end = nullptr;
  long value = std::strtol(text->c_str(), &end, 10);
  // strtol reads the leading decimal digits; zero, a negative value or text with no digits (strtol
  // gives 0) yields no pid.
  if (value <= 0) return std::nullopt;
  return static_cast<pid_t>(value);
}

bool stop_process(pid_t pid) {
  // When SIGTERM cannot be sent, this counts as success only if the process no longer exists
  // (ESRCH).
  if (::kill(pid, SIGTERM) != 0) return errno == ESRCH;
  // Each check first reaps the process if it is our own child. A missing stat file counts as gone.
  // State Z also counts as gone; the state sits two characters after the last ')', which is
  // searched from the end because the command name may contain parentheses.
  auto alive = [pid] {
    // Reap it when it is our own child; otherwise watch /proc.
    ::waitpid(pid, nullptr, WNOHANG);
    auto stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
    if (!stat) return false;
    auto close_paren = stat->rfind(')');
    return !(close_paren != std::string::npos && close_paren + 2 < stat->size() && (*stat)[close_paren + 2] == 'Z');
  };
  // 60 checks 50 ms apart give about three seconds of grace before SIGKILL, then 40 more (about
  // two seconds) before giving up with false.
  for (int i = 0; i < 60; ++i) {
    if (!alive()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  for (int i = 0; i < 40; ++i) {
    if (!alive()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

FailMode fail_switch(std::string_view command_words) {
  auto spec = env_value("DROVIK_DEVKIT_FAIL");
  if (!spec) return FailMode::none;
  std::string_view rest = *spec;
  // The comma list is walked in order, and the first item whose command words match exactly
  // decides; for "agent detect:hang,enroll:fail" and command_words "agent detect", the result is
  // hang.
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    // rfind lets the command words themselves contain colons; an item without a colon is skipped.
    auto colon = item.rfind(':');
    if (colon == std::string_view::npos) continue;
    if (item.substr(0, colon) != command_words) continue;
    std::string_view mode = item.substr(colon + 1);
    // An unknown mode does not end the scan, so a later item for the same words can still match.
    if (mode == "fail") return FailMode::fail;
    if (mode == "hang") return FailMode::hang;
    if (mode == "garbage") return FailMode::garbage;
    if (mode == "flood") return FailMode::flood;
  }
  return FailMode::none;
}

Result<int> free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("cannot open a socket: " + os_error(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel to choose a free port. The socket is closed before returning, so
  // another process may take the port before the caller binds it.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return fail("cannot bind 127.0.0.1: " + os_error(e));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // sin_port is stored in network byte order.
  return static_cast<int>(ntohs(addr.sin_port));
}

// Reads stdout and stderr together through poll, so the child is not blocked on one full pipe
// while the other is being read.
RunOutput run_bounded(const fs::path& program, const std::vector<std::string>& args, int limit_ms) {
  RunOutput result;
  SpawnOptions options;
  options.program = program;
  options.args = args;
  auto child = spawn_process(options);
  if (!child) {
    result.err = child.error();
    return result;
  }
  // One deadline covers the whole run; each poll waits only for the time that is left.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  pollfd fds[2] = {{child->stdout_fd, POLLIN, 0}, {child->stderr_fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  bool killed = false;
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // On timeout the child is killed and the loop ends, keeping whatever output was gathered;
    // killed keeps code at -1.
    if (left.count() <= 0) {
      ::kill(child->pid, SIGKILL);
      killed = true;
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    // An interrupted poll loops again; any other poll error stops reading.
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR also lead to a read, so end of file (read returns 0) or an error
      // closes that pipe and lowers open_count.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  // Closes the pipes left open after a timeout or a poll error.
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  ::waitpid(child->pid, &status, 0);
  // waitpid reaps the child in every case, but code is set only on a normal exit, so a child ended
  // by a signal also leaves -1.
  if (!killed && WIFEXITED(status)) result.code = WEXITSTATUS(status);
  return result;
}

}  // namespace drovik::devkit
