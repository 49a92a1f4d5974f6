#pragma once
// Start-up steps that run before the window shell exists: the environment every
// child inherits, and the note of whether ~/.config was there before us.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli_install/install_state.h"
#include "records/env.h"

namespace drovik {

// LUMBO_BIN_DIR (the tools copy dir) and DROVIK_DESKTOP_SIDECAR, in that order.
std::vector<std::pair<std::string, std::string>> process_environment(const Env& env);

// Sets each variable of `process_environment` in this process's environment.
void apply_process_environment(const Env& env);

// When home/.config cannot be found, saves the desktop settings once so that the
// file records that the folder was created by us. Returns the line to write to
// standard error when that save fails; nothing otherwise.
std::optional<std::string> record_user_config_root(const Env& env);

// The launch task's re-apply: runs the tool's move to this version's copy and
// turns its outcome into the report's record.
std::optional<ReapplyRecord> reapply_step(const Env& env);

}  // namespace drovik
