/*
 * Builds the machine state object the page polls, recomputing every value on each call. It reads
 * the environment, the sign-in config and the enrollment list, picks the current enrollment, and
 * probes the collector over HTTP with that record's port and local token. It then checks the log
 * file, the copied tools, the command links and PATH, and writes each value under a fixed key
 * order into an OrderedJson. Problems do not fail the call: they turn into nulls or into the
 * `host_error` text.
 */
#include "state/desktop_state.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>

#include "platform/http.h"
#include "records/enrollments.h"
#include "records/env.h"
#include "records/signin_config.h"
#include "records/text.h"

namespace drovik {
namespace {

// Chosen at build time; any other processor stops the build.
constexpr std::string_view kArch =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#else
#error "unsupported processor architecture"
#endif

// stat follows symbolic links, so a link to a regular file counts; a missing path, a broken link
// or a directory gives false.
bool is_regular_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

OrderedJson optional_text(const std::optional<std::string>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// Copies only these six fields; the token is not among them.
OrderedJson config_object(const SignInConfig& config) {
  OrderedJson out = OrderedJson::object();
  out["path"] = config.path;
  out["logged_in"] = config.logged_in;
  out["org_slug"] = optional_text(config.org_slug);
  out["workspace_slug"] = optional_text(config.workspace_slug);
  out["api_url"] = config.api_url;
  out["app_url"] = config.app_url;
  return out;
}

// An unset PATH gives null; otherwise the path find_on_path reports, or null when it finds none.
OrderedJson path_lookup(std::string_view tool) {
  const char* path = std::getenv("PATH");
  if (!path) return nullptr;
  return optional_text(find_on_path(tool, path));
}

}  // namespace

Json probe_collector(const Json& record, std::chrono::milliseconds limit) {
  if (!record.is_object()) return nullptr;
  auto port = record.find("port");
  auto token = record.find("local_token");
  // Only an unsigned integer passes, so negative or fractional ports give null.
  if (port == record.end() || !port->is_number_unsigned()) return nullptr;
  if (token == record.end() || !token->is_string()) return nullptr;
  // Port 0 and anything past 65535 make no address a collector could answer on.
  const auto number = port->get<std::uint64_t>();
  if (number == 0 || number > 65535) return nullptr;

  HttpRequest request;
  request.method = HttpMethod::get;
  request.url = "http://127.0.0.1:" + std::to_string(number) + "/status";
  request.headers = {{"Authorization", "Bearer " + token->get<std::string>()}};
  request.timeout = limit;
  request.max_body = kCollectorProbeMaxBody;
  // The local token is only for the collector on this machine, never for a proxy.
  request.use_proxy = false;
  auto response = http_request(request);
  // Any transport failure, including the time limit, gives null; otherwise collector_answer
  // decides from the status and body.
  if (!response) return nullptr;
  return collector_answer(response->status, response->body);
}

OrderedJson desktop_state(const CliInstallState& install_state) {
  const Env env = read_env();

  SignInConfig config = read_signin_config(env);
  // The token is dropped at once so nothing below can place it in the report.
  config.token.reset();

  const auto list = enrollment_list(env);
  const HostRecord* current = current_enrollment(list);
  OrderedJson host_error = nullptr;
  // The current enrollment's folder when there is one, else the agents folder.
  std::string host_path = display(current ? current->path : agents_dir(env));
  const Json* record = nullptr;
  // A record that failed to read leaves `record` null, which makes host and daemon null, and puts
  // its error text in host_error.
  if (current) {
    if (current->record) {
      record = &*current->record;
    } else {
      host_error = current->record.error();
    }
  }

  const Json daemon = record ? probe_collector(*record) : Json(nullptr);

  const fs::path log = collector_log(env);
  const bool log_present = is_regular_following_links(log);

  const OrderedJson host = record ? to_ordered(host_object(*record)) : OrderedJson(nullptr);

  const auto bundle = bundle_dir();
  const fs::path copy_dir = tools_copy_dir(env);
  // bin_dir is given only when both copied tools exist.
  const bool copy_complete = is_regular_following_links(copy_dir / "drovik") && is_regular_following_links(copy_dir / "lumbo");
  const auto links = link_states(env);
  // True when at least one link is ours; a list with none gives false.
  const bool links_present =
      std::any_of(links.begin(), links.end(), [](const ToolLink& link) { return link.state == LinkState::ours; });

  const InstallReport report = install_state.get();

  OrderedJson out = OrderedJson::object();
  out["platform"] = env.os_name;
  out["arch"] = kArch;
  out["app_version"] = kAppVersion;
  out["config"] = config_object(config);
  out["host"] = host;
  out["host_error"] = host_error;
  out["host_path"] = host_path;
  out["daemon"] = to_ordered(daemon);
  out["log_path"] = display(log);
  out["log_present"] = log_present;
  out["sidecar_dir"] = bundle ? OrderedJson(display(*bundle)) : OrderedJson(nullptr);
  out["sidecar_transient"] = transient_bundle();
  out["bin_dir"] = copy_complete ? OrderedJson(display(copy_dir)) : OrderedJson(nullptr);
  out["drovik_on_path"] = path_lookup("drovik");
  out["lumbo_on_path"] = path_lookup("lumbo");
  out["cli_install_dir"] = display(link_dir(env));
  out["cli_links_present"] = links_present;
  out["cli_install"] = to_json(report);
  return out;
}

}  // namespace drovik
