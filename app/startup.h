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

// The renderer WebKit uses unless told otherwise. Its DMA-BUF path shows blank
// or black windows with some drivers and compositors and costs memory, so it is
// off by default; a value the user set (WEBKIT_DISABLE_DMABUF_RENDERER=0 turns it
// back on) is left alone. `current` is the variable's value, null when unset.
std::optional<std::pair<std::string, std::string>> renderer_default(const char* current);

// Applies `renderer_default`; must run before GTK or WebKit initialise.
void apply_renderer_default();

// When home/.config cannot be found, saves the desktop settings once so that the
// file records that the folder was created by us. Returns the line to write to
// standard error when that save fails; nothing otherwise.
std::optional<std::string> record_user_config_root(const Env& env);

// The launch task's re-apply: runs the tool's move to this version's copy and
// turns its outcome into the report's record.
std::optional<ReapplyRecord> reapply_step(const Env& env);

}  // namespace drovik
