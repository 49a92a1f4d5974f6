/*
 * Starts a child with posix_spawn, using a merged environment and an argv whose first entry is the
 * program as given. Optional pipes are wired to fds 0–2 through file actions. After a successful
 * spawn the parent closes the child's ends and returns its own. On any failure it closes every
 * pipe end it made. The child starts with no blocked signals, and SIGPIPE, SIGINT, SIGTERM and
 * SIGCHLD are reset to their default handling.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "records/text.h"

extern char** environ;

namespace drovik {
namespace {

struct Pipe {
  int read = -1;
  int write = -1;
};

// Close-on-exec keeps both ends out of other children. The dup2 in the file actions yields fds 0–2
// without that flag, so the child still gets them.
Result<Pipe> make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(os_error(errno));
  return Pipe{fds[0], fds[1]};
}

}  // namespace

// Calling it twice closes only once, since the fd becomes -1.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Result<SpawnedChild> spawn_process(const SpawnOptions& options) {
  // The environment: inherited, with the extra variables set over it.
  std::map<std::string, std::string> env_map;
  // Entries without '=' are skipped. Because the map is keyed by name, the child gets each name
  // once, in sorted order.
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env_map[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Extra variables replace inherited ones of the same name; within extra_env, the later pair
  // wins.
  for (const auto& [key, value] : options.extra_env) env_map[key] = value;
  std::vector<std::string> env_strings;
  env_strings.reserve(env_map.size());
  for (const auto& [key, value] : env_map) env_strings.push_back(key + "=" + value);
  std::vector<char*> envp;
  // envp is built only after env_strings is complete, so its pointers into the strings stay valid.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string program = options.program.native();
  std::vector<std::string> arg_strings;
  arg_strings.push_back(program);
  arg_strings.insert(arg_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  Pipe in, out, err;
  // Ends that were never made are -1, and close_fd skips them.
  auto cleanup = [&] {
    for (int* fd : {&in.read, &in.write, &out.read, &out.write, &err.read, &err.write}) close_fd(*fd);
  };
  if (options.stdin_mode == StdinMode::pipe) {
    auto p = make_pipe();
    // Nothing is open yet, so there is nothing to clean up.
    if (!p) return fail(p.error());
    in = *p;
  }
  if (options.pipe_stdout) {
    auto p = make_pipe();
    if (!p) { cleanup(); return fail(p.error()); }
    out = *p;
  }
  if (options.pipe_stderr) {
    auto p = make_pipe();
    if (!p) { cleanup(); return fail(p.error()); }
    err = *p;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdin_mode == StdinMode::pipe) {
    posix_spawn_file_actions_adddup2(&actions, in.read, 0);
  } else {
    // Without a pipe, the child reads end-of-file instead of sharing our stdin.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (options.pipe_stdout) posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  if (options.pipe_stderr) {
    posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  } else if (options.stderr_to_null) {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Only the three standard streams reach the child, whatever another thread or
  // library opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // SETSIGDEF matters when the parent ignores a signal such as SIGPIPE: without it the child would
  // inherit the ignore.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t empty_mask, default_signals;
  sigemptyset(&empty_mask);
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  sigaddset(&default_signals, SIGINT);
  sigaddset(&default_signals, SIGTERM);
  sigaddset(&default_signals, SIGCHLD);
  posix_spawnattr_setsigmask(&attr, &empty_mask);
  posix_spawnattr_setsigdefault(&attr, &default_signals);
  if (options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child's own pid its process group id.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  // glibc's posix_spawn reports an exec failure as its return value.
  bool bare_name = program.find('/') == std::string::npos;
  // A name without '/' is searched on PATH, while "./tool" or any other name with a slash is taken
  // as a path.
  int rc = bare_name ? posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data())
                     : posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    cleanup();
    return fail(os_error(rc));
  }
  // The parent must drop the child's ends: a write end kept open here would stop the read end from
  // ever seeing end-of-file when the child exits.
  close_fd(in.read);
  close_fd(out.write);
  close_fd(err.write);
  SpawnedChild child;
  child.pid = pid;
  child.stdin_fd = in.write;
  child.stdout_fd = out.read;
  child.stderr_fd = err.read;
  return child;
}

}  // namespace drovik
