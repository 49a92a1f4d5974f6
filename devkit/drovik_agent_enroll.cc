// The enrollment commands of the `drovik` stand-in: `agent enroll` (and,
// without flags, moving live enrollments to a newer copy of the tools),
// `agent reassign` and `agent unenroll`, with the hook files they write.
#include <algorithm>
#include <iostream>
#include <map>

#include "devkit/collector.h"
#include "devkit/drovik_tool.h"
#include "devkit/enrollment.h"
#include "records/text.h"

namespace drovik::devkit::tool {
namespace {

// Registers this machine's agents with the service, reassigns the enrollment to another
// organization and workspace, and revokes it, keeping the local enrollment folder in step. Enroll
// and reassign end the same way: the record gets hook and daemon commands, write_hooks rebuilds
// the folder's hook files, write_host saves the record, and the collector is started from the
// record's port and local token. Hook commands point at the lumbo binary chosen by
// bin_dir_for_hooks, which prefers LUMBO_BIN_DIR when lumbo is a regular file there and otherwise
// uses self_dir(). Enroll with flags, reassign and a plain unenroll act on one live enrollment;
// reapply and --all act on each.
fs::path bin_dir_for_hooks() {
  if (auto dir = env_value("LUMBO_BIN_DIR"); dir && !dir->empty()) {
    std::error_code ec;
    if (fs::is_regular_file(fs::path(*dir) / "lumbo", ec)) return *dir;
    // No copy kept yet (the app has not made one) is the usual case of a build
    // run from its folder, not a fault; a copy folder without lumbo is one.
    if (fs::exists(*dir, ec))
      std::cerr << "drovik: no lumbo in " << *dir << "; the hooks use " << display(self_dir()) << " instead"
                << std::endl;
  }
  return self_dir();
}

// Rebuilds the hooks folder from scratch: everything under hooks is removed first, so a harness
// dropped from the list loses its file, and removal errors are swallowed through ec. Each harness
// gets one owner-only JSON file written atomically; the first failed write returns its status,
// leaving earlier files written and later ones absent.
Status write_hooks(const fs::path& enrollment_dir, const std::vector<std::string>& harnesses,
                   const std::string& hook_command, const fs::path& bin_dir) {
  std::error_code ec;
  fs::remove_all(enrollment_dir / "hooks", ec);
  for (const auto& id : harnesses) {
    Json file = Json::object();
    file["hook_command"] = hook_command;
    // The "claude-desktop" harness has no hook events; its file registers lumbo's gateway
    // subcommand as a server named drovik instead.
    if (id == "claude-desktop") {
      file["mcpServers"] = {{"drovik", {{"command", (bin_dir / "lumbo").string()}, {"args", {"gateway"}}}}};
    } else {
      Json events = Json::object();
      // Each event maps to the hook command followed by the harness id and the event name, e.g.
      // hook_command + " codex " + event for the codex harness.
      for (const auto& event : hook_events(id)) events[event] = hook_command + " " + id + " " + event;
      file["events"] = events;
    }
    if (auto w = write_json_atomic(hook_file(enrollment_dir, id), file, fs::perms::owner_read | fs::perms::owner_write);
        !w)
      return w;
    const auto* agent = find_agent(id);
    if (id == "claude-desktop") say("Connected " + std::string(agent->label) + " to the Drovik gateway");
    else say("Wrote " + std::to_string(hook_events(id).size()) + " hooks for " + std::string(agent->label));
  }
  return {};
}

// Collects, for harnesses with a prefix in this map, the detected executable path and version
// under "<prefix>_execpath" and "<prefix>_version"; other harnesses, such as "claude-desktop", and
// ones detect_one cannot find add nothing. An empty detected version is saved as "unknown".
// Callers merge the result with update, so keys from an earlier detection stay when a harness is
// no longer found.
Json version_keys(const Env& env, const std::vector<std::string>& harnesses) {
  Json keys = Json::object();
  static const std::map<std::string, std::string> prefix = {
      {"claude-code", "claude"}, {"codex", "codex"}, {"cursor", "cursor"}, {"nimbra", "nimbra"}};
  for (const auto& id : harnesses) {
    auto p = prefix.find(id);
    if (p == prefix.end()) continue;
    if (auto found = detect_one(env, id)) {
      keys[p->second + "_execpath"] = found->path;
      keys[p->second + "_version"] = found->version.empty() ? "unknown" : found->version;
    }
  }
  return keys;
}

// Starts the collector from bin_dir with the port and local token saved in the record, passing 0
// and an empty token when they are absent. The listening line is printed only on success; the
// status goes back to the caller unchanged.
Status restart_collector_for(const Env& env, const Json& record, const fs::path& bin_dir) {
  auto started = start_collector(env, bin_dir, field(record, "port", 0), field(record, "local_token", ""));
  if (started) say("Collector listening on 127.0.0.1:" + std::to_string(field(record, "port", 0)));
  return started;
}

// `agent enroll` without flags from a newer copy: the live enrollments'
// hooks and the collector move to that copy.
int cmd_reapply(const Env& env, const std::vector<Enrollment>& live) {
  // Every live enrollment is rewritten, not only the first; the loop works on copies, so the
  // records in live are left as they were.
  fs::path bin = bin_dir_for_hooks();
  std::string hook_command = shell_word((bin / "lumbo").string()) + " hook";
  for (auto e : live) {
    e.record["hook_command"] = hook_command;
    e.record["daemon_command"] = shell_word((bin / "lumbo").string()) + " daemon";
    e.record["wrapper_version"] = tools_version();
    // Hooks are written before the record, so a failure here stops the command with the saved
    // record still naming the old copy.
    if (auto w = write_hooks(e.dir, string_list(field(e.record, "harnesses", Json())), hook_command, bin); !w) return error(w.error());
    if (auto w = write_host(e.dir, e.record); !w) return error(w.error());
    say("Moved the hooks of " + field(e.record, "agent_key", e.name) + " to " + display(bin));
  }
  // Only one collector is restarted, using the port and token of the enrollment current_live
  // picks.
  auto current = current_live(env);
  if (auto s = restart_collector_for(env, current->record, bin); !s) return error(s.error());
  say("Collector restarted from " + display(bin / "lumbo"));
  return 0;
}

// Tells the service the enrollment's new target and agents; the record keeps its id.
Result<Json> update_enrollment(const Session& session, Json& record, const std::string& org,
                               const std::string& ws, const std::vector<std::string>& harnesses) {
  // Sends the full harness list rather than a change; callers merge or replace it first. The
  // record is only read here, and callers copy any answer fields into it themselves.
  return call(session.base, "/v1/agent/enrollments/update",
              {{"host_enrollment_id", record["host_enrollment_id"]},
               {"orgSlug", org},
               {"workspaceSlug", ws},
               {"harnesses", harnesses}},
              session.token);
}

}  // namespace

int cmd_enroll(const Env& env, const Command& cmd) {
  auto live = live_enrollments(env);
  // Without flags and with a live enrollment, enrolling only moves hooks to the current copy; with
  // nothing live it falls through to a full registration using config defaults.
  if (cmd.flags.empty() && !live.empty()) return cmd_reapply(env, live);

  auto session = signed_in(env);
  if (!session) return error(session.error());
  auto config = read_config(env);
  // A flag wins over the config; a missing config gives an empty slug, which the check below
  // rejects.
  std::string org = cmd.value("--org").value_or(config ? field((*config), "orgSlug", "") : "");
  std::string ws = cmd.value("--workspace").value_or(config ? field((*config), "workspaceSlug", "") : "");
  if (org.empty() || ws.empty()) return error("no organization or workspace; pass --org and --workspace");
  std::vector<std::string> harnesses;
  if (auto list = cmd.value("--harness")) {
    harnesses = unique(split_list(*list));
  } else {
    // With no --harness, each entry of kAgents that detect_one finds on this machine is
    // registered, in kAgents order.
    for (const auto& agent : kAgents)
      if (detect_one(env, agent.id)) harnesses.emplace_back(agent.id);
  }
  if (harnesses.empty()) return error("no agents to register; install one or pass --harness");

  // A machine is enrolled in one target only: a live enrollment in another org or workspace stops
  // the command before anything is sent.
  for (const auto& e : live) {
    if (field(e.record, "org_slug", "") != org || field(e.record, "workspace_slug", "") != ws)
      return error("this machine is already enrolled in " + field(e.record, "org_slug", "") + "/" +
                   field(e.record, "workspace_slug", "") + "; use drovik agent reassign to move it");
  }
  say("Registering " + join_labels(harnesses) + " in " + org + "/" + ws + "…");

  fs::path bin = bin_dir_for_hooks();
  std::string hook_command = shell_word((bin / "lumbo").string()) + " hook";
  Json record;
  fs::path dir;
  if (!live.empty()) {
    // Same target again: the agents are added to the enrollment in place.
    dir = live.front().dir;
    record = live.front().record;
    // Example: recorded [codex] plus --harness cursor gives codex and cursor, so enrolling again
    // adds agents instead of replacing them.
    auto merged = string_list(field(record, "harnesses", Json()));
    merged.insert(merged.end(), harnesses.begin(), harnesses.end());
    harnesses = unique(merged);
    // The existing id, device token, port and local token are kept; only the harness list changes
    // on the service.
    auto updated = update_enrollment(*session, record, org, ws, harnesses);
    if (!updated) return error("the registration failed: " + updated.error());
  } else {
    // A new enrollment: the service answer supplies the id, device token, agent key, ids and
    // bundle that fill the record below.
    auto answer = call(session->base, "/v1/agent/enrollments",
                       {{"orgSlug", org},
                        {"workspaceSlug", ws},
                        {"hostname", hostname()},
                        {"osUser", os_user()},
                        {"platform", "linux"},
                        {"harnesses", harnesses}},
                       session->token);
    if (!answer) return error("the registration failed: " + answer.error());
    // The port is picked before the device token is written, so a failure here leaves no
    // enrollment folder behind.
    auto port = free_loopback_port();
    if (!port) return error(port.error());
    std::string id = field(*answer, "host_enrollment_id", "");
    dir = agents_dir(env) / id;
    std::string device_token = field(*answer, "device_token", "");
    // The device token is kept in its own owner-only file, apart from the record; revoke reads it
    // back with read_device_token.
    if (auto w = write_text_atomic(device_token_file(dir), device_token + "\n",
                                   fs::perms::owner_read | fs::perms::owner_write);
        !w)
      return error(w.error());
    std::error_code ec;
    // The agents folder is narrowed to owner-only access once the token file exists; an error here
    // is ignored.
    fs::permissions(agents_dir(env), fs::perms::owner_all, ec);
    std::string now = now_iso();
    // The record starts active, with the random_hex(24) local token the collector is started with,
    // and enrolled_at and bundle_fetched_at sharing one timestamp.
    record = {{"host_enrollment_id", id},
              {"agent_key", field(*answer, "agent_key", "")},
              {"organization_id", field(*answer, "organization_id", "")},
              {"workspace_id", field(*answer, "workspace_id", "")},
              {"api_url", session->base},
              {"host_status", "active"},
              {"port", *port},
              {"local_token", random_hex(24)},
              {"hostname", hostname()},
              {"os_user", os_user()},
              {"platform", "linux"},
              {"managed", false},
              {"enrolled_at", now},
              {"expires_at", field(*answer, "expires_at", "")},
              {"revoked_at", nullptr},
              {"bundle_fetched_at", now},
              {"device_key_fingerprint", "SHA256:" + device_token.substr(0, 16)},
              {"bundle", field(*answer, "bundle", Json::object())}};
  }
  // Both branches end here: the target, the harness list, the commands pointing at the chosen
  // lumbo copy and the detected versions overwrite whatever the record held.
  record["org_slug"] = org;
  record["workspace_slug"] = ws;
  record["harnesses"] = harnesses;
  record["hook_command"] = hook_command;
  record["daemon_command"] = shell_word((bin / "lumbo").string()) + " daemon";
  record["wrapper_version"] = tools_version();
  record.update(version_keys(env, harnesses));
  // Order matters: hooks, then the record, then the collector; a failure at any step returns with
  // the later steps not done.
  if (auto w = write_hooks(dir, harnesses, hook_command, bin); !w) return error(w.error());
  if (auto w = write_host(dir, record); !w) return error(w.error());
  if (auto s = restart_collector_for(env, record, bin); !s) return error(s.error());
  say("This machine reports to Drovik as " + field(record, "agent_key", std::string("?")) + ".");
  return 0;
}

// Changes the target of the current enrollment in place, keeping its id, device token, port and
// local token.
int cmd_reassign(const Env& env, const Command& cmd) {
  auto current = current_live(env);
  if (!current) return error("this machine is not enrolled; run drovik agent enroll first");
  auto session = signed_in(env);
  if (!session) return error(session.error());
  Json record = current->record;
  std::string old_org = field(record, "org_slug", ""), old_ws = field(record, "workspace_slug", "");
  std::string org = cmd.value("--org").value_or(old_org);
  // Example: enrolled in a/w, `--org b` alone fails; `--org b --workspace x` goes on; `--workspace
  // x` alone stays in org a.
  if (org != old_org && !cmd.has("--workspace")) return error("pick a workspace in " + org + " with --workspace");
  std::string ws = cmd.value("--workspace").value_or(old_ws);
  // Unlike enroll, --harness here replaces the list; without it the recorded list is kept. An
  // empty list is allowed and reported as no agents.
  auto harnesses = cmd.has("--harness") ? unique(split_list(*cmd.value("--harness"))) : string_list(field(record, "harnesses", Json()));
  auto updated = update_enrollment(*session, record, org, ws, harnesses);
  if (!updated) return error("the reassignment failed: " + updated.error());
  record["org_slug"] = org;
  record["workspace_slug"] = ws;
  // Ids from the answer win; when the answer lacks them the record's old ids stay.
  record["organization_id"] = field(*updated, "organization_id", field(record, "organization_id", ""));
  record["workspace_id"] = field(*updated, "workspace_id", field(record, "workspace_id", ""));
  record["harnesses"] = harnesses;
  record.update(version_keys(env, harnesses));
  fs::path bin = bin_dir_for_hooks();
  // The recorded hook command is kept when present, so reassigning does not move hooks to another
  // copy; bin still feeds the desktop gateway entry and any restart.
  std::string hook_command = field(record, "hook_command", shell_word((bin / "lumbo").string()) + " hook");
  if (auto w = write_hooks(current->dir, harnesses, hook_command, bin); !w) return error(w.error());
  if (auto w = write_host(current->dir, record); !w) return error(w.error());
  // --default also makes the new target the config's default org and workspace, keeping the rest
  // of the config.
  if (cmd.has("--default")) {
    auto config = read_config(env);
    Json c = config ? *config : Json::object();
    c["orgSlug"] = org;
    c["workspaceSlug"] = ws;
    if (auto w = write_config(env, c); !w) return error(w.error());
    say("The command line now defaults to " + org + "/" + ws + ".");
  }
  // The collector is restarted only when collector_status gets no answer on the recorded port and
  // token; a running one is left alone.
  if (!collector_status(field(record, "port", 0), field(record, "local_token", ""))) {
    if (auto s = restart_collector_for(env, record, bin); !s) return error(s.error());
  }
  say("Reassigned " + field(record, "agent_key", std::string("?")) + " to " + org + "/" + ws + " with " +
      (harnesses.empty() ? std::string("no agents") : join_labels(harnesses)) + "; the device key was kept.");
  return 0;
}

namespace {

// Revokes one enrollment locally and, when it can, with the service.
void revoke(Enrollment& e, bool purge) {
  // The service address is the record's api_url unless DROVIK_API_URL is set and non-empty. The
  // record is marked revoked whatever the service answers; a failed call adds revoke_pending and a
  // warning but does not stop the local revoke.
  std::string id = field(e.record, "host_enrollment_id", "");
  std::string base = field(e.record, "api_url", "");
  if (auto v = env_value("DROVIK_API_URL"); v && !v->empty()) base = *v;
  // A missing token file gives an empty token, and the call is still made with it.
  auto token = read_device_token(e.dir).value_or("");
  auto answer = call(base, "/v1/agent/enrollments/revoke", {{"host_enrollment_id", id}}, token);
  e.record["revoked_at"] = now_iso();
  e.record["host_status"] = "revoked";
  if (!answer) {
    e.record["revoke_pending"] = true;
    std::cerr << "drovik: the revoke of " << field(e.record, "agent_key", id)
              << " did not reach Drovik: " << answer.error() << std::endl;
  }
  std::error_code ec;
  fs::remove_all(e.dir / "hooks", ec);
  // Hooks are gone either way; --purge deletes the whole folder, otherwise the revoked record is
  // written back.
  if (purge) {
    fs::remove_all(e.dir, ec);
    say("Revoked and removed " + field(e.record, "agent_key", id));
  } else {
    write_host(e.dir, e.record);
    say("Revoked " + field(e.record, "agent_key", id));
  }
}

}  // namespace

int cmd_unenroll(const Env& env, const Command& cmd) {
  auto live = live_enrollments(env);
  bool purge = cmd.has("--purge");
  // With nothing live, --purge still deletes each folder list_enrollments returns, the collector
  // is stopped, and the command succeeds.
  if (live.empty()) {
    if (purge) {
      for (auto& e : list_enrollments(env)) {
        std::error_code ec;
        fs::remove_all(e.dir, ec);
      }
    }
    stop_collector(env);
    say("This machine is not enrolled.");
    return 0;
  }
  // --harness removes one agent from the first live enrollment and is ignored when --all is given.
  // While other agents remain, only its hook file and the record's list change and the enrollment
  // stays live.
  if (auto harness = cmd.value("--harness"); harness && !cmd.has("--all")) {
    auto& e = live.front();
    auto harnesses = string_list(field(e.record, "harnesses", Json()));
    if (std::find(harnesses.begin(), harnesses.end(), *harness) == harnesses.end())
      return error(join_labels({*harness}) + " is not registered on this machine");
    std::erase(harnesses, *harness);
    std::error_code ec;
    fs::remove(hook_file(e.dir, *harness), ec);
    say("Removed the hooks of " + join_labels({*harness}));
    if (!harnesses.empty()) {
      e.record["harnesses"] = harnesses;
      if (auto w = write_host(e.dir, e.record); !w) return error(w.error());
      return 0;
    }
    // Removing the last agent revokes the whole enrollment, with --purge applied as given.
    revoke(e, purge);
  } else {
    // Without --harness only the first live enrollment is revoked; --all revokes each one.
    auto targets = cmd.has("--all") ? live : std::vector<Enrollment>{live.front()};
    for (auto& e : targets) revoke(e, purge);
  }
  // Live enrollments are listed afresh after revoking, so the collector is stopped only when that
  // new list is empty.
  if (live_enrollments(env).empty()) {
    stop_collector(env);
    say("Collector stopped.");
  }
  return 0;
}

}  // namespace drovik::devkit::tool
