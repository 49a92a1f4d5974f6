/*
 * Builds the Env record from HOME, the user database, XDG_DATA_HOME, SHELL and LUMBO_HOME, then
 * derives each app path from its fields by plain joins. bundle_dir, transient_bundle and
 * is_app_owned_path recognise where the running app and its tool copies live. link_states combines
 * them to classify each tool link as absent, the app's own or foreign. Only transient_bundle keeps
 * state, computed once per process.
 */
#include "records/env.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "records/path_compare.h"
#include "records/text.h"

namespace drovik {
namespace {

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// The user database's home directory for the real user id.
std::optional<fs::path> passwd_home() {
  // sysconf may report no limit, and then a 16384-byte buffer is used. An entry too large for the
  // buffer makes getpwuid_r fail, which yields none.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir) {
    return std::nullopt;
  }
  return fs::path(found->pw_dir);
}

std::optional<fs::path> resolve_home() {
  if (auto home = env_value("HOME"); home && !home->empty()) return fs::path(*home);
  return passwd_home();
}

bool is_regular_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}


// Lower case for matching against ASCII words: the ASCII letters, and the one
// non-ASCII letter whose lower case is ASCII (U+212A KELVIN SIGN, lower case "k").
// Other characters cannot take part in a match, so they are left as they are.
std::string lower(std::string_view text) {
  // Every other byte is copied unchanged. substr clamps at the end of the text, so a lead byte
  // near the end simply fails the comparison.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (text.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Splits on "/" and drops empty pieces, so "/tmp/a//b/" gives tmp, a, b, and an empty text gives
// no pieces.
std::vector<std::string> pieces(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    if (slash > start) out.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

}  // namespace

Env read_env() {
  Env env;
  auto home = resolve_home();
  // Without either source the home dir is ".", so every path derived from it becomes relative to
  // the current directory.
  env.home_dir = home.value_or(fs::path("."));
  // A relative XDG_DATA_HOME is ignored.
  if (auto xdg = env_value("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    env.data_dir = fs::path(*xdg);
  } else if (home) {
    env.data_dir = *home / ".local/share";
  } else {
    env.data_dir = env.home_dir;
  }
  if (auto shell = env_value("SHELL"); shell && is_utf8(*shell)) env.shell = *shell;
  // Any set value, even an empty one, becomes the override.
  if (auto lumbo = env_value("LUMBO_HOME")) env.lumbo_home_override = fs::path(*lumbo);
  return env;
}

fs::path config_dir(const Env& env) { return env.home_dir / ".config" / "drovik"; }
fs::path lumbo_home(const Env& env) {
  return env.lumbo_home_override ? *env.lumbo_home_override : config_dir(env) / "lumbo";
}
fs::path agents_dir(const Env& env) { return lumbo_home(env) / "agents"; }
fs::path collector_log(const Env& env) { return lumbo_home(env) / "lumbod.log"; }
fs::path link_dir(const Env& env) {
  if (env.os_name == "windows") return env.data_dir / "Drovik" / "bin";
  return env.home_dir / ".local" / "bin";
}
fs::path tools_root(const Env& env) { return env.data_dir / "drovik" / "bin"; }
// Named after the sanitised app version, so each version gets its own folder under the tools root.
fs::path tools_copy_dir(const Env& env) { return tools_root(env) / sanitise_version(kAppVersion); }
fs::path user_config_root(const Env& env) { return env.home_dir / ".config"; }

std::optional<fs::path> bundle_dir() {
  std::error_code error;
  fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

std::string sanitise_version(std::string_view version) {
  // Decoded first so that every character, valid or not, becomes exactly one "_".
  std::string text = lossy_utf8(version);
  std::string out;
  std::string_view rest = text;
  while (!rest.empty()) {
    unsigned char c = static_cast<unsigned char>(rest.front());
    if (c < 0x80) {
      bool keep = std::isalnum(c) || c == '+' || c == '-' || c == '.' || c == '_';
      out += keep ? static_cast<char>(c) : '_';
      rest.remove_prefix(1);
      continue;
    }
    // One "_" per non-ASCII character: skip the character's continuation bytes.
    out += '_';
    rest.remove_prefix(1);
    while (!rest.empty() && (static_cast<unsigned char>(rest.front()) & 0xC0) == 0x80) rest.remove_prefix(1);
  }
  // Example: "1.2 beta" gives "1.2_beta", while "" and "..." give "unversioned". This keeps the
  // folder name in tools_copy_dir from being "." or "..", which would name the tools root or its
  // parent.
  if (out.empty() || out.find_first_not_of('.') == std::string::npos) return "unversioned";
  return out;
}

std::optional<std::string> find_on_path(std::string_view name, std::string_view search_list) {
  // An empty entry, including an empty list, tests the bare name relative to the current
  // directory. "/usr/bin::/bin" tests /usr/bin/name, then name, then /bin/name.
  std::string list = lossy_utf8(search_list);
  std::size_t start = 0;
  while (start <= list.size()) {
    auto colon = list.find(':', start);
    if (colon == std::string::npos) colon = list.size();
    fs::path candidate = fs::path(list.substr(start, colon - start)) / std::string(name);
    if (is_regular_following_links(candidate)) return display(candidate);
    start = colon + 1;
  }
  return std::nullopt;
}

bool transient_bundle_for(const std::optional<fs::path>& bundle, bool appimage_set) {
  if (!bundle) return false;
  std::string text = display(*bundle);
  // Backslashes become slashes, so paths written with Windows separators match the same prefixes.
  std::replace(text.begin(), text.end(), '\\', '/');
  return appimage_set || text.starts_with("/tmp/.mount_") || text.find("/AppTranslocation/") != std::string::npos ||
         text.starts_with("/Volumes/");
}

bool transient_bundle() {
  static std::once_flag once;
  static bool flag = false;
  // call_once computes the flag once even when callers race. Later changes to APPIMAGE or to the
  // executable are not seen.
  std::call_once(once, [] { flag = transient_bundle_for(bundle_dir(), std::getenv("APPIMAGE") != nullptr); });
  return flag;
}

bool is_app_owned_path(const fs::path& path, const Env& env) {
  // This test compares components case-sensitively, before lowering. The tests below match
  // case-insensitively on the lowered text.
  if (path_within(path, tools_root(env))) return true;
  std::string text = display(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  text = lower(text);
  auto parts = pieces(text);
  // The bound keeps parts[i + 2] in range. Example:
  // "/Applications/Drovik.app/Contents/MacOS/drovik" yields applications, drovik.app, contents,
  // macos, drovik, which matches.
  for (std::size_t i = 0; i + 2 < parts.size(); ++i) {
    if (parts[i] == "drovik.app" && parts[i + 1] == "contents" && parts[i + 2] == "macos") return true;
  }
  if (text.starts_with("/tmp/.mount_drovik")) return true;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    // Example: "C:\Program Files\Drovik\drovik.exe" becomes "c:/program files/drovik/drovik.exe",
    // whose pieces program files and drovik match here.
    if ((parts[i] == "program files" || parts[i] == "program files (x86)") && parts[i + 1] == "drovik") return true;
  }
  return false;
}

std::vector<ToolLink> link_states(const Env& env) {
  // The candidates hold every tool's expected targets, so a link counts as ours if it points at
  // any of them, even another tool's copy.
  std::vector<fs::path> candidates;
  for (auto tool : kToolNames) {
    candidates.push_back(tools_copy_dir(env) / std::string(tool));
    candidates.push_back(tools_root(env) / std::string(tool));
  }
  if (auto bundle = bundle_dir()) {
    for (auto tool : kToolNames) candidates.push_back(*bundle / std::string(tool));
  }
  std::vector<ToolLink> out;
  for (auto tool : kToolNames) {
    ToolLink link{link_dir(env) / std::string(tool), std::string(tool), LinkState::absent};
    std::error_code error;
    // symlink_status looks at the link itself, so a dangling link still exists and is judged by
    // its target. An error here counts as absent.
    auto status = fs::symlink_status(link.link, error);
    if (error || !fs::exists(status)) {
      link.state = LinkState::absent;
    } else if (!fs::is_symlink(status)) {
      link.state = LinkState::foreign;
    } else {
      // The target is compared as stored, without resolving it, so a relative target matches only
      // a candidate written the same way.
      fs::path target = fs::read_symlink(link.link, error);
      if (error) {
        link.state = LinkState::foreign;
      } else if (std::any_of(candidates.begin(), candidates.end(),
                             [&](const fs::path& c) { return same_path(c, target); })) {
        link.state = LinkState::ours;
      } else {
        link.state = is_app_owned_path(target, env) ? LinkState::ours : LinkState::foreign;
      }
    }
    out.push_back(std::move(link));
  }
  return out;
}

}  // namespace drovik
