#pragma once
// Helpers shared by the development stand-ins (drovik, lumbo/lumbod and the
// local service). None of this is part of the app.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <string_view>
#include <vector>

#include "records/json.h"
#include "records/result.h"

namespace drovik::devkit {

namespace fs = std::filesystem;

// The five agent ids, in display order, with their labels.
struct AgentInfo {
  std::string_view id;
  std::string_view label;
  bool gateway;  // a connected app rather than a wrapped agent
};
inline constexpr AgentInfo kAgents[] = {
    {"claude-code", "Claude Code", false},
    {"codex", "Codex", false},
    {"cursor", "Cursor", false},
    {"nimbra", "nimbra", false},
    {"claude-desktop", "Claude Desktop", true},
};
const AgentInfo* find_agent(std::string_view id);

// The version the stand-in tools report as their own: the app's, unless
// DROVIK_DEVKIT_VERSION says otherwise (to act as an older or newer copy).
std::string tools_version();

// "2026-12-15T04:30:13Z".
std::string iso_time(std::chrono::system_clock::time_point when);
std::string now_iso();
std::optional<std::chrono::system_clock::time_point> parse_iso(std::string_view text);

// Lower-case hex of n random bytes.
std::string random_hex(std::size_t bytes);
// A version-4 style UUID text.
std::string random_uuid();

std::optional<std::string> env_value(const char* name);

Result<std::string> read_text(const fs::path& path);

// A field of a JSON object read from a file or an answer, or `fallback` when the
// value is not an object, the key is missing or its value has another type (or,
// for a number, does not fit): a hand-edited record never ends the program.
template <class T>
T field(const Json& object, std::string_view key, T fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  const Json& value = *it;
  if constexpr (std::is_same_v<T, Json>) {
    return value;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return value.is_string() ? value.get<std::string>() : fallback;
  } else if constexpr (std::is_same_v<T, bool>) {
    return value.is_boolean() ? value.get<bool>() : fallback;
  } else {
    static_assert(std::is_integral_v<T>);
    if (value.is_number_unsigned()) {
      auto number = value.get<std::uint64_t>();
      return std::in_range<T>(number) ? static_cast<T>(number) : fallback;
    }
    if (value.is_number_integer()) {
      auto number = value.get<std::int64_t>();
      return std::in_range<T>(number) ? static_cast<T>(number) : fallback;
    }
    return fallback;
  }
}
inline std::string field(const Json& object, std::string_view key, const char* fallback) {
  return field<std::string>(object, key, std::string(fallback));
}
// A JSON object from a file; a missing file gives an empty object.
Result<Json> read_json_object(const fs::path& path);
// Writes through a temporary file and a rename, with the given permission bits.
Status write_text_atomic(const fs::path& path, std::string_view text, fs::perms mode);
Status write_json_atomic(const fs::path& path, const Json& value, fs::perms mode);
Status append_line(const fs::path& path, std::string_view line);

// The folder holding the running executable.
fs::path self_dir();

// Whether the process id names a live process whose command line mentions
// `needle` (guards against a stale pid file naming a recycled pid).
bool process_matches(pid_t pid, std::string_view needle);
std::optional<pid_t> read_pid_file(const fs::path& path);
// SIGTERM, a short wait, then SIGKILL. True when the process is gone.
bool stop_process(pid_t pid);

// Failure switches for tests: DROVIK_DEVKIT_FAIL holds comma-separated
// "<command words>:<mode>" items, mode one of fail, hang, garbage, flood.
enum class FailMode { none, fail, hang, garbage, flood };
FailMode fail_switch(std::string_view command_words);

// A TCP port on 127.0.0.1 that was free a moment ago.
Result<int> free_loopback_port();

// Runs a program (no shell) with a time limit and returns its exit code and
// standard output; used for version probes and minisign.
struct RunOutput {
  int code = -1;  // -1: killed or not started
  std::string out;
  std::string err;
};
RunOutput run_bounded(const fs::path& program, const std::vector<std::string>& args, int limit_ms);

}  // namespace drovik::devkit
