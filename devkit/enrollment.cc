/*
 * Finds, reads and writes the files the tools keep: the sign-in configuration in the config
 * folder, and one folder per enrollment under agents_dir holding host.json, a device.token and
 * per-agent hook files. list_enrollments scans those folders, and live_enrollments and
 * current_live filter its result, so all three share one order. The configuration and host.json
 * are written through write_json_atomic with owner-only read and write permissions.
 */
#include "devkit/enrollment.h"

#include <algorithm>

#include "devkit/common.h"
#include "records/text.h"

namespace drovik::devkit {

fs::path config_file(const Env& env) { return config_dir(env) / "config.json"; }

Result<Json> read_config(const Env& env) { return read_json_object(config_file(env)); }

Status write_config(const Env& env, const Json& config) {
  return write_json_atomic(config_file(env), config, fs::perms::owner_read | fs::perms::owner_write);
}

Result<std::string> api_base(const Env& env) {
  std::string base;
  // DROVIK_API_URL wins when set and non-empty; the configuration's apiUrl is used only otherwise.
  if (auto v = env_value("DROVIK_API_URL"); v && !v->empty()) {
    base = *v;
  } else if (auto config = read_config(env); config && (*config)["apiUrl"].is_string()) {
    base = (*config)["apiUrl"].get<std::string>();
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty())
    return fail("no service address: set DROVIK_API_URL to the local service (drovik-devkit-service prints it)");
  return base;
}

std::vector<Enrollment> list_enrollments(const Env& env) {
  std::vector<Enrollment> out;
  std::error_code ec;
  // The error_code overloads keep a missing or unreadable agents folder from throwing: iteration
  // just ends, leaving the list empty or partial.
  for (auto it = fs::directory_iterator(agents_dir(env), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    auto file = host_file(it->path());
    if (!fs::is_regular_file(file, ec)) continue;
    auto record = read_json_object(file);
    // Folders without a readable host.json object are skipped silently.
    if (!record) continue;
    out.push_back({display(it->path().filename()), it->path(), *record});
  }
  // enrolled_at is compared as text, and a missing value sorts first; equal keys fall back to the
  // folder name so the order is the same on every scan.
  auto key = [](const Enrollment& e) { return field(e.record, "enrolled_at", ""); };
  std::sort(out.begin(), out.end(), [&](const Enrollment& a, const Enrollment& b) {
    auto ka = key(a), kb = key(b);
    return ka != kb ? ka < kb : a.name < b.name;
  });
  return out;
}

bool is_live(const Json& record) {
  if (!record.is_object() || !record.contains("host_enrollment_id")) return false;
  auto it = record.find("revoked_at");
  // Live means host_enrollment_id is present and revoked_at is absent or not a string, so
  // "revoked_at": null still counts as live.
  return it == record.end() || !it->is_string();
}

std::vector<Enrollment> live_enrollments(const Env& env) {
  auto all = list_enrollments(env);
  std::erase_if(all, [](const Enrollment& e) { return !is_live(e.record); });
  return all;
}

std::optional<Enrollment> current_live(const Env& env) {
  auto live = live_enrollments(env);
  if (live.empty()) return std::nullopt;
  // The first live enrollment in list order, i.e. the one with the smallest enrolled_at.
  return live.front();
}

fs::path host_file(const fs::path& enrollment_dir) { return enrollment_dir / "host.json"; }

Status write_host(const fs::path& enrollment_dir, const Json& record) {
  return write_json_atomic(host_file(enrollment_dir), record, fs::perms::owner_read | fs::perms::owner_write);
}

fs::path device_token_file(const fs::path& enrollment_dir) { return enrollment_dir / "device.token"; }

std::optional<std::string> read_device_token(const fs::path& enrollment_dir) {
  auto text = read_text(device_token_file(enrollment_dir));
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  // Trailing newlines and spaces were removed, so a file holding only those reads as no token.
  if (text->empty()) return std::nullopt;
  return *text;
}

fs::path hook_file(const fs::path& enrollment_dir, std::string_view harness) {
  return enrollment_dir / "hooks" / (std::string(harness) + ".json");
}

fs::path collector_pid_file(const Env& env) { return lumbo_home(env) / "lumbod.pid"; }

std::vector<std::string> hook_events(std::string_view harness) {
  if (harness == "claude-code") return {"PreToolUse", "PostToolUse", "SessionStart", "Stop"};
  if (harness == "codex") return {"session_start", "exec_command", "turn_end"};
  if (harness == "cursor") return {"beforeShellExecution", "afterFileEdit", "stop"};
  if (harness == "nimbra") return {"pre_tool", "post_tool", "session_end"};
  // A harness not listed here gets no hook events.
  return {};
}

}  // namespace drovik::devkit
