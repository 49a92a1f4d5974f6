#pragma once
// The stand-in tools' view of their own files: the sign-in configuration, the
// enrollment folders with host.json, the device credential, the hook files and
// the collector's pid file.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "records/env.h"
#include "records/json.h"
#include "records/result.h"

namespace drovik::devkit {

namespace fs = std::filesystem;

fs::path config_file(const Env& env);
Result<Json> read_config(const Env& env);
Status write_config(const Env& env, const Json& config);

// The service address: DROVIK_API_URL, else the configuration's apiUrl.
Result<std::string> api_base(const Env& env);

struct Enrollment {
  std::string name;
  fs::path dir;
  Json record;  // the host.json object
};

// Readable enrollments, ordered by enrolled_at then folder name.
std::vector<Enrollment> list_enrollments(const Env& env);
bool is_live(const Json& record);
std::vector<Enrollment> live_enrollments(const Env& env);
std::optional<Enrollment> current_live(const Env& env);

fs::path host_file(const fs::path& enrollment_dir);
Status write_host(const fs::path& enrollment_dir, const Json& record);
// The credential the collector sends with forwarded runs; kept out of
// host.json in a file of its own, readable by the owner only.
fs::path device_token_file(const fs::path& enrollment_dir);
std::optional<std::string> read_device_token(const fs::path& enrollment_dir);
// One JSON file per agent recording which hooks were written for it.
fs::path hook_file(const fs::path& enrollment_dir, std::string_view harness);

fs::path collector_pid_file(const Env& env);

// The event names whose hooks are written for each wrapped agent.
std::vector<std::string> hook_events(std::string_view harness);

}  // namespace drovik::devkit
