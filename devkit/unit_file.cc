/*
 * Produces the text of a systemd user unit that starts the given program with the argument
 * "daemon" and LUMBO_HOME set. Each path-bearing word is quoted by systemd_quoted, so spaces,
 * quotes and specifiers in paths survive.
 */
#include "devkit/unit_file.h"

namespace drovik::devkit {

std::string systemd_quoted(std::string_view word, bool expands_variables) {
  std::string out = "\"";
  for (char c : word) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      // Doubling "%" keeps it literal instead of starting a specifier. For example, "/a b/%x$y"
      // with expands_variables gives "/a b/%%x$$y" in quotes.
      case '%': out += "%%"; break;
      case '$': out += expands_variables ? "$$" : "$"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

std::string collector_unit_text(const std::filesystem::path& program, const std::filesystem::path& lumbo_home_dir) {
  return "[Unit]\nDescription=Drovik collector (development stand-in)\n\n[Service]\nExecStart=" +
         systemd_quoted(program.string(), true) + " daemon\nEnvironment=" +
         systemd_quoted("LUMBO_HOME=" + lumbo_home_dir.string(), false) +
         "\nRestart=on-failure\n\n[Install]\nWantedBy=default.target\n";
}

}  // namespace drovik::devkit
