#pragma once
// The stand-in collector (lumbod) and the controls the stand-in drovik uses to
// start and stop it.
#include <optional>
#include <string>

#include "records/env.h"
#include "records/result.h"

namespace drovik::devkit {

// Runs the collector in the foreground for the current live enrollment of the
// Lumbo home until SIGTERM or SIGINT. Returns the process exit code.
int run_collector();

// How the collector is kept running: a systemd user unit when a user manager
// runs for this home, else a detached process with a pid file.
struct CollectorService {
  std::string kind;  // "systemd" or "process"
  bool installed = false;
  std::optional<bool> running;
  std::string detail;
};
CollectorService collector_service(const Env& env);

// Starts (or restarts) the collector from `bin_dir`/lumbo and waits until it
// answers on the port with the local token.
Status start_collector(const Env& env, const std::filesystem::path& bin_dir, int port, const std::string& token);
// Stops it; true when something was stopped.
bool stop_collector(const Env& env);
// GET /status with the token; the parsed object when it answers 200.
std::optional<std::string> collector_status(int port, const std::string& token, int timeout_ms = 2000);

}  // namespace drovik::devkit
