// Development stand-in for the `drovik` command-line tool. It accepts the
// command lines the desktop app sends, talks to the local development service
// (drovik-devkit-service) and writes the same files the real tool writes.
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "devkit/collector.h"
#include "devkit/common.h"
#include "devkit/enrollment.h"
#include "devkit/http.h"
#include "platform/process.h"
#include "records/text.h"

namespace drovik::devkit {
namespace {

constexpr const char* kHelp = R"(drovik - DEVELOPMENT STAND-IN for the Drovik command-line tool (not the real tool)

It keeps the real tool's command lines, outputs and files so the desktop app can
be exercised on a developer machine, against drovik-devkit-service.

Commands:
  login --browser [--signup]     sign in through the local service's page
  logout                         drop the saved token
  agent detect --json            scan PATH and the usual folders for agents
  agent enroll [--org S] [--workspace S] [--harness a,b]
                                 register agents (no flags: move live
                                 enrollments to the copy in LUMBO_BIN_DIR)
  agent reassign [--org S] [--workspace S] [--harness a,b] [--default]
  agent unenroll [--purge] [--all] [--harness a]
  agent status --json            the agent status document
  agent verify --harness a --json  record one run through the collector
  credential login --harness claude-code|codex

Environment:
  DROVIK_API_URL          the service address (else apiUrl of config.json)
  LUMBO_BIN_DIR           where the hooks and the collector run from
  DROVIK_DEVKIT_SIGNIN=auto     complete the sign-in page without a browser
  DROVIK_DEVKIT_SIGNIN_EMAIL    the e-mail the automatic sign-in uses
  DROVIK_DEVKIT_BROWSER_HOME    HOME for the browser opener (demo runs)
  DROVIK_DEVKIT_FAIL="agent enroll:fail,login:hang,agent status:garbage,logout:flood"
                          make a command fail, hang, print garbage or flood
  DROVIK_DEVKIT_FLOOD_LINES     lines a flood prints (1000000; 0: no end)
  DROVIK_DEVKIT_VERSION   the version these tools claim to be
)";

// ---- command line -------------------------------------------------------

enum class Check { none, one_agent, agent_list, slug, credential_agent };

struct FlagSpec {
  std::string_view name;
  Check check;  // none: a switch
};

struct Shape {
  std::vector<std::string_view> words;
  std::vector<FlagSpec> flags;
  std::vector<std::string_view> required;
};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> table = {
      {{"agent", "status"}, {{"--json", Check::none}}, {"--json"}},
      {{"agent", "detect"}, {{"--json", Check::none}}, {"--json"}},
      {{"agent", "verify"}, {{"--harness", Check::one_agent}, {"--json", Check::none}}, {"--harness", "--json"}},
      {{"agent", "enroll"},
       {{"--org", Check::slug}, {"--workspace", Check::slug}, {"--harness", Check::agent_list}},
       {}},
      {{"agent", "reassign"},
       {{"--org", Check::slug},
        {"--workspace", Check::slug},
        {"--harness", Check::agent_list},
        {"--default", Check::none}},
       {}},
      {{"agent", "unenroll"}, {{"--purge", Check::none}, {"--all", Check::none}, {"--harness", Check::one_agent}}, {}},
      {{"login"}, {{"--browser", Check::none}, {"--signup", Check::none}}, {"--browser"}},
      {{"credential", "login"}, {{"--harness", Check::credential_agent}}, {"--harness"}},
      {{"logout"}, {}, {}},
  };
  return table;
}

bool valid_slug(std::string_view s) {
  if (s.empty() || s.size() > 64 || !std::isalnum(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (static_cast<unsigned char>(c) < 128 && std::isalnum(static_cast<unsigned char>(c))) || c == '-' ||
           c == '.' || c == '_';
  });
}

