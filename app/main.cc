// The Drovik desktop app: prepares the environment, notes whether ~/.config was
// there before us, creates the managed state and the bridge, and runs the window
// shell until the lifecycle ends it.
#include <glib.h>
#include <gtk/gtk.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/activity.h"
#include "app/command_line.h"
#include "app/commands.h"
#include "app/diagnostics_gtk.h"
#include "app/health.h"
#include "app/health_gtk.h"
#include "app/lifecycle.h"
#include "app/shell_gtk.h"
#include "app/startup.h"
#include "base/task_runner.h"
#include "cli_install/install_state.h"
#include "cli_install/launch_task.h"
#include "platform/shell_actions_gtk.h"
#include "records/env.h"
#include "service/install_kind.h"
#include "service/updater.h"
#include "sidecar/running.h"

namespace {

bool variable_is_one(const char* name) {
  const char* value = std::getenv(name);
  return value && std::strcmp(value, "1") == 0;
}

// Children this process image did not start: after a restart, the web
// processes of the image before it. A fresh start has none.
std::vector<int> inherited_children() {
  std::vector<int> children;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream list(task.path() / "children");
    for (int pid = 0; list >> pid;) children.push_back(pid);
  }
  return children;
}

// Replaces this process with a fresh start of the same executable. Descriptors
// the toolkits left open must not leak into the new process, and a WebDriver
// session does not survive the restart, so the new start is an ordinary one.
void restart_process(const char* argv0) {
#ifdef SYS_close_range
  syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
#endif
  unsetenv("DROVIK_AUTOMATION");
  unsetenv("WEBKIT_INSPECTOR_SERVER");
  char* args[] = {const_cast<char*>(argv0), nullptr};
  // The new build: an update renamed a new file over the executable (or the
  // AppImage), which /proc/self/exe no longer names.
  std::string target = drovik::restart_target().string();
  if (!target.empty()) execv(target.c_str(), args);
  execv("/proc/self/exe", args);
}

std::vector<std::string_view> arguments_of(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace drovik;

  const std::vector<int> leftovers = inherited_children();
  apply_renderer_default();
  // WebDriver matches its browserName against this name; set before GTK reads
  // the options, so the default window class derives from it too.
  g_set_prgname("drovik-desktop");
  // GTK takes its own options (--display, --class, --g-fatal-warnings…) out first; what
  // is left is ours. Neither step opens the display, so --version and --help
  // work without one, and before anything is written.
  const bool class_given = names_program_class(arguments_of(argc, argv));
  gtk_parse_args(&argc, &argv);
  const CommandLineAnswer answer = read_command_line(arguments_of(argc, argv));
  if (answer.action == CommandLineAnswer::Action::print_and_exit) {
    std::FILE* stream = answer.to_stderr ? stderr : stdout;
    std::fwrite(answer.text.data(), 1, answer.text.size(), stream);
    std::fflush(stream);
    return answer.exit_code;
  }
  const Env env = read_env();
  apply_process_environment(env);
  if (auto warning = record_user_config_root(env)) std::fputs(warning->c_str(), stderr);

  g_set_application_name("Drovik");

  // Everything below lives until _exit: worker threads that are still running
  // when the loop ends must never see these objects destroyed.
  auto* shell = new gtk::DesktopShell({.automation = variable_is_one("DROVIK_AUTOMATION"), .keep_program_class = class_given});
  auto* install_state = new CliInstallState(pending_report(env));
  auto* activity = new Activity([shell](int) { shell->post_exit_request(); });
  auto* running = new Running();
  auto* tasks = new TaskRunner();
  auto* actions = new gtk::GioShellActions([shell] { shell->post_restart(); });
  auto* updater = new Updater(build_updater_config());
  auto* context = new CommandContext{*install_state, *activity, *running, *actions, *tasks, updater,
                                     variable_is_one("DROVIK_BENCH_MARKS"), gtk::display_facts,
                                     new LastUpdateCheck(), gtk::copy_to_clipboard};
  auto* lifecycle = new Lifecycle(*activity, *shell);
  auto* health = new gtk::HealthNotifier(
      {.application = [shell] { return shell->application(); },
       .window_focused = [shell] { return shell->main_window_focused(); },
       .tray = [shell] { return shell->tray(); },
       // A click on a notification does what "Open Drovik" does.
       .present = [lifecycle] { lifecycle->on_menu_item("open"); }},
      notify_setting(env.home_dir));
  context->report_health = [health](HealthLight light, std::string reason) { health->report(light, reason); };
  context->notify_changed = [health](bool on) { health->set_notify(on); };
  auto* dispatcher = new Dispatcher(*context, shell->bridge().channel_factory());
  shell->set_lifecycle(lifecycle);
  shell->reap_when_done(leftovers);
  shell->bridge().set_dispatcher(dispatcher);
  shell->set_on_ready([install_state, activity, updater] {
    std::thread([install_state, activity, updater] {
      run_launch_task(*install_state, *activity, read_install_env(), reapply_step);
      // A download that a kill cut short is never installed: its file goes now.
      (void)updater->remove_stale_downloads();
    }).detach();
  });

  int code = shell->run(argv[0]);
  // Tool runs that count as work held the exit back until they ended; the rest
  // (a sign-in waiting on the browser) end with the program.
  running->kill_all();
  std::fflush(stdout);
  std::fflush(stderr);
  if (shell->restart_requested()) restart_process(argv[0]);
  _exit(code);
}
