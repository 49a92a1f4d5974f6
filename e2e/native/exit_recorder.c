/* Starts a program as its child and records, in a folder, the child's process id with
 * the wall-clock time of the start and, once it ends, how it ended. WebKitWebDriver
 * starts the app through it, so tests can read an exit code they could not otherwise
 * collect (the app is not the test's child).
 *
 *   e2e-exit-recorder DIR PROGRAM [ARG...]
 *
 * DIR/started: "<pid> <epoch milliseconds before exec>\n"
 * DIR/status:  "exit <code>\n" or "signal <number>\n" (written once the child ended)
 * Termination signals sent to the recorder are passed on to the child; the child is
 * killed if the recorder dies first, so nothing outlives a torn-down session.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t child_pid = 0;

static void pass_on(int signal_number) {
  if (child_pid > 0) kill(child_pid, signal_number);
}

/* Written under a temporary name and renamed, so a reader never sees half a line. */
static void write_file(const char* dir, const char* name, const char* text) {
  char path[4096], temp[4096];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  snprintf(temp, sizeof temp, "%s/.%s.tmp", dir, name);
  FILE* file = fopen(temp, "w");
  if (file == NULL) {
    fprintf(stderr, "e2e-exit-recorder: cannot write %s: %s\n", temp, strerror(errno));
    return;
  }
  fputs(text, file);
  fclose(file);
  rename(temp, path);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s DIR PROGRAM [ARG...]\n", argv[0]);
    return 64;
  }
  const char* dir = argv[1];

  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = pass_on;
  sigemptyset(&action.sa_mask);
  const int passed[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
  for (size_t i = 0; i < sizeof passed / sizeof passed[0]; i++) sigaction(passed[i], &action, NULL);

  pid_t parent = getpid();
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  pid_t pid = fork();
  if (pid < 0) {
    fprintf(stderr, "e2e-exit-recorder: fork: %s\n", strerror(errno));
    return 71;
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(70);
    struct sigaction fallback;
    memset(&fallback, 0, sizeof fallback);
    fallback.sa_handler = SIG_DFL;
    for (size_t i = 0; i < sizeof passed / sizeof passed[0]; i++) sigaction(passed[i], &fallback, NULL);
    execv(argv[2], argv + 2);
    fprintf(stderr, "e2e-exit-recorder: cannot run %s: %s\n", argv[2], strerror(errno));
    _exit(127);
  }
  child_pid = pid;
  char line[128];
  snprintf(line, sizeof line, "%d %lld.%06ld\n", (int)pid, (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000,
           now.tv_nsec % 1000000);
  write_file(dir, "started", line);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      fprintf(stderr, "e2e-exit-recorder: waitpid: %s\n", strerror(errno));
      return 71;
    }
  }
  if (WIFEXITED(status)) {
    snprintf(line, sizeof line, "exit %d\n", WEXITSTATUS(status));
    write_file(dir, "status", line);
    return WEXITSTATUS(status);
  }
  snprintf(line, sizeof line, "signal %d\n", WTERMSIG(status));
  write_file(dir, "status", line);
  return 128 + WTERMSIG(status);
}
