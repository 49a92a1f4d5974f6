/*
 * Reads the program's own arguments and returns what to do without printing anything, so the
 * caller chooses the stream and exit code. It also detects GTK's --class option among the
 * arguments.
 */
#include "app/command_line.h"

#include <algorithm>

#include "records/env.h"

namespace drovik {
namespace {

constexpr std::string_view kProgram = "drovik-desktop";

std::string usage() {
  return std::string("Usage: ") + std::string(kProgram) +
         " [--help | --version]\n"
         "Shows this machine's Drovik recording state and sets it up; the window\n"
         "opens when no option is given.\n"
         "\n"
         "  --help      show this help and exit\n"
         "  --version   show the version and exit\n"
         "\n"
         "GTK's own options (--display, --class, --name, --g-fatal-warnings and\n"
         "others) are accepted too.\n";
}

}  // namespace

CommandLineAnswer read_command_line(std::span<const std::string_view> args) {
  using Action = CommandLineAnswer::Action;
  bool help = false;
  bool version = false;
  for (std::string_view arg : args) {
    if (arg == "--help") {
      help = true;
    } else if (arg == "--version") {
      version = true;
    } else {
      // The first unknown argument refuses at once with exit code 2, even when --help came before
      // it.
      return {Action::print_and_exit,
              std::string(kProgram) + ": unrecognised argument `" + std::string(arg) + "`; see `" +
                  std::string(kProgram) + " --help`\n",
              /*to_stderr=*/true, /*exit_code=*/2};
    }
  }
  // When both flags are given, help wins over version.
  if (help) return {Action::print_and_exit, usage(), false, 0};
  if (version) return {Action::print_and_exit, std::string(kProgram) + " " + std::string(kAppVersion) + "\n", false, 0};
  return {};
}

// Matches both "--class NAME" and "--class=NAME"; "--classic" does not match.
bool names_program_class(std::span<const std::string_view> args) {
  return std::any_of(args.begin(), args.end(),
                     [](std::string_view arg) { return arg == "--class" || arg.starts_with("--class="); });
}

}  // namespace drovik
