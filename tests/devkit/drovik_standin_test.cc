// Contract tests of the development stand-in of the `drovik` tool: the command
// lines it accepts, and the shapes of what it prints and writes.
#include <algorithm>
#include <set>

#include "tests/devkit/devkit_harness.h"

namespace drovik::testing::devkit {
namespace {

using ::testing::HasSubstr;

const std::vector<std::string> kAgentIds = {"claude-code", "codex", "cursor", "nimbra", "claude-desktop"};

// The detect report rules the page applies: any field of the wrong type
// rejects the whole report.
::testing::AssertionResult is_detect_report(const Json& r) {
  // Rejects anything other than an object carrying a boolean enrolled and an array harnesses.
  if (!r.is_object() || !r["enrolled"].is_boolean() || !r["harnesses"].is_array())
    return ::testing::AssertionFailure() << "not an object with enrolled and harnesses: " << r.dump();
  // The first bad field in any entry ends the check, and the message carries that entry's full
  // dump.
  for (const auto& e : r["harnesses"]) {
    if (!e.is_object()) return ::testing::AssertionFailure() << "entry not an object";
    // harness and label are required strings.
    for (const char* key : {"harness", "label"})
      if (!e[key].is_string()) return ::testing::AssertionFailure() << key << " not a string: " << e.dump();
    // installed and enrolled are required booleans.
    for (const char* key : {"installed", "enrolled"})
      if (!e[key].is_boolean()) return ::testing::AssertionFailure() << key << " not a boolean: " << e.dump();
    // These four keys are optional, but when present they must be strings; the contains() test
    // keeps an absent key from failing.
    for (const char* key : {"path", "version", "coverableWhenAbsent", "unavailableReason"})
      if (e.contains(key) && !e[key].is_string())
        return ::testing::AssertionFailure() << key << " not a string: " << e.dump();
    // foundVia is optional, and when present only the values cli and app pass.
    if (e.contains("foundVia") && e["foundVia"] != "cli" && e["foundVia"] != "app")
      return ::testing::AssertionFailure() << "foundVia: " << e.dump();
  }
  // An empty harnesses array passes.
  return ::testing::AssertionSuccess();
}

// The verify result: the last stdout line that begins with "{".
Json verify_result(const Ran& ran) {
  auto lines = ran.lines();
  // Scanning from the last line backwards makes the final brace line win over any earlier progress
  // line that also starts with a brace.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (it->starts_with("{")) return Json::parse(*it, nullptr, false);
  // With no brace line at all the result is a null Json, so every field comparison the callers
  // make fails.
  return Json();
}

::testing::AssertionResult is_hook_presence(const Json& h) {
  // All three keys must be present with these types; empty present or missing lists are allowed.
  if (!h.is_object() || !h["complete"].is_boolean() || !h["present"].is_array() || !h["missing"].is_array())
    return ::testing::AssertionFailure() << "hook presence: " << h.dump();
  // Every hook name in both lists must be a string.
  for (const auto& list : {h["present"], h["missing"]})
    for (const auto& v : list)
      if (!v.is_string()) return ::testing::AssertionFailure() << "hook name: " << h.dump();
  return ::testing::AssertionSuccess();
}

// Members are built before SetUp runs, so SetUp only has to check that the service came up.
class DevkitDrovik : public ::testing::Test {
 protected:
  void SetUp() override {
    DEVKIT_REQUIRE_BIN();
    ASSERT_TRUE(service.ok()) << "the local service did not start";
  }
  // Runs drovik in this test's home against this test's service; extra variables are added to the
  // environment, and limit_ms bounds the run, which the hang case shortens.
  Ran tool(const std::vector<std::string>& args, EnvList extra = {}, int limit_ms = 30000) {
    return drovik(home, service.api_url(), args, std::move(extra), limit_ms);
  }
  // ASSERT in a void helper only returns from the helper, so a caller keeps running after a failed
  // sign-in.
  void sign_in() {
    auto ran = tool({"login", "--browser"});
    ASSERT_EQ(ran.code, 0) << ran.out << ran.err;
  }
  // Enrolls in acme/platform with a comma-separated harness list. EXPECT is used because the
  // helper returns a value; with no folder it returns an empty path, and with several it returns
  // the first after flagging the count.
  fs::path enroll(const std::string& harnesses, EnvList extra = {}) {
    auto ran = tool({"agent", "enroll", "--org", "acme", "--workspace", "platform", "--harness", harnesses}, extra);
    EXPECT_EQ(ran.code, 0) << ran.out << ran.err;
    auto dirs = home.enrollment_dirs();
    EXPECT_EQ(dirs.size(), 1u);
    return dirs.empty() ? fs::path() : dirs.front();
  }

