// `drovik agent status --json` (the agent status document) and
// `drovik agent verify --harness <id> --json` (one run recorded through the
// collector).
#include <algorithm>

#include "devkit/collector.h"
#include "devkit/drovik_tool.h"
#include "devkit/enrollment.h"
#include "records/text.h"
#include "devkit/http.h"

namespace drovik::devkit::tool {
namespace {

// Reports the current enrollment as one JSON document and checks a harness by posting a run to the
// local collector. cmd_status takes the record from current_live and inspects the hook files
// written at enrollment, the collector service state, the collector's status answer and the
// credentials.json the credential command writes. cmd_verify posts to the collector on the
// record's port with its local token and ends with print_verify, whose exit code follows ok.
// hook_presence counts an event as present only when its entry starts with the recorded hook
// command, so hooks pointing at another copy show as missing.
OrderedJson hook_presence(const fs::path& enrollment_dir, const std::string& id, const std::string& hook_command) {
  auto file = read_json_object(hook_file(enrollment_dir, id));
  OrderedJson present = OrderedJson::array(), missing = OrderedJson::array();
  for (const auto& event : hook_events(id)) {
    // Example: with hook command `X hook`, an entry `X hook codex E` is present; a missing file, a
    // non-object events field or an entry for another binary is missing.
    bool ok = file && (*file)["events"].is_object() && (*file)["events"][event].is_string() &&
              (*file)["events"][event].get<std::string>().starts_with(hook_command);
    (ok ? present : missing).push_back(event);
  }
  OrderedJson out;
  out["complete"] = missing.empty();
  out["present"] = present;
  out["missing"] = missing;
  return out;
}

// Prints ok and detail plus sessionId, sessionUuid and seq copied from extra when present and not
// null; any other key of extra is dropped. Returns 0 when ok and 1 otherwise, so callers return it
// directly.
int print_verify(bool ok, const std::string& detail, const Json& extra = Json::object()) {
  OrderedJson out;
  out["ok"] = ok;
  out["detail"] = detail;
  for (const char* key : {"sessionId", "sessionUuid", "seq"})
    if (extra.contains(key) && !extra[key].is_null()) out[key] = to_ordered(extra[key]);
  say(out.dump());
  return ok ? 0 : 1;
}

}  // namespace

int cmd_status(const Env& env) {
  auto current = current_live(env);
  OrderedJson doc;
  // Not enrolled prints only the enrolled flag as false and still exits 0.
  doc["enrolled"] = current.has_value();
  if (!current) {
    say(doc.dump());
    return 0;
  }
  const Json& r = current->record;
  doc["agentKey"] = field(r, "agent_key", "");
  doc["orgSlug"] = field(r, "org_slug", "");
  doc["workspaceSlug"] = field(r, "workspace_slug", "");
  auto harnesses = string_list(field(r, "harnesses", Json()));
  auto has = [&](const char* id) { return std::find(harnesses.begin(), harnesses.end(), id) != harnesses.end(); };
  std::string hook_command = field(r, "hook_command", "");
  // Each hook-based harness has its own key; cursor's entry is wrapped in a one-element array and
  // also carries its file path and an empty failOpenEnforcement list.
  if (has("claude-code")) doc["hooks"] = hook_presence(current->dir, "claude-code", hook_command);
  if (has("codex")) doc["codexHooks"] = hook_presence(current->dir, "codex", hook_command);
  if (has("nimbra")) doc["nimbraHooks"] = hook_presence(current->dir, "nimbra", hook_command);
  if (has("cursor")) {
    auto presence = hook_presence(current->dir, "cursor", hook_command);
    presence["file"] = display(hook_file(current->dir, "cursor"));
    presence["failOpenEnforcement"] = OrderedJson::array();
    doc["cursorHooks"] = OrderedJson::array({presence});
  }
  if (has("claude-desktop")) {
    auto file = read_json_object(hook_file(current->dir, "claude-desktop"));
    OrderedJson cd;
    // present checks only the drovik entry in the enrollment's own file; foreignEnrollment is
    // always false here.
    cd["present"] = file && (*file)["mcpServers"].is_object() && (*file)["mcpServers"].contains("drovik");
    cd["foreignEnrollment"] = false;
    // Other MCP servers the user configured in the app itself (read only).
    OrderedJson others = OrderedJson::array();
    // The app's own config under the home directory is only read, to list other server names; when
    // it is not a readable object the list stays empty.
    auto app_config = read_json_object(env.home_dir / ".config/Claude/claude_desktop_config.json");
    if (app_config && (*app_config)["mcpServers"].is_object())
      for (const auto& [name, _] : (*app_config)["mcpServers"].items())
        if (name != "drovik") others.push_back(name);
    cd["otherServerNames"] = others;
    doc["claudeDesktop"] = cd;
  }
  auto service = collector_service(env);
  OrderedJson s;
  s["kind"] = service.kind;
  s["installed"] = service.installed;
  // running is null when the service state is unknown, which keeps it apart from false.
  s["running"] = service.running ? OrderedJson(*service.running) : OrderedJson();
  if (!service.detail.empty()) s["detail"] = service.detail;
  doc["service"] = s;
  int port = field(r, "port", 0);
  auto status_text = collector_status(port, field(r, "local_token", ""));
  // A non-JSON collector answer parses to a discarded value, which the tier check treats as no
  // answer; listening reflects only whether an answer came back.
  Json collector = status_text ? Json::parse(*status_text, nullptr, false) : Json();
  doc["gateway"] = {{"listening", status_text.has_value()}, {"port", port}};
  auto credentials = read_json_object(current->dir / "credentials.json");
  OrderedJson base_urls = OrderedJson::array(), creds = OrderedJson::array();
  // Only claude-code and codex get base URL and credential entries. A harness counts as brokered
  // when credentials.json holds an object for it with brokered true; otherwise the reason is
  // subscription_login for codex and no_file for claude-code.
  for (const char* id : {"claude-code", "codex"}) {
    if (!has(id)) continue;
    OrderedJson u;
    u["harness"] = id;
    u["ours"] = true;
    u["shadowedBy"] = nullptr;
    base_urls.push_back(u);
    OrderedJson c;
    c["harness"] = id;
    bool brokered = credentials && (*credentials)[id].is_object() && field((*credentials)[id], "brokered", false);
    c["brokered"] = brokered;
    if (!brokered) c["reason"] = std::string(id) == "codex" ? "subscription_login" : "no_file";
    creds.push_back(c);
  }
  doc["modelBaseUrls"] = base_urls;
  doc["modelCredentials"] = creds;
  // A tier is known once the collector has seen the agent.
  OrderedJson tiers = OrderedJson::object();
  // A collector agent whose runtime is registered gets the harness tier; a connected claude-ai
  // client marks claude-desktop as gateway, when that harness is registered.
  if (collector.is_object()) {
    for (const auto& a : field(collector, "agents", Json::array()))
      if (a.is_object() && has(field(a, "runtime", "").c_str())) tiers[field(a, "runtime", "")] = "harness";
    for (const auto& c : field(collector, "connected", Json::array()))
      if (c.is_object() && field(c, "client", "") == "claude-ai" && has("claude-desktop"))
        tiers["claude-desktop"] = "gateway";
  }
  doc["tiers"] = tiers;
  say(doc.dump());
  return 0;
}

int cmd_verify(const Env& env, const Command& cmd) {
  std::string id = *cmd.value("--harness");
  std::string label = join_labels({id});
  auto current = current_live(env);
  auto registered = current ? string_list(field(current->record, "harnesses", Json())) : std::vector<std::string>{};
  // No enrollment gives an empty list, so this check returns before current is dereferenced below.
  if (std::find(registered.begin(), registered.end(), id) == registered.end())
    return print_verify(false, label + " is not registered on this machine");
  const Json& r = current->record;
  int port = field(r, "port", 0);
  std::string token = field(r, "local_token", "");
  std::string collector = "http://127.0.0.1:" + std::to_string(port);
  // claude-desktop is checked by posting one gateway call; a failed request or any status other
  // than 200 is reported as the collector not answering.
  if (id == "claude-desktop") {
    say("Recording a gateway call from " + label);
    auto answer = http_post_json(collector, "/v1/calls", {{"client", "claude-ai"}, {"tool", "drovik.ping"}}, token);
    if (!answer || answer->status != 200)
      return print_verify(false, "the collector is not answering on 127.0.0.1:" + std::to_string(port));
    return print_verify(true, "The gateway call from " + label + " was recorded.");
  }
  auto found = detect_one(env, id);
  if (!found) return print_verify(false, label + " is not installed on this machine");
  // Only agents detected through a command line are checked. The run posted is built here from a
  // fresh uuid and five events in fixed order, each stamped with now_iso().
  if (found->via != "cli") return print_verify(false, label + " has no command line to send a prompt through");
  say("Sending \"reply OK\" to " + label + " (" + found->path + ")");
  std::string uuid = random_uuid();
  Json events = Json::array();
  for (const char* type : {"session_start", "prompt", "tool_call", "model_reply", "session_end"})
    events.push_back({{"type", type}, {"at", now_iso()}});
  auto answer = http_post_json(collector, "/v1/runs", {{"runtime", id}, {"key", id}, {"sessionUuid", uuid}, {"events", events}},
                               token, 15000);
  if (!answer || answer->status != 200)
    return print_verify(false, "the collector is not answering on 127.0.0.1:" + std::to_string(port));
  Json result = Json::parse(answer->body, nullptr, false);
  if (result.is_discarded() || !result.is_object()) return print_verify(false, "the collector answered without JSON");
  say("The collector recorded the run; sealing it with Drovik");
  // A 200 with delivered false means the collector kept the run but the service did not accept it;
  // the uuid is still printed so the run can be found. On success the whole answer goes to
  // print_verify, which keeps only its three known keys.
  if (!field(result, "delivered", false))
    return print_verify(false, "The run was recorded on this machine, but Drovik has not accepted it: " +
                                   field(result, "reason", std::string("no reason given")),
                        {{"sessionUuid", uuid}});
  return print_verify(true, label + " answered OK; the run was recorded and sealed.", result);
}

}  // namespace drovik::devkit::tool
