#pragma once
// Every location the app reads or writes, derived afresh from the environment.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drovik {

namespace fs = std::filesystem;

inline constexpr std::string_view kAppVersion = DROVIK_VERSION;
inline constexpr std::string_view kToolNames[] = {"drovik", "lumbo"};

// The environment record; read again on every call (only the transient-bundle
// flag is computed once per process).
struct Env {
  fs::path home_dir;
  fs::path data_dir;
  std::optional<std::string> shell;
  std::optional<fs::path> lumbo_home_override;
  std::string os_name = "linux";
};

Env read_env();

fs::path config_dir(const Env& env);        // home/.config/drovik
fs::path lumbo_home(const Env& env);        // override, else config dir/lumbo
fs::path agents_dir(const Env& env);        // lumbo home/agents
fs::path collector_log(const Env& env);     // lumbo home/lumbod.log
fs::path link_dir(const Env& env);          // home/.local/bin
fs::path tools_root(const Env& env);        // data dir/drovik/bin
fs::path tools_copy_dir(const Env& env);    // tools root/<sanitised version>
fs::path user_config_root(const Env& env);  // home/.config
// The folder holding the running executable; none when it cannot be found.
std::optional<fs::path> bundle_dir();

std::string sanitise_version(std::string_view version);
// First D/name in the ':'-separated list that is a regular file (links followed).
std::optional<std::string> find_on_path(std::string_view name, std::string_view search_list);
// Computed once per process from the bundle dir and whether APPIMAGE is set.
bool transient_bundle();
// The rule behind it: a bundle dir inside a mounted AppImage, a translocated or a
// disk-image copy, or any bundle when APPIMAGE is set.
bool transient_bundle_for(const std::optional<fs::path>& bundle, bool appimage_set);
bool is_app_owned_path(const fs::path& path, const Env& env);

enum class LinkState { absent, ours, foreign };
struct ToolLink {
  fs::path link;
  std::string tool;
  LinkState state;
};
// One entry per tool name, "drovik" then "lumbo".
std::vector<ToolLink> link_states(const Env& env);

}  // namespace drovik