  // Declared before home, so the service is constructed first and destroyed last.
  LocalService service;
  ToolHome home;
};

// Accepted lines reach the failure switch (which prints garbage and exits 0
// before doing anything); rejected ones exit 2 with a usage message.
TEST_F(DevkitDrovik, AcceptsExactlyTheAppsCommandLines) {
  // One comma-separated list of command:mode entries covers all nine commands, so the same
  // environment serves every case.
  std::string all = "agent status:garbage,agent detect:garbage,agent verify:garbage,agent enroll:garbage,"
                    "agent reassign:garbage,agent unenroll:garbage,login:garbage,credential login:garbage,"
                    "logout:garbage";
  struct Case {
    std::vector<std::string> args;
    bool accepted;
  };
  // Rejected cases include a missing --json or --harness, a trailing empty list item, a flag with
  // no value, a doubled --default, two harnesses for unenroll, --signup without --browser, cursor
  // for credential login, an unknown flag, a capitalised command and an empty line; a repeated
  // harness in a list is still accepted.
  const Case cases[] = {
      {{"agent", "status", "--json"}, true},
      {{"agent", "status"}, false},
      {{"agent", "detect", "--json"}, true},
      {{"agent", "verify", "--harness", "codex", "--json"}, true},
      {{"agent", "verify", "--json"}, false},
      {{"agent", "enroll"}, true},
      {{"agent", "enroll", "--org", "acme", "--workspace", "platform", "--harness", "codex,cursor,codex"}, true},
      {{"agent", "enroll", "--harness", "codex,"}, false},
      {{"agent", "enroll", "--org", "--workspace", "acme"}, false},
      {{"agent", "reassign", "--workspace", "research", "--default"}, true},
      {{"agent", "reassign", "--default", "--default"}, false},
      {{"agent", "unenroll", "--all", "--purge"}, true},
      {{"agent", "unenroll", "--harness", "codex,cursor"}, false},
      {{"login", "--browser"}, true},
      {{"login", "--browser", "--signup"}, true},
      {{"login", "--signup"}, false},
      {{"credential", "login", "--harness", "codex"}, true},
      {{"credential", "login", "--harness", "cursor"}, false},
      {{"logout"}, true},
      {{"logout", "--all"}, false},
      {{"Agent", "status", "--json"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    // line is only a readable label for failure messages.
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    auto ran = tool(c.args, {{"DROVIK_DEVKIT_FAIL", all}});
    if (c.accepted) {
      EXPECT_EQ(ran.code, 0) << line << ran.err;
      EXPECT_THAT(ran.out, HasSubstr("garbage")) << line;
    } else {
      EXPECT_EQ(ran.code, 2) << line << ran.out;
      EXPECT_THAT(ran.err, HasSubstr("development stand-in")) << line;
    }
  }
}

TEST_F(DevkitDrovik, HelpNamesItAsADevelopmentStandIn) {
  auto ran = tool({"--help"});
  EXPECT_EQ(ran.code, 0);
  EXPECT_THAT(ran.out, HasSubstr("DEVELOPMENT STAND-IN"));
}

TEST_F(DevkitDrovik, FailureSwitchesFailHangOrPrintGarbage) {
  // fail mode exits 1 and writes a message to stderr.
  auto failed = tool({"agent", "enroll"}, {{"DROVIK_DEVKIT_FAIL", "agent enroll:fail"}});
  EXPECT_EQ(failed.code, 1);
  EXPECT_FALSE(failed.err.empty());

  // hang mode never exits, so the run is cut off after 1.5 seconds, not the default 30, and
  // flagged as timed out.
  auto hung = tool({"agent", "status", "--json"}, {{"DROVIK_DEVKIT_FAIL", "agent status:hang"}}, 1500);
  EXPECT_TRUE(hung.timed_out);

  auto garbage = tool({"agent", "detect", "--json"}, {{"DROVIK_DEVKIT_FAIL", "agent detect:garbage"}});
  EXPECT_EQ(garbage.code, 0);
  // garbage mode exits 0 but prints something that is not JSON, so the non-throwing parse comes
  // back discarded.
  EXPECT_TRUE(Json::parse(garbage.out, nullptr, false).is_discarded());

  // A switch for another command leaves this one alone.
  auto other = tool({"agent", "detect", "--json"}, {{"DROVIK_DEVKIT_FAIL", "agent enroll:fail"}});
  EXPECT_EQ(other.code, 0);
  // With no switch for detect, it prints a full report that passes the page's rules.
  EXPECT_TRUE(is_detect_report(Json::parse(other.out, nullptr, false)));
}

TEST_F(DevkitDrovik, LoginWritesTheSignInConfigurationAndLogoutDropsTheToken) {
  auto ran = tool({"login", "--browser"});
  ASSERT_EQ(ran.code, 0) << ran.err;
  Json config = Json::parse(read_file(home.config_file()), nullptr, false);
  ASSERT_TRUE(config.is_object());
  // Each of the five keys must be a non-empty string; the service hands out acme/platform as the
  // defaults.
  for (const char* key : {"token", "apiUrl", "appUrl", "orgSlug", "workspaceSlug"})
    EXPECT_TRUE(config[key].is_string() && !config[key].get<std::string>().empty()) << key;
  EXPECT_EQ(config["apiUrl"], service.api_url());
  EXPECT_EQ(config["orgSlug"], "acme");
  EXPECT_EQ(config["workspaceSlug"], "platform");
  auto mode = fs::status(home.config_file()).permissions();
  // Only owner bits may be set: any group or others permission makes the masked value non-empty.
  EXPECT_EQ(mode & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << "the token file is private";

  // Logout rewrites the file rather than deleting it: the token key goes, the org slug stays.
  ASSERT_EQ(tool({"logout"}).code, 0);
  Json after = Json::parse(read_file(home.config_file()), nullptr, false);
  EXPECT_FALSE(after.contains("token"));
  EXPECT_EQ(after["orgSlug"], "acme");
}

TEST_F(DevkitDrovik, SignUpCreatesTheNamedOrganization) {
  auto ran = tool({"login", "--browser", "--signup"},
                  {{"DROVIK_DEVKIT_SIGNUP_ORG", "Night Shift"}, {"DROVIK_DEVKIT_SIGNUP_WORKSPACE", "Agents 1"}});
  ASSERT_EQ(ran.code, 0) << ran.err;
  Json config = Json::parse(read_file(home.config_file()), nullptr, false);
  // The signup names become slugs in lower case with spaces as hyphens, so Night Shift gives
  // night-shift and Agents 1 gives agents-1.
  EXPECT_EQ(config["orgSlug"], "night-shift");
  EXPECT_EQ(config["workspaceSlug"], "agents-1");
}

TEST_F(DevkitDrovik, LoginWithoutAServiceFails) {
  // Skips the fixture's service and points at a local port the test expects nothing to answer on;
  // login must exit 1 and write no config file.
  auto ran = drovik(home, "http://127.0.0.1:9", {"login", "--browser"});
  EXPECT_EQ(ran.code, 1);
  EXPECT_FALSE(fs::exists(home.config_file()));
}

TEST_F(DevkitDrovik, DetectReportsThePlacedAgents) {
  // claude and cursor-agent go in the default agent folder, nimbra in its own folder, and an empty
  // Claude config folder is what makes claude-desktop show as found via app.
  home.place_agent("claude", "2.0.14 (Claude Code)");
  home.place_agent("cursor-agent", "2025.10.01");
  home.place_agent("nimbra", "nimbra 0.9.1", home.path() / ".nimbra/bin");  // a usual folder, not on PATH
  fs::create_directories(home.path() / ".config/Claude");
  auto ran = tool({"agent", "detect", "--json"});
  ASSERT_EQ(ran.code, 0) << ran.err;
  Json report = Json::parse(ran.out, nullptr, false);
  ASSERT_TRUE(is_detect_report(report)) << ran.out;
  EXPECT_EQ(report["enrolled"], false);
  std::vector<std::string> ids;
  for (const auto& e : report["harnesses"]) ids.push_back(e["harness"]);
  // All five harnesses are listed in this order whether or not they were found; codex was never
  // placed.
  EXPECT_EQ(ids, kAgentIds);
  // Returns a null Json for an id the report does not list, so every comparison on it fails.
  auto entry = [&](const std::string& id) {
    for (const auto& e : report["harnesses"])
      if (e["harness"] == id) return e;
    return Json();
  };
  EXPECT_EQ(entry("claude-code")["installed"], true);
  EXPECT_EQ(entry("claude-code")["version"], "2.0.14 (Claude Code)");
  EXPECT_EQ(entry("claude-code")["foundVia"], "cli");
  // The claude binary is reported under the claude-code id, at its full path in the default agent
  // folder.
  EXPECT_EQ(entry("claude-code")["path"], (home.path() / "agent-bin/claude").string());
  EXPECT_EQ(entry("codex")["installed"], false);
  // An agent not found has no path key at all, not an empty one.
  EXPECT_FALSE(entry("codex").contains("path"));
  EXPECT_EQ(entry("cursor")["installed"], true);
  // nimbra is found although its folder is not on PATH.
  EXPECT_EQ(entry("nimbra")["installed"], true);
  EXPECT_EQ(entry("nimbra")["version"], "nimbra 0.9.1");
  EXPECT_EQ(entry("claude-desktop")["installed"], true);
  EXPECT_EQ(entry("claude-desktop")["foundVia"], "app");
}

TEST_F(DevkitDrovik, EnrollWritesHostJsonAndStartsTheCollector) {
  home.place_agent("claude", "2.0.14 (Claude Code)");
  home.place_agent("codex", "codex-cli 0.46.0");
  sign_in();
  // The copy folder is named like a version, so the enrollment can be checked to take its wrapper
  // version and hook command from LUMBO_BIN_DIR.
  fs::path copy = home.path() / "tools/2.1.5";
  fs::create_directories(copy);
  fs::copy_file(*bin_dir() / "lumbo", copy / "lumbo");
  fs::path dir = enroll("claude-code,codex", {{"LUMBO_BIN_DIR", copy.string()}});
  Json host = home.host_json(dir);
  ASSERT_TRUE(host.is_object());
  // Every key here must be a string; the claude_ and codex_ pairs are present because those two
  // agents were enrolled.
  for (const char* key : {"host_enrollment_id", "agent_key", "organization_id", "workspace_id", "org_slug",
                          "workspace_slug", "api_url", "host_status", "local_token", "hostname", "os_user", "platform",
                          "wrapper_version", "hook_command", "daemon_command", "enrolled_at", "expires_at",
                          "bundle_fetched_at", "device_key_fingerprint", "claude_version", "claude_execpath",
                          "codex_version", "codex_execpath"})
    EXPECT_TRUE(host[key].is_string()) << key << " in " << host.dump();
  EXPECT_TRUE(host["port"].is_number_unsigned()) << host.dump();
  EXPECT_TRUE(host["managed"].is_boolean());
  // revoked_at is present but null while the enrollment is live; after unenroll it becomes a
  // string.
  EXPECT_TRUE(host["revoked_at"].is_null());
  EXPECT_EQ(host["harnesses"], Json::array({"claude-code", "codex"}));
  EXPECT_EQ(host["host_status"], "active");
  EXPECT_EQ(host["org_slug"], "acme");
  // hook_command is the copied lumbo's full path plus a hook argument, and wrapper_version is the
  // copy folder's last component, 2.1.5 here.
  EXPECT_EQ(host["hook_command"], (copy / "lumbo").string() + " hook");
  EXPECT_EQ(host["wrapper_version"], "2.1.5");
  EXPECT_EQ(host["claude_version"], "2.0.14 (Claude Code)");
  for (const char* key : {"version", "mode", "expires_at"}) EXPECT_TRUE(host["bundle"][key].is_string()) << key;
  EXPECT_FALSE(host.contains("device_token")) << "the device credential stays out of host.json";

  // The collector runs from the copy, not from the build folder.
  auto pid = home.collector_pid();
  ASSERT_TRUE(pid);
  // The /proc cmdline holds the collector's arguments separated by NUL bytes, so a substring match
  // still finds the copy's path.
  std::string cmdline = read_file(fs::path("/proc") / std::to_string(*pid) / "cmdline");
  EXPECT_THAT(cmdline, HasSubstr((copy / "lumbo").string()));
  // The collector's log shows it bound to a loopback port.
  EXPECT_THAT(read_file(home.lumbo_home() / "lumbod.log"), HasSubstr("listening on 127.0.0.1:"));
}

TEST_F(DevkitDrovik, EnrollWithoutACopyOfTheToolsUsesItsOwnFolderAndWarnsOnlyOfABrokenCopy) {
  home.place_agent("codex", "codex-cli 0.46.0");
  sign_in();
  struct Case {
    const char* copy;
    bool make_folder;
    bool warns;
  };
  // The first case names a folder that is never made and expects no warning; the second makes the
  // folder but puts no lumbo in it and expects the no lumbo in warning.
  for (const Case& c : {Case{"never-made", false, false}, Case{"empty-copy", true, true}}) {
    fs::path copy = home.path() / "tools" / c.copy;
    if (c.make_folder) fs::create_directories(copy);
    auto ran = tool({"agent", "enroll", "--org", "acme", "--workspace", "platform", "--harness", "codex"},
                    {{"LUMBO_BIN_DIR", copy.string()}});
    EXPECT_EQ(ran.code, 0) << ran.out << ran.err;
    // The warning check is an equality, so an unexpected warning fails as surely as a missing one.
    EXPECT_EQ(ran.err.find("no lumbo in") != std::string::npos, c.warns) << c.copy << ": " << ran.err;
    // The hooks run the stand-in's own lumbo, next to this drovik.
    for (const fs::path& dir : home.enrollment_dirs()) {
      std::string hook = home.host_json(dir)["hook_command"].get<std::string>();
      ASSERT_TRUE(hook.ends_with("/lumbo hook")) << hook;
      // Dropping the five characters of " hook" leaves the lumbo path; its parent must be the
      // build folder, and fs::equivalent compares the folders themselves rather than how the paths
      // are spelled.
      EXPECT_TRUE(fs::equivalent(fs::path(hook.substr(0, hook.size() - 5)).parent_path(), *bin_dir())) << hook;
    }
  }
}

TEST_F(DevkitDrovik, EnrollRefusesWhenSignedOut) {
  // Without sign_in there is no token, so enroll must exit 1, say so and create no folder.
  auto ran = tool({"agent", "enroll", "--org", "acme", "--workspace", "platform", "--harness", "codex"});
  EXPECT_EQ(ran.code, 1);
  EXPECT_THAT(ran.err, HasSubstr("not signed in"));
  EXPECT_TRUE(home.enrollment_dirs().empty());
}

TEST_F(DevkitDrovik, EnrollInAnOrganizationTheUserIsNotInFails) {
  sign_in();
  // The service answers 403 for an org the user is not in; the tool exits 1, names the status in
  // its message and leaves no folder.
  auto ran = tool({"agent", "enroll", "--org", "elsewhere", "--workspace", "x", "--harness", "codex"});
  EXPECT_EQ(ran.code, 1);
  EXPECT_THAT(ran.err, HasSubstr("403"));
  EXPECT_TRUE(home.enrollment_dirs().empty());
}

TEST_F(DevkitDrovik, StatusDocumentReflectsTheEnrollment) {
  auto before = tool({"agent", "status", "--json"});
  ASSERT_EQ(before.code, 0);
  // Before any enrollment the whole document is just enrolled false, compared exactly.
  EXPECT_EQ(Json::parse(before.out, nullptr, false), Json({{"enrolled", false}}));

  home.place_agent("claude", "2.0.14");
  home.place_agent("cursor-agent", "1.0");
  sign_in();
  // codex is not enrolled, so codexHooks must be absent, while cursorHooks holds exactly one hook
  // set.
  fs::path dir = enroll("claude-code,cursor,claude-desktop");
  auto ran = tool({"agent", "status", "--json"});
  ASSERT_EQ(ran.code, 0) << ran.err;
  Json doc = Json::parse(ran.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << ran.out;
  EXPECT_EQ(doc["enrolled"], true);
  ASSERT_TRUE(is_hook_presence(doc["hooks"]));
  EXPECT_EQ(doc["hooks"]["complete"], true);
  EXPECT_FALSE(doc.contains("codexHooks"));
  ASSERT_TRUE(doc["cursorHooks"].is_array());
  ASSERT_EQ(doc["cursorHooks"].size(), 1u);
  EXPECT_TRUE(is_hook_presence(doc["cursorHooks"][0]));
  EXPECT_TRUE(doc["claudeDesktop"]["present"].is_boolean());
  EXPECT_TRUE(doc["service"]["kind"].is_string());
  EXPECT_TRUE(doc["service"]["installed"].is_boolean());
  // The collector started by enroll makes service and gateway both report live.
  EXPECT_EQ(doc["service"]["running"], true);
  EXPECT_EQ(doc["gateway"]["listening"], true);
  EXPECT_TRUE(doc["gateway"]["port"].is_number());
  // These loops pass on empty arrays; they only check entries that exist.
  for (const auto& u : doc["modelBaseUrls"]) EXPECT_TRUE(u["harness"].is_string());
  for (const auto& c : doc["modelCredentials"]) EXPECT_TRUE(c["harness"].is_string());
  EXPECT_TRUE(doc["tiers"].is_object());

  // A hook removed from its file shows as missing.
  auto hook_path = dir / "hooks/claude-code.json";
  Json hooks = Json::parse(read_file(hook_path), nullptr, false);
  hooks["events"].erase("Stop");
  home.temp().write(hook_path, hooks.dump());
  Json after = Json::parse(tool({"agent", "status", "--json"}).out, nullptr, false);
  EXPECT_EQ(after["hooks"]["complete"], false);
  EXPECT_EQ(after["hooks"]["missing"], Json::array({"Stop"}));

  // With the collector gone the document says so.
  home.stop_collector();
  Json stopped = Json::parse(tool({"agent", "status", "--json"}).out, nullptr, false);
  EXPECT_EQ(stopped["service"]["running"], false);
  EXPECT_EQ(stopped["gateway"]["listening"], false);
}

TEST_F(DevkitDrovik, WronglyTypedHostJsonFieldsCountAsAbsent) {
  // A hand-edited record: every field the stand-ins read has the wrong type or an impossible value.
  home.temp().write(home.agents_dir() / "odd/host.json",
                    R"({"host_enrollment_id":"h1","agent_key":7,"org_slug":{},"workspace_slug":[1],)"
                    R"("port":99999999999,"local_token":false,"harnesses":"claude-code","hook_command":1,)"
                    R"("enrolled_at":2,"api_url":null})");
  // The folder still counts as an enrollment, and each wrongly typed string field is reported as
  // an empty string instead of failing the command.
  auto status = tool({"agent", "status", "--json"});
  ASSERT_EQ(status.code, 0) << status.err;
  Json doc = Json::parse(status.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << status.out;
  EXPECT_EQ(doc["enrolled"], true);
  EXPECT_EQ(doc["agentKey"], "");
  EXPECT_EQ(doc["orgSlug"], "");

  // A string port and an array token leave lumbo no usable address, so lumbo status, run straight
  // from the build folder, must exit 1 saying the collector is not answering.
  home.temp().write(home.agents_dir() / "odd/host.json", R"({"host_enrollment_id":"h1","port":"4000","local_token":[]})");
  auto lumbo = run(*bin_dir() / "lumbo", {"status"}, home.env(service.api_url()));
  EXPECT_EQ(lumbo.code, 1) << lumbo.err;
  EXPECT_THAT(lumbo.err, HasSubstr("the collector is not answering"));
}

TEST_F(DevkitDrovik, VerifyRecordsARunAndPrintsTheResultLine) {
  home.place_agent("claude", "2.0.14");
  sign_in();
  enroll("claude-code");
  auto ran = tool({"agent", "verify", "--harness", "claude-code", "--json"});
  EXPECT_EQ(ran.code, 0) << ran.out << ran.err;
  Json result = verify_result(ran);
  ASSERT_TRUE(result.is_object()) << ran.out;
  EXPECT_EQ(result["ok"], true);
  EXPECT_TRUE(result["detail"].is_string());
  EXPECT_TRUE(result["sessionId"].is_string());
  EXPECT_TRUE(result["sessionUuid"].is_string());
  EXPECT_TRUE(result["seq"].is_number());
  // More than one stdout line shows that progress lines are printed before the JSON result.
  EXPECT_GT(ran.lines().size(), 1u) << "progress lines come before the result";

  // The run reached the service: its Runs page lists the session.
  auto page = run("/usr/bin/curl", {"-sf", service.api_url() + "/acme/platform/runs"});
  EXPECT_THAT(page.out, HasSubstr(result["sessionId"].get<std::string>()));
}

TEST_F(DevkitDrovik, VerifyOfAnAgentNotRegisteredIsNotOk) {
  home.place_agent("claude", "2.0.14");
  home.place_agent("codex", "0.46");
  sign_in();
  enroll("claude-code");
  // codex is installed but only claude-code is enrolled, so verify must exit non-zero and still
  // print a result with ok false.
  auto ran = tool({"agent", "verify", "--harness", "codex", "--json"});
  EXPECT_NE(ran.code, 0);
  Json result = verify_result(ran);
  EXPECT_EQ(result["ok"], false);
  EXPECT_TRUE(result["detail"].is_string());
}

TEST_F(DevkitDrovik, AgentEnrollWithoutFlagsMovesLiveEnrollmentsToTheNewCopy) {
  home.place_agent("codex", "0.46");
  sign_in();
  fs::path old_copy = home.path() / "share/drovik/bin/2.1.4";
  fs::path new_copy = home.path() / "share/drovik/bin/2.1.5";
  for (const auto& d : {old_copy, new_copy}) {
    fs::create_directories(d);
    fs::copy_file(*bin_dir() / "lumbo", d / "lumbo");
  }
  // Both copies hold the built lumbo; DROVIK_DEVKIT_VERSION pins the first enrollment to 2.1.4.
  fs::path dir = enroll("codex", {{"LUMBO_BIN_DIR", old_copy.string()}, {"DROVIK_DEVKIT_VERSION", "2.1.4"}});
  auto first_pid = home.collector_pid();
  EXPECT_EQ(home.host_json(dir)["wrapper_version"], "2.1.4");

  // A bare agent enroll with only the new LUMBO_BIN_DIR rewrites the existing record in place: new
  // hook path, version from the new folder name, still one folder.
  auto ran = tool({"agent", "enroll"}, {{"LUMBO_BIN_DIR", new_copy.string()}});
  ASSERT_EQ(ran.code, 0) << ran.out << ran.err;
  Json host = home.host_json(dir);
  EXPECT_EQ(host["hook_command"], (new_copy / "lumbo").string() + " hook");
  EXPECT_EQ(host["wrapper_version"], "2.1.5");
  EXPECT_EQ(home.enrollment_dirs().size(), 1u) << "moved in place, not enrolled again";
  auto second_pid = home.collector_pid();
  ASSERT_TRUE(second_pid);
  // A different pid shows the collector was restarted, and its command line shows it now runs from
  // the new copy.
  EXPECT_NE(first_pid, second_pid);
  EXPECT_THAT(read_file(fs::path("/proc") / std::to_string(*second_pid) / "cmdline"),
              HasSubstr((new_copy / "lumbo").string()));
}

TEST_F(DevkitDrovik, ReassignKeepsTheDeviceKeyAndCanSetTheDefault) {
  home.place_agent("codex", "0.46");
  sign_in();
  fs::path dir = enroll("codex");
  Json before = home.host_json(dir);
  // Reassign changes the workspace and harness list while keeping the enrollment id and local
  // token.
  auto ran = tool({"agent", "reassign", "--workspace", "research", "--harness", "codex,nimbra", "--default"});
  ASSERT_EQ(ran.code, 0) << ran.err;
  Json after = home.host_json(dir);
  EXPECT_EQ(after["host_enrollment_id"], before["host_enrollment_id"]);
  EXPECT_EQ(after["local_token"], before["local_token"]);
  EXPECT_EQ(after["workspace_slug"], "research");
  EXPECT_EQ(after["harnesses"], Json::array({"codex", "nimbra"}));
  Json config = Json::parse(read_file(home.config_file()), nullptr, false);
  // --default also writes the new workspace into the sign-in config.
  EXPECT_EQ(config["workspaceSlug"], "research");

  // Naming an org with no workspace must exit 1.
  auto no_workspace = tool({"agent", "reassign", "--org", "side-lab"});
  EXPECT_EQ(no_workspace.code, 1);
}

TEST_F(DevkitDrovik, UnenrollRevokesAndStopsTheCollector) {
  home.place_agent("claude", "2");
  home.place_agent("codex", "1");
  sign_in();
  fs::path dir = enroll("claude-code,codex");
  auto pid = home.collector_pid();
  ASSERT_TRUE(pid);

  // Removing one of two harnesses keeps the enrollment live, with revoked_at still null.
  ASSERT_EQ(tool({"agent", "unenroll", "--harness", "codex"}).code, 0);
  Json one_left = home.host_json(dir);
  EXPECT_EQ(one_left["harnesses"], Json::array({"claude-code"}));
  EXPECT_TRUE(one_left["revoked_at"].is_null());

  // A bare unenroll revokes the whole enrollment but keeps its folder.
  ASSERT_EQ(tool({"agent", "unenroll"}).code, 0);
  Json revoked = home.host_json(dir);
  EXPECT_TRUE(revoked["revoked_at"].is_string());
  EXPECT_EQ(revoked["host_status"], "revoked");
  // Polls up to 50 times at 20 ms, about one second, for the collector to exit.
  for (int i = 0; i < 50 && process_alive(*pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(process_alive(*pid)) << "the collector stopped";
  // A revoked record no longer counts as enrolled.
  EXPECT_EQ(Json::parse(tool({"agent", "status", "--json"}).out, nullptr, false)["enrolled"], false);

  // --all --purge also deletes the enrollment folders.
  ASSERT_EQ(tool({"agent", "unenroll", "--all", "--purge"}).code, 0);
  EXPECT_TRUE(home.enrollment_dirs().empty());
}

TEST_F(DevkitDrovik, CredentialLoginBrokersTheCredential) {
  home.place_agent("codex", "1");
  sign_in();
  enroll("codex");
  // Returns null when there is no codex entry, and null compares unequal to both false and true.
  auto find = [&](const Json& doc) {
    for (const auto& c : doc["modelCredentials"])
      if (c["harness"] == "codex") return c;
    return Json();
  };
  // brokered goes from false to true only through credential login.
  EXPECT_EQ(find(Json::parse(tool({"agent", "status", "--json"}).out, nullptr, false))["brokered"], false);
  ASSERT_EQ(tool({"credential", "login", "--harness", "codex"}).code, 0);
  EXPECT_EQ(find(Json::parse(tool({"agent", "status", "--json"}).out, nullptr, false))["brokered"], true);
}

}  // namespace
}  // namespace drovik::testing::devkit