std::vector<std::string> split_list(std::string_view text, char separator = ',') {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto comma = text.find(separator, start);
    out.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

bool passes(Check check, std::string_view value) {
  switch (check) {
    case Check::none: return true;
    case Check::one_agent: return find_agent(value) != nullptr;
    case Check::agent_list: {
      if (value.empty()) return false;
      for (const auto& item : split_list(value))
        if (!find_agent(item)) return false;
      return true;
    }
    case Check::slug: return valid_slug(value);
    case Check::credential_agent: return value == "claude-code" || value == "codex";
  }
  return false;
}

struct Command {
  std::string words;  // "agent enroll"
  std::map<std::string, std::string> flags;
  bool has(const char* name) const { return flags.contains(name); }
  std::optional<std::string> value(const char* name) const {
    auto it = flags.find(name);
    if (it == flags.end()) return std::nullopt;
    return it->second;
  }
};

Result<Command> parse(const std::vector<std::string>& args) {
  for (const auto& shape : shapes()) {
    if (args.size() < shape.words.size()) continue;
    if (!std::equal(shape.words.begin(), shape.words.end(), args.begin())) continue;
    Command cmd;
    for (auto w : shape.words) cmd.words += (cmd.words.empty() ? "" : " ") + std::string(w);
    for (std::size_t i = shape.words.size(); i < args.size(); ++i) {
      auto spec = std::find_if(shape.flags.begin(), shape.flags.end(), [&](const FlagSpec& f) { return f.name == args[i]; });
      if (spec == shape.flags.end()) return fail(args[i] + " is not a flag of drovik " + cmd.words);
      if (cmd.flags.contains(args[i])) return fail(args[i] + " is given twice");
      if (spec->check == Check::none) {
        cmd.flags[args[i]] = "";
        continue;
      }
      if (i + 1 >= args.size()) return fail(args[i] + " has no value");
      if (!passes(spec->check, args[i + 1])) return fail("\"" + args[i + 1] + "\" is not a value " + args[i] + " takes");
      cmd.flags[args[i]] = args[i + 1];
      ++i;
    }
    for (auto req : shape.required)
      if (!cmd.flags.contains(std::string(req))) return fail(std::string(req) + " is missing");
    return cmd;
  }
  return fail("not a command of this tool");
}

// ---- output helpers -------------------------------------------------------

void say(const std::string& line) {
  std::cout << line << std::endl;
}
int error(const std::string& text) {
  std::cerr << "drovik: " << text << std::endl;
  return 1;
}

std::string join_labels(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += " and ";
    const auto* a = find_agent(id);
    out += a ? std::string(a->label) : id;
  }
  return out;
}

std::vector<std::string> unique(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids)
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  return out;
}

std::vector<std::string> string_list(const Json& value) {
  std::vector<std::string> out;
  if (value.is_array())
    for (const auto& v : value)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

std::string hostname() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

std::string os_user() {
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_name) return pw->pw_name;
  return std::to_string(getuid());
}

// Quotes a path for the shell only when it needs it.
std::string shell_word(const std::string& text) {
  bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("/._-+:@").find(c) != std::string_view::npos;
  });
  if (plain && !text.empty()) return text;
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// ---- detection ----------------------------------------------------------

struct Found {
  std::string path;
  std::string via;  // "cli" or "app"
  std::string version;
};

