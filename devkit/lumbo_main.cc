// Development stand-in for the `lumbo` wrapper and its collector daemon
// `lumbod`. Built twice: as `lumbo` (subcommands) and as `lumbod` (the
// collector alone).
#include <signal.h>

#include <iostream>
#include <iterator>

#include "devkit/collector.h"
#include "devkit/common.h"
#include "devkit/enrollment.h"
#include "devkit/http.h"

namespace drovik::devkit {
namespace {

constexpr const char* kHelp = R"(lumbo - DEVELOPMENT STAND-IN for the Drovik agent wrapper (not the real tool)

  lumbo daemon                  run the collector in the foreground (same as lumbod)
  lumbo hook <agent> <event>    report one hook event (JSON on stdin) to the collector
  lumbo status                  print the collector's /status answer
  lumbo simulate --refuse N     the collector refuses the next N runs
  lumbo simulate --outage on|off  the collector behaves as if the service were down

The collector serves GET /status on 127.0.0.1 at the port of the current
enrollment (bearer: its local_token) and appends to lumbod.log in the Lumbo home.
)";

// Where the current enrollment's collector listens and the bearer it expects.
struct Target {
  std::string base;
  std::string token;
};

// Builds the loopback address from the current live enrollment's port and local_token; with no
// port the address ends in ":0", and with no token no Authorization header is sent.
std::optional<Target> collector_target() {
  auto current = current_live(read_env());
  if (!current) return std::nullopt;
  return Target{"http://127.0.0.1:" + std::to_string(field(current->record, "port", 0)),
                field(current->record, "local_token", "")};
}

// Prints the collector's answer body whatever its status and exits 0 only for 200, so callers get
// both the text and the outcome.
int post(const std::string& path, const Json& body) {
  auto target = collector_target();
  if (!target) {
    std::cerr << "lumbo: this machine is not enrolled" << std::endl;
    return 1;
  }
  auto answer = http_post_json(target->base, path, body, target->token);
  if (!answer) {
    std::cerr << "lumbo: " << answer.error() << std::endl;
    return 1;
  }
  std::cout << answer->body << std::endl;
  return answer->status == 200 ? 0 : 1;
}

// Marked maybe_unused because the lumbod build compiles a main that never calls it.
[[maybe_unused]] int run(const std::vector<std::string>& args) {
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    std::cout << kHelp;
    // Asking for help exits 0; no arguments at all print the same help but exit 2 as a usage
    // error.
    return args.empty() ? 2 : 0;
  }
  if (args[0] == "daemon") return run_collector();
  if (args[0] == "status") {
    auto target = collector_target();
    if (!target) {
      std::cerr << "lumbo: this machine is not enrolled" << std::endl;
      return 1;
    }
    auto answer = http_get(target->base, "/status", target->token);
    if (!answer || answer->status != 200) {
      std::cerr << "lumbo: the collector is not answering at " << target->base << std::endl;
      return 1;
    }
    std::cout << answer->body << std::endl;
    return 0;
  }
  if (args[0] == "hook" && args.size() >= 3) {
    // Reads standard input to end of file, so the hook call waits until the caller closes it.
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    Json payload = Json::parse(input, nullptr, false);
    Json event = {{"type", args[2]}, {"at", now_iso()}};
    // Input that is not JSON is left out, but the event is still reported with its type and time.
    if (!payload.is_discarded()) event["payload"] = payload;
    // The agent name is sent as both runtime and key.
    Json body = {{"runtime", args[1]}, {"key", args[1]}, {"events", Json::array({event})}};
    // A string session_id in the payload is passed on as sessionUuid.
    if (payload.is_object() && payload["session_id"].is_string()) body["sessionUuid"] = payload["session_id"];
    return post("/v1/runs", body);
  }
  if (args[0] == "simulate" && args.size() == 3) {
    // atoi gives 0 for a non-number, so a bad count sends refuse 0.
    if (args[1] == "--refuse") return post("/devkit/simulate", {{"refuse", std::atoi(args[2].c_str())}});
    // Any value other than "on" turns the outage off.
    if (args[1] == "--outage") return post("/devkit/simulate", {{"outage", args[2] == "on"}});
  }
  if (args[0] == "gateway") {
    std::cerr << "lumbo gateway: the development stand-in has no MCP gateway; use drovik agent verify "
                 "--harness claude-desktop --json to record a gateway call"
              << std::endl;
    return 1;
  }
  // Everything else ends here with status 2, including hook with fewer than two operands and
  // simulate with an unknown option or the wrong number of arguments.
  std::cerr << "lumbo (development stand-in): unknown command; see lumbo --help" << std::endl;
  return 2;
}

}  // namespace
}  // namespace drovik::devkit

int main(int argc, char** argv) {
  // Ignoring SIGPIPE makes a write to a closed pipe or socket fail with an error instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);
#ifdef DROVIK_DEVKIT_LUMBOD
  // In the lumbod build any argument other than --help or -h is ignored and the collector runs.
  if (argc > 1 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::cout << "lumbod - DEVELOPMENT STAND-IN for the Drovik collector (not the real daemon)\n"
                 "Serves the current enrollment's collector in the foreground; see lumbo --help.\n";
    return 0;
  }
  return drovik::devkit::run_collector();
#else
  // Every argument after the program name goes to run.
  return drovik::devkit::run(std::vector<std::string>(argv + 1, argv + argc));
#endif
}
