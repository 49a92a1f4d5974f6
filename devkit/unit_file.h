#pragma once
// The systemd user unit the stand-in collector is run by.
#include <filesystem>
#include <string>
#include <string_view>

namespace drovik::devkit {

// The unit that runs `program` in daemon mode with LUMBO_HOME set.
std::string collector_unit_text(const std::filesystem::path& program, const std::filesystem::path& lumbo_home_dir);

// One word of a unit line in double quotes, so spaces, quotes and specifiers stay
// part of it; `expands_variables` for ExecStart, where "$" starts a variable.
std::string systemd_quoted(std::string_view word, bool expands_variables);

}  // namespace drovik::devkit
