/*
 * Prepares the process before the window shell exists: it fills in the environment that children
 * inherit, sets WebKit's DMA-BUF switch only when it is unset, saves the settings when the config
 * root cannot be examined, and turns the upgrade re-apply outcome into a report record.
 */
#include "app/startup.h"

#include <sys/stat.h>

#include <cstdlib>

#include "records/desktop_settings.h"
#include "records/text.h"
#include "sidecar/reapply.h"

namespace drovik {

std::vector<std::pair<std::string, std::string>> process_environment(const Env& env) {
  return {
      {"LUMBO_BIN_DIR", display(tools_copy_dir(env))},
      {"DROVIK_DESKTOP_SIDECAR", "1"},
  };
}

void apply_process_environment(const Env& env) {
  // Overwrite flag 1 replaces any inherited value, so every child sees this program's values.
  for (const auto& [name, value] : process_environment(env)) ::setenv(name.c_str(), value.c_str(), 1);
}

std::optional<std::pair<std::string, std::string>> renderer_default(const char* current) {
  // Any value the user set is kept; only an unset variable gets the default.
  if (current) return std::nullopt;
  return std::pair<std::string, std::string>{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"};
}

void apply_renderer_default() {
  // Overwrite flag 0 keeps a value that appeared between the getenv and this call.
  if (auto variable = renderer_default(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"))) {
    ::setenv(variable->first.c_str(), variable->second.c_str(), 0);
  }
}

std::optional<std::string> record_user_config_root(const Env& env) {
  // A folder we cannot examine counts as missing: the save below then either
  // records it or reports why it could not.
  struct stat st {};
  // A successful stat means the folder exists, so nothing is recorded.
  if (::stat(user_config_root(env).c_str(), &st) == 0) return std::nullopt;
  // Loads the settings and saves them unchanged; only whether that save worked matters here.
  auto saved = save_desktop_settings(env.home_dir, load_desktop_settings(env.home_dir));
  if (saved) return std::nullopt;
  return "drovik: could not record whether ~/.config was there before Drovik: " + saved.error() + "\n";
}

std::optional<ReapplyRecord> reapply_step(const Env& env) {
  auto outcome = reapply_after_upgrade(env);
  // An empty outcome yields no record.
  if (!outcome) return std::nullopt;
  return ReapplyRecord{std::move(outcome->from), std::move(outcome->detail), outcome->failed};
}

}  // namespace drovik
