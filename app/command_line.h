#pragma once
// The program's own command line, after GTK has taken its options out of it.
// `--version` and `--help` answer without a window or a display; anything else
// is refused, so a mistyped option never starts the app silently.
#include <span>
#include <string>
#include <string_view>

namespace drovik {

struct CommandLineAnswer {
  enum class Action { run, print_and_exit };
  Action action = Action::run;
  // What to print, and where: standard output for --version and --help,
  // standard error for a refusal.
  std::string text;
  bool to_stderr = false;
  int exit_code = 0;
};

// `args` excludes the program name.
CommandLineAnswer read_command_line(std::span<const std::string_view> args);

// True when `args` names GTK's --class option, which then decides the window's class.
bool names_program_class(std::span<const std::string_view> args);

}  // namespace drovik
