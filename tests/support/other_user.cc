/*
 * Runs a callback in a forked child under another uid and pipes its string result back. The parent
 * reads until end of file before reaping the child, so a child writing more than the pipe holds is
 * never left blocked.
 */
#include "tests/support/other_user.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace drovik::testing {

bool can_switch_user() { return ::geteuid() == 0; }

std::optional<std::string> run_as_user(uid_t uid, const std::function<std::string()>& body) {
  if (!can_switch_user()) return std::nullopt;
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(fds[0]);
    // Groups are dropped and the gid set before setuid, because after setuid the process no longer
    // has the privilege to change them; exit code 3 marks a failed switch.
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    std::string text = body();
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      ssize_t written = ::write(fds[1], data, left);
      if (written < 0) {
        if (errno == EINTR) continue;
        ::_exit(4);
      }
      data += written;
      left -= static_cast<std::size_t>(written);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fds[0], buffer, sizeof buffer);
    // Interrupted reads are retried; zero means the child's write end is closed, as happens when
    // it exits.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A nonzero exit, such as 3 or 4, or death by a signal yields none and discards any text already
  // read.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

void open_for_others(const std::string& path) {
  std::error_code error;
  std::filesystem::permissions(path,
                               std::filesystem::perms::group_exec | std::filesystem::perms::others_exec |
                                   std::filesystem::perms::group_read | std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add, error);
}

}  // namespace drovik::testing
