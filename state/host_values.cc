#include "state/host_values.h"

#include <array>
#include <string>

namespace drovik {
namespace {

constexpr std::array<std::string_view, 30> kHostKeys = {
    "host_enrollment_id", "agent_key",       "organization_id", "workspace_id",    "org_slug",
    "workspace_slug",     "api_url",         "host_status",     "port",            "hostname",
    "os_user",            "platform",        "harnesses",       "managed",         "claude_version",
    "claude_execpath",    "codex_version",   "codex_execpath",  "cursor_version",  "cursor_execpath",
    "nimbra_version",     "nimbra_execpath", "wrapper_version", "hook_command",    "daemon_command",
    "enrolled_at",        "expires_at",      "revoked_at",      "bundle_fetched_at", "device_key_fingerprint"};

}  // namespace

Json host_object(const Json& record) {
  Json host = Json::object();
  for (std::string_view key : kHostKeys) {
    auto it = record.find(key);
    if (it != record.end()) host[std::string(key)] = *it;
  }
  if (auto bundle = record.find("bundle"); bundle != record.end()) {
    Json reduced = Json::object();
    for (const char* key : {"expires_at", "mode", "version"}) {
      reduced[key] = nullptr;
      if (bundle->is_object()) {
        if (auto value = bundle->find(key); value != bundle->end()) reduced[key] = *value;
      }
    }
    host["bundle"] = std::move(reduced);
  }
  return host;
}

Json collector_answer(int status, std::string_view body) {
  if (status < 200 || status > 299) return nullptr;
  Json value = parse_json_or_discarded(body);
  if (value.is_discarded()) return nullptr;
  return value;
}

}  // namespace drovik