std::optional<fs::path> find_executable(const std::string& name, const std::vector<fs::path>& extra) {
  std::vector<fs::path> dirs;
  if (auto path = env_value("PATH"))
    for (const auto& d : split_list(*path, ':'))
      if (!d.empty()) dirs.emplace_back(d);
  dirs.insert(dirs.end(), extra.begin(), extra.end());
  for (const auto& d : dirs) {
    std::error_code ec;
    fs::path candidate = d / name;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::string probe_version(const fs::path& exe) {
  auto out = run_bounded(exe, {"--version"}, 3000);
  if (out.code != 0) return "";
  std::string line = out.out.substr(0, out.out.find('\n'));
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return lossy_utf8(line.substr(0, 80));
}

std::optional<Found> detect_one(const Env& env, std::string_view id) {
  const fs::path h = env.home_dir;
  std::vector<fs::path> common = {h / ".local/bin", h / ".npm-global/bin", h / ".bun/bin", "/usr/local/bin"};
  auto cli = [&](const std::string& name, std::vector<fs::path> extra) -> std::optional<Found> {
    extra.insert(extra.end(), common.begin(), common.end());
    auto exe = find_executable(name, extra);
    if (!exe) return std::nullopt;
    return Found{display(*exe), "cli", probe_version(*exe)};
  };
  std::error_code ec;
  if (id == "claude-code") return cli("claude", {h / ".claude/local"});
  if (id == "codex") return cli("codex", {h / ".cargo/bin"});
  if (id == "nimbra") return cli("nimbra", {h / ".nimbra/bin"});
  if (id == "cursor") {
    if (auto f = cli("cursor-agent", {h / ".cursor/bin"})) return f;
    // The editor alone: hooks work, but no prompt can be sent through it.
    if (auto exe = find_executable("cursor", {"/opt/Cursor", h / "Applications"}))
      return Found{display(*exe), "app", ""};
    return std::nullopt;
  }
  if (id == "claude-desktop") {
    fs::path dir = h / ".config/Claude";
    if (fs::is_directory(dir, ec)) return Found{display(dir), "app", ""};
    return std::nullopt;
  }
  return std::nullopt;
}

std::set<std::string> enrolled_ids(const Env& env) {
  std::set<std::string> ids;
  for (const auto& e : live_enrollments(env))
    for (const auto& id : string_list(field(e.record, "harnesses", Json()))) ids.insert(id);
  return ids;
}

OrderedJson detect_report(const Env& env) {
  auto enrolled = enrolled_ids(env);
  OrderedJson harnesses = OrderedJson::array();
  for (const auto& agent : kAgents) {
    OrderedJson entry;
    entry["harness"] = agent.id;
    entry["label"] = agent.label;
    auto found = detect_one(env, agent.id);
    entry["installed"] = found.has_value();
    entry["enrolled"] = enrolled.contains(std::string(agent.id));
    if (found) {
      entry["path"] = found->path;
      if (!found->version.empty()) entry["version"] = found->version;
      entry["foundVia"] = found->via;
    } else if (agent.id == "cursor") {
      entry["coverableWhenAbsent"] = "hooks go into ~/.cursor/hooks.json and apply once Cursor is installed";
    }
    harnesses.push_back(entry);
  }
  OrderedJson report;
  report["enrolled"] = !live_enrollments(env).empty();
  report["harnesses"] = harnesses;
  return report;
}

// ---- hooks --------------------------------------------------------------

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

Status write_hooks(const fs::path& enrollment_dir, const std::vector<std::string>& harnesses,
                   const std::string& hook_command, const fs::path& bin_dir) {
  std::error_code ec;
  fs::remove_all(enrollment_dir / "hooks", ec);
  for (const auto& id : harnesses) {
    Json file = Json::object();
    file["hook_command"] = hook_command;
    if (id == "claude-desktop") {
      file["mcpServers"] = {{"drovik", {{"command", (bin_dir / "lumbo").string()}, {"args", {"gateway"}}}}};
    } else {
      Json events = Json::object();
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

OrderedJson hook_presence(const fs::path& enrollment_dir, const std::string& id, const std::string& hook_command) {
  auto file = read_json_object(hook_file(enrollment_dir, id));
  OrderedJson present = OrderedJson::array(), missing = OrderedJson::array();
  for (const auto& event : hook_events(id)) {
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

// ---- service calls ------------------------------------------------------

struct Session {
  std::string base;
  std::string token;
};

Result<Session> signed_in(const Env& env) {
  auto base = api_base(env);
  if (!base) return fail(base.error());
  auto config = read_config(env);
  if (!config || !(*config)["token"].is_string() || (*config)["token"].get<std::string>().empty())
    return fail("not signed in; run drovik login --browser first");
  return Session{*base, (*config)["token"].get<std::string>()};
}

Result<Json> call(const std::string& base, const std::string& path, const Json& body, const std::string& token) {
  auto answer = http_post_json(base, path, body, token);
  if (!answer) return fail(answer.error());
  if (answer->status < 200 || answer->status >= 300) return fail(answer_error("POST " + base + path, *answer));
  Json value = Json::parse(answer->body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return fail("POST " + base + path + " answered without JSON");
  return value;
}

// ---- commands -----------------------------------------------------------

int cmd_login(const Env& env, const Command& cmd) {
  auto base = api_base(env);
  if (!base) return error(base.error());
  bool signup = cmd.has("--signup");
  auto session = call(*base, "/v1/cli/sessions", {{"signup", signup}}, "");
  if (!session) return error("cannot start a sign-in: " + session.error());
  std::string url = field(*session, "url", "");
  std::string id = field(*session, "sessionId", "");
  std::string poll_token = field(*session, "pollToken", "");
  say(std::string(signup ? "Opening the sign-up page" : "Opening the sign-in page") + " in your browser: " + url);

  if (env_value("DROVIK_DEVKIT_SIGNIN") == "auto") {
    // Fill in the page the way a person would: fetch it, then post its form.
    auto page_path = url.substr(url.find('/', url.find("://") + 3));
    auto page = http_get(*base, page_path, "");
    if (!page || page->status != 200) return error("the sign-in page did not load");
    std::string email = env_value("DROVIK_DEVKIT_SIGNIN_EMAIL").value_or("dev@drovik.test");
    std::string form = "session=" + url_encode(id) + "&email=" + url_encode(email);
    if (signup) {
      form += "&organization=" + url_encode(env_value("DROVIK_DEVKIT_SIGNUP_ORG").value_or("Demo Lab")) +
              "&workspace=" + url_encode(env_value("DROVIK_DEVKIT_SIGNUP_WORKSPACE").value_or("First Runs"));
    }
    auto posted = http_post_form(*base, signup ? "/signup" : "/signin", form);
    if (!posted || posted->status != 200) return error("the sign-in page did not accept the form");
  } else {
    SpawnOptions opener;
    opener.program = "xdg-open";
    opener.args = {url};
    opener.pipe_stdout = false;
    opener.pipe_stderr = false;
    // A demo run in a throwaway HOME still opens the user's usual browser.
    if (auto home = env_value("DROVIK_DEVKIT_BROWSER_HOME"); home && !home->empty())
      opener.extra_env.emplace_back("HOME", *home);
    if (auto child = spawn_process(opener); !child) {
      say("Could not open a browser (" + child.error() + "). Open this address yourself: " + url);
    } else {
      // Reaped when it ends so it does not linger as a zombie while we wait.
      std::thread([pid = child->pid] { waitpid(pid, nullptr, 0); }).detach();
    }
  }
  say("Waiting for the browser to finish…");
  Json done;
  for (int i = 0; i < 1200; ++i) {
    auto poll = call(*base, "/v1/cli/sessions/poll", {{"sessionId", id}, {"pollToken", poll_token}}, "");
    if (!poll) return error("the sign-in did not finish: " + poll.error());
    if (field(*poll, "status", "") == "complete") {
      done = *poll;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  if (done.is_null()) return error("the sign-in was not finished within 10 minutes");

  auto config = read_config(env);
  Json c = config ? *config : Json::object();
  c["token"] = field(done, "token", "");
  c["apiUrl"] = *base;
  c["appUrl"] = field(done, "appUrl", *base);
  c["orgSlug"] = field(done, "orgSlug", "");
  c["workspaceSlug"] = field(done, "workspaceSlug", "");
  c["email"] = field(done, "email", "");
  if (auto w = write_config(env, c); !w) return error(w.error());
  say("Signed in as " + field(done, "email", std::string("?")) + ". Organization " + c["orgSlug"].get<std::string>() +
      ", workspace " + c["workspaceSlug"].get<std::string>() + ".");
  return 0;
}

int cmd_logout(const Env& env) {
  auto config = read_config(env);
  if (!config) return error(config.error());
  if (!config->contains("token")) {
    say("Not signed in.");
    return 0;
  }
  if (auto base = api_base(env); base && (*config)["token"].is_string())
    call(*base, "/v1/cli/logout", Json::object(), (*config)["token"].get<std::string>());
  config->erase("token");
  if (auto w = write_config(env, *config); !w) return error(w.error());
  say("Signed out.");
  return 0;
}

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

Status restart_collector_for(const Env& env, const Json& record, const fs::path& bin_dir) {
  auto started = start_collector(env, bin_dir, field(record, "port", 0), field(record, "local_token", ""));
  if (started) say("Collector listening on 127.0.0.1:" + std::to_string(field(record, "port", 0)));
  return started;
}

// `agent enroll` without flags from a newer copy: the live enrollments'
// hooks and the collector move to that copy.
int cmd_reapply(const Env& env, const std::vector<Enrollment>& live) {
  fs::path bin = bin_dir_for_hooks();
  std::string hook_command = shell_word((bin / "lumbo").string()) + " hook";
  for (auto e : live) {
    e.record["hook_command"] = hook_command;
    e.record["daemon_command"] = shell_word((bin / "lumbo").string()) + " daemon";
    e.record["wrapper_version"] = tools_version();
    if (auto w = write_hooks(e.dir, string_list(field(e.record, "harnesses", Json())), hook_command, bin); !w) return error(w.error());
    if (auto w = write_host(e.dir, e.record); !w) return error(w.error());
    say("Moved the hooks of " + field(e.record, "agent_key", e.name) + " to " + display(bin));
  }
  auto current = current_live(env);
  if (auto s = restart_collector_for(env, current->record, bin); !s) return error(s.error());
  say("Collector restarted from " + display(bin / "lumbo"));
  return 0;
}

int cmd_enroll(const Env& env, const Command& cmd) {
  auto live = live_enrollments(env);
  if (cmd.flags.empty() && !live.empty()) return cmd_reapply(env, live);

  auto session = signed_in(env);
  if (!session) return error(session.error());
  auto config = read_config(env);
  std::string org = cmd.value("--org").value_or(config ? field((*config), "orgSlug", "") : "");
  std::string ws = cmd.value("--workspace").value_or(config ? field((*config), "workspaceSlug", "") : "");
  if (org.empty() || ws.empty()) return error("no organization or workspace; pass --org and --workspace");
  std::vector<std::string> harnesses;
  if (auto list = cmd.value("--harness")) {
    harnesses = unique(split_list(*list));
  } else {
    for (const auto& agent : kAgents)
      if (detect_one(env, agent.id)) harnesses.emplace_back(agent.id);
  }
  if (harnesses.empty()) return error("no agents to register; install one or pass --harness");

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
    auto merged = string_list(field(record, "harnesses", Json()));
    merged.insert(merged.end(), harnesses.begin(), harnesses.end());
    harnesses = unique(merged);
    auto updated = call(session->base, "/v1/agent/enrollments/update",
                        {{"host_enrollment_id", record["host_enrollment_id"]},
                         {"orgSlug", org},
                         {"workspaceSlug", ws},
                         {"harnesses", harnesses}},
                        session->token);
    if (!updated) return error("the registration failed: " + updated.error());
  } else {
    auto answer = call(session->base, "/v1/agent/enrollments",
                       {{"orgSlug", org},
                        {"workspaceSlug", ws},
                        {"hostname", hostname()},
                        {"osUser", os_user()},
                        {"platform", "linux"},
                        {"harnesses", harnesses}},
                       session->token);
    if (!answer) return error("the registration failed: " + answer.error());
    auto port = free_loopback_port();
    if (!port) return error(port.error());
    std::string id = field(*answer, "host_enrollment_id", "");
    dir = agents_dir(env) / id;
    std::string device_token = field(*answer, "device_token", "");
    if (auto w = write_text_atomic(device_token_file(dir), device_token + "\n",
                                   fs::perms::owner_read | fs::perms::owner_write);
        !w)
      return error(w.error());
    std::error_code ec;
    fs::permissions(agents_dir(env), fs::perms::owner_all, ec);
    std::string now = now_iso();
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
  record["org_slug"] = org;
  record["workspace_slug"] = ws;
  record["harnesses"] = harnesses;
  record["hook_command"] = hook_command;
  record["daemon_command"] = shell_word((bin / "lumbo").string()) + " daemon";
  record["wrapper_version"] = tools_version();
  record.update(version_keys(env, harnesses));
  if (auto w = write_hooks(dir, harnesses, hook_command, bin); !w) return error(w.error());
  if (auto w = write_host(dir, record); !w) return error(w.error());
  if (auto s = restart_collector_for(env, record, bin); !s) return error(s.error());
  say("This machine reports to Drovik as " + field(record, "agent_key", std::string("?")) + ".");
  return 0;
}

int cmd_reassign(const Env& env, const Command& cmd) {
  auto current = current_live(env);
  if (!current) return error("this machine is not enrolled; run drovik agent enroll first");
  auto session = signed_in(env);
  if (!session) return error(session.error());
  Json record = current->record;
  std::string old_org = field(record, "org_slug", ""), old_ws = field(record, "workspace_slug", "");
  std::string org = cmd.value("--org").value_or(old_org);
  if (org != old_org && !cmd.has("--workspace")) return error("pick a workspace in " + org + " with --workspace");
  std::string ws = cmd.value("--workspace").value_or(old_ws);
  auto harnesses = cmd.has("--harness") ? unique(split_list(*cmd.value("--harness"))) : string_list(field(record, "harnesses", Json()));
  auto updated = call(session->base, "/v1/agent/enrollments/update",
                      {{"host_enrollment_id", record["host_enrollment_id"]},
                       {"orgSlug", org},
                       {"workspaceSlug", ws},
                       {"harnesses", harnesses}},
                      session->token);
  if (!updated) return error("the reassignment failed: " + updated.error());
  record["org_slug"] = org;
  record["workspace_slug"] = ws;
  record["organization_id"] = field(*updated, "organization_id", field(record, "organization_id", ""));
  record["workspace_id"] = field(*updated, "workspace_id", field(record, "workspace_id", ""));
  record["harnesses"] = harnesses;
  record.update(version_keys(env, harnesses));
  fs::path bin = bin_dir_for_hooks();
  std::string hook_command = field(record, "hook_command", shell_word((bin / "lumbo").string()) + " hook");
  if (auto w = write_hooks(current->dir, harnesses, hook_command, bin); !w) return error(w.error());
  if (auto w = write_host(current->dir, record); !w) return error(w.error());
  if (cmd.has("--default")) {
    auto config = read_config(env);
    Json c = config ? *config : Json::object();
    c["orgSlug"] = org;
    c["workspaceSlug"] = ws;
    if (auto w = write_config(env, c); !w) return error(w.error());
    say("The command line now defaults to " + org + "/" + ws + ".");
  }
  if (!collector_status(field(record, "port", 0), field(record, "local_token", ""))) {
    if (auto s = restart_collector_for(env, record, bin); !s) return error(s.error());
  }
  say("Reassigned " + field(record, "agent_key", std::string("?")) + " to " + org + "/" + ws + " with " +
      (harnesses.empty() ? std::string("no agents") : join_labels(harnesses)) + "; the device key was kept.");
  return 0;
}

// Revokes one enrollment locally and, when it can, with the service.
void revoke(Enrollment& e, bool purge) {
  std::string id = field(e.record, "host_enrollment_id", "");
  std::string base = field(e.record, "api_url", "");
  if (auto v = env_value("DROVIK_API_URL"); v && !v->empty()) base = *v;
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
  if (purge) {
    fs::remove_all(e.dir, ec);
    say("Revoked and removed " + field(e.record, "agent_key", id));
  } else {
    write_host(e.dir, e.record);
    say("Revoked " + field(e.record, "agent_key", id));
  }
}

int cmd_unenroll(const Env& env, const Command& cmd) {
  auto live = live_enrollments(env);
  bool purge = cmd.has("--purge");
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
    revoke(e, purge);
  } else {
    auto targets = cmd.has("--all") ? live : std::vector<Enrollment>{live.front()};
    for (auto& e : targets) revoke(e, purge);
  }
  if (live_enrollments(env).empty()) {
    stop_collector(env);
    say("Collector stopped.");
  }
  return 0;
}

int cmd_status(const Env& env) {
  auto current = current_live(env);
  OrderedJson doc;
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
    cd["present"] = file && (*file)["mcpServers"].is_object() && (*file)["mcpServers"].contains("drovik");
    cd["foreignEnrollment"] = false;
    // Other MCP servers the user configured in the app itself (read only).
    OrderedJson others = OrderedJson::array();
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
  s["running"] = service.running ? OrderedJson(*service.running) : OrderedJson();
  if (!service.detail.empty()) s["detail"] = service.detail;
  doc["service"] = s;
  int port = field(r, "port", 0);
  auto status_text = collector_status(port, field(r, "local_token", ""));
  Json collector = status_text ? Json::parse(*status_text, nullptr, false) : Json();
  doc["gateway"] = {{"listening", status_text.has_value()}, {"port", port}};
  auto credentials = read_json_object(current->dir / "credentials.json");
  OrderedJson base_urls = OrderedJson::array(), creds = OrderedJson::array();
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

int print_verify(bool ok, const std::string& detail, const Json& extra = Json::object()) {
  OrderedJson out;
  out["ok"] = ok;
  out["detail"] = detail;
  for (const char* key : {"sessionId", "sessionUuid", "seq"})
    if (extra.contains(key) && !extra[key].is_null()) out[key] = to_ordered(extra[key]);
  say(out.dump());
  return ok ? 0 : 1;
}

int cmd_verify(const Env& env, const Command& cmd) {
  std::string id = *cmd.value("--harness");
  std::string label = join_labels({id});
  auto current = current_live(env);
  auto registered = current ? string_list(field(current->record, "harnesses", Json())) : std::vector<std::string>{};
  if (std::find(registered.begin(), registered.end(), id) == registered.end())
    return print_verify(false, label + " is not registered on this machine");
  const Json& r = current->record;
  int port = field(r, "port", 0);
  std::string token = field(r, "local_token", "");
  std::string collector = "http://127.0.0.1:" + std::to_string(port);
  if (id == "claude-desktop") {
    say("Recording a gateway call from " + label);
    auto answer = http_post_json(collector, "/v1/calls", {{"client", "claude-ai"}, {"tool", "drovik.ping"}}, token);
    if (!answer || answer->status != 200)
      return print_verify(false, "the collector is not answering on 127.0.0.1:" + std::to_string(port));
    return print_verify(true, "The gateway call from " + label + " was recorded.");
  }
  auto found = detect_one(env, id);
  if (!found) return print_verify(false, label + " is not installed on this machine");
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
  if (!field(result, "delivered", false))
    return print_verify(false, "The run was recorded on this machine, but Drovik has not accepted it: " +
                                   field(result, "reason", std::string("no reason given")),
                        {{"sessionUuid", uuid}});
  return print_verify(true, label + " answered OK; the run was recorded and sealed.", result);
}

int cmd_credential(const Env& env, const Command& cmd) {
  std::string id = *cmd.value("--harness");
  auto current = current_live(env);
  if (!current) return error("this machine is not enrolled; run drovik agent enroll first");
  say("Signing " + join_labels({id}) + " in with your own subscription…");
  auto credentials = read_json_object(current->dir / "credentials.json");
  Json c = credentials ? *credentials : Json::object();
  c[id] = {{"brokered", true}, {"at", now_iso()}};
  if (auto w = write_json_atomic(current->dir / "credentials.json", c, fs::perms::owner_read | fs::perms::owner_write);
      !w)
    return error(w.error());
  say(join_labels({id}) + " now uses your subscription through the gateway.");
  return 0;
}

// A flood of standard output: line i (from 1) is "flood line <i>" filled up
// with dots to 100 characters. Written in large blocks with plain blocking
// writes, so the tool goes only as fast as its reader.
int flood() {
  constexpr std::size_t kWidth = 100;
  std::uint64_t lines = 1'000'000;
  if (auto text = env_value("DROVIK_DEVKIT_FLOOD_LINES"); text && !text->empty()) {
    auto parsed = std::from_chars(text->data(), text->data() + text->size(), lines);
    if (parsed.ec != std::errc() || parsed.ptr != text->data() + text->size())
      return error("DROVIK_DEVKIT_FLOOD_LINES is not a number of lines");
  }
  std::string block;
  block.reserve(1 << 16);
  auto write_block = [&] {
    std::string_view rest = block;
    while (!rest.empty()) {
      ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    block.clear();
    return true;
  };
  for (std::uint64_t i = 1; lines == 0 || i <= lines; ++i) {
    std::string line = "flood line " + std::to_string(i);
    line.resize(kWidth, '.');
    block += line;
    block += '\n';
    if (block.size() >= (1 << 16) - kWidth - 1 && !write_block()) return 1;
  }
  return write_block() ? 0 : 1;
}

int run(const std::vector<std::string>& args) {
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
    std::cout << kHelp;
    return 0;
  }
  auto cmd = parse(args);
  if (!cmd) {
    std::string line;
    for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
    std::cerr << "drovik (development stand-in): `drovik " << line << "`: " << cmd.error()
              << "\nRun drovik --help for the command lines it accepts." << std::endl;
    return 2;
  }
  switch (fail_switch(cmd->words)) {
    case FailMode::none: break;
    case FailMode::fail: return error(cmd->words + " failed (forced by DROVIK_DEVKIT_FAIL)");
    case FailMode::hang:
      say("Working on " + cmd->words + "…");
      while (true) pause();
    case FailMode::garbage:
      say("<<garbage from the development stand-in>> {not json");
      return 0;
    case FailMode::flood: return flood();
  }
  Env env = read_env();
  const std::string& w = cmd->words;
  if (w == "login") return cmd_login(env, *cmd);
  if (w == "logout") return cmd_logout(env);
  if (w == "agent detect") {
    say(detect_report(env).dump());
    return 0;
  }
  if (w == "agent status") return cmd_status(env);
  if (w == "agent enroll") return cmd_enroll(env, *cmd);
  if (w == "agent reassign") return cmd_reassign(env, *cmd);
  if (w == "agent unenroll") return cmd_unenroll(env, *cmd);
  if (w == "agent verify") return cmd_verify(env, *cmd);
  if (w == "credential login") return cmd_credential(env, *cmd);
  return error("unhandled command " + w);
}

}  // namespace
}  // namespace drovik::devkit

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  return drovik::devkit::run(args);
}
