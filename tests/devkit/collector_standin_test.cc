// Contract tests of the stand-in collector: its status endpoint, the members
// the page reads, and the simulated refusals and outage.
#include "records/product_files.h"
#include "tests/devkit/devkit_harness.h"

namespace drovik::testing::devkit {
namespace {

using ::testing::HasSubstr;

// Timestamps come as strings, or as null when the event has not happened yet.
bool is_time_or_null(const Json& v) { return v.is_null() || v.is_string(); }

::testing::AssertionResult has_status_members(const Json& s) {
  // This checks types only, not values, so it fits both an idle collector and a busy one. A
  // failure names the member at fault and dumps the whole body.
  if (!s.is_object()) return ::testing::AssertionFailure() << "not an object";
  if (!s["uptime_s"].is_number() || !s["spool_depth"].is_number())
    return ::testing::AssertionFailure() << "uptime_s/spool_depth: " << s.dump();
  for (const char* key : {"last_ingest_at", "last_refused_at", "last_error"})
    if (!is_time_or_null(s[key])) return ::testing::AssertionFailure() << key << ": " << s.dump();
  const Json& r = s["refused"];
  if (!r.is_object() || !r["total"].is_number() || !r["retryable"].is_number() || !is_time_or_null(r["next_retry_at"]))
    return ::testing::AssertionFailure() << "refused: " << s.dump();
  if (!s["agents"].is_array() || !s["connected"].is_array())
    return ::testing::AssertionFailure() << "agents/connected: " << s.dump();
  // Each agent needs string identity fields and a string last_seen_at, plus numeric session
  // counts.
  for (const auto& a : s["agents"]) {
    for (const char* key : {"runtime", "key", "label", "last_seen_at"})
      if (!a[key].is_string()) return ::testing::AssertionFailure() << "agents." << key << ": " << s.dump();
    for (const char* key : {"sessions_live", "sessions_total"})
      if (!a[key].is_number()) return ::testing::AssertionFailure() << "agents." << key << ": " << s.dump();
  }
  // Each connected client needs its name, numeric call and refusal counts, and a last-seen time.
  for (const auto& c : s["connected"]) {
    if (!c["client"].is_string() || !c["calls"].is_number() || !c["refused"].is_number() ||
        !c["last_seen_at"].is_string())
      return ::testing::AssertionFailure() << "connected: " << s.dump();
  }
  return ::testing::AssertionSuccess();
}

class DevkitCollector : public ::testing::Test {
 protected:
  // DEVKIT_REQUIRE_BIN skips every test of the fixture when the binaries folder is unset. Then the
  // service must be up, a fake agent executable is placed, login runs, and enrollment with two
  // harnesses must leave exactly one enrollment dir. Its host.json gives the collector's port,
  // hook command and local token.
  void SetUp() override {
    DEVKIT_REQUIRE_BIN();
    ASSERT_TRUE(service.ok());
    home.place_agent("claude", "2.0.14");
    ASSERT_EQ(tool({"login", "--browser"}).code, 0);
    auto ran = tool({"agent", "enroll", "--org", "acme", "--workspace", "platform", "--harness",
                     "claude-code,claude-desktop"});
    ASSERT_EQ(ran.code, 0) << ran.out << ran.err;
    auto dirs = home.enrollment_dirs();
    ASSERT_EQ(dirs.size(), 1u);
    host = home.host_json(dirs.front());
    collector = "http://127.0.0.1:" + std::to_string(host["port"].get<int>());
  }
  Ran tool(const std::vector<std::string>& args) { return drovik(home, service.api_url(), args); }
  Ran lumbo(const std::vector<std::string>& args) {
    return run(*bin_dir() / "lumbo", args, home.env(service.api_url()));
  }
  Ran get_status(const std::string& token) {
    // -w appends a line feed and the HTTP code after the body, so the code is always the last
    // line.
    std::vector<std::string> args = {"-s", "-o", "/dev/stdout", "-w", "\n%{http_code}", collector + "/status"};
    // The bearer header goes in front only when a token is given, so the empty case sends no
    // header at all.
    if (!token.empty()) args.insert(args.begin(), {"-H", "Authorization: Bearer " + token});
    return run("/usr/bin/curl", args);
  }
  Json status() {
    auto ran = lumbo({"status"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    // Parsing without exceptions turns bad output into a discarded value, which fails the later
    // checks instead of throwing.
    return Json::parse(ran.out, nullptr, false);
  }

  LocalService service;
  ToolHome home;
  Json host;
  std::string collector;
};

TEST_F(DevkitCollector, StatusAnswersOnlyWithTheLocalToken) {
  struct Case {
    std::string token;
    std::string code;
  };
  // Only the token from host.json is let in. No token and a wrong one both get 401.
  const Case cases[] = {{host["local_token"], "200"}, {"", "401"}, {"wrong", "401"}};
  for (const auto& c : cases) {
    auto ran = get_status(c.token);
    auto lines = ran.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.code) << "token \"" << c.token << "\"";
  }
  auto ok = get_status(host["local_token"]);
  // The body is everything before the last line feed, which is the one the -w option added.
  Json body = Json::parse(ok.out.substr(0, ok.out.rfind('\n')), nullptr, false);
  EXPECT_TRUE(has_status_members(body)) << ok.out;
}

TEST_F(DevkitCollector, RunsAndGatewayCallsShowInTheStatus) {
  // One verify per harness: the first is expected to show up as an agent session and the second as
  // a call from a connected client.
  ASSERT_EQ(tool({"agent", "verify", "--harness", "claude-code", "--json"}).code, 0);
  ASSERT_EQ(tool({"agent", "verify", "--harness", "claude-desktop", "--json"}).code, 0);
  Json s = status();
  ASSERT_TRUE(has_status_members(s)) << s.dump();
  ASSERT_EQ(s["agents"].size(), 1u);
  EXPECT_EQ(s["agents"][0]["runtime"], "claude-code");
  EXPECT_EQ(s["agents"][0]["label"], "Claude Code");
  EXPECT_EQ(s["agents"][0]["sessions_total"], 1);
  ASSERT_EQ(s["connected"].size(), 1u);
  EXPECT_EQ(s["connected"][0]["client"], "claude-ai");
  EXPECT_EQ(s["connected"][0]["calls"], 1);
  EXPECT_TRUE(s["last_ingest_at"].is_string());
  EXPECT_TRUE(s["last_error"].is_null());
  EXPECT_EQ(s["spool_depth"], 0);
  EXPECT_THAT(read_file(home.lumbo_home() / "lumbod.log"), HasSubstr("delivered session"));
}

TEST_F(DevkitCollector, SimulatedRefusalIsHeldForARetry) {
  // Refusing one delivery makes the next verify exit 1 with ok false. The status then counts that
  // delivery as refused but retryable, with a retry time.
  ASSERT_EQ(lumbo({"simulate", "--refuse", "1"}).code, 0);
  auto ran = tool({"agent", "verify", "--harness", "claude-code", "--json"});
  EXPECT_EQ(ran.code, 1);
  EXPECT_THAT(ran.out, HasSubstr("\"ok\":false"));
  Json s = status();
  ASSERT_TRUE(has_status_members(s));
  EXPECT_EQ(s["refused"]["total"], 1);
  EXPECT_EQ(s["refused"]["retryable"], 1);
  EXPECT_TRUE(s["refused"]["next_retry_at"].is_string());
  EXPECT_TRUE(s["last_refused_at"].is_string());
  EXPECT_THAT(s["last_error"].get<std::string>(), HasSubstr("answered 422: "));

  // Only the next run was refused; the one after goes through.
  EXPECT_EQ(tool({"agent", "verify", "--harness", "claude-code", "--json"}).code, 0);
}

TEST_F(DevkitCollector, SimulatedOutageSpoolsUntilTheServiceIsBack) {
  // During the outage the delivery is spooled rather than dropped, so the spool depth becomes 1.
  ASSERT_EQ(lumbo({"simulate", "--outage", "on"}).code, 0);
  EXPECT_EQ(tool({"agent", "verify", "--harness", "claude-code", "--json"}).code, 1);
  Json s = status();
  EXPECT_EQ(s["spool_depth"], 1);
  EXPECT_TRUE(s["last_error"].is_string());

  ASSERT_EQ(lumbo({"simulate", "--outage", "off"}).code, 0);
  // The spool is retried on its own within a few seconds.
  Json later;
  // This polls for up to about ten seconds, 100 tries at 100 ms each, for the spool to drain by
  // itself.
  for (int i = 0; i < 100; ++i) {
    later = status();
    if (later["spool_depth"] == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(later["spool_depth"], 0);
  EXPECT_TRUE(later["last_error"].is_null());
  EXPECT_TRUE(later["last_ingest_at"].is_string());
}

TEST_F(DevkitCollector, LumbodHelpNamesItAsADevelopmentStandIn) {
  // Both binaries' --help output must carry the banner.
  auto ran = run(*bin_dir() / "lumbod", {"--help"});
  EXPECT_EQ(ran.code, 0);
  EXPECT_THAT(ran.out, HasSubstr("DEVELOPMENT STAND-IN"));
  auto lumbo_help = lumbo({"--help"});
  EXPECT_THAT(lumbo_help.out, HasSubstr("DEVELOPMENT STAND-IN"));
}

TEST_F(DevkitCollector, HookEventsReachTheCollector) {
  std::string hook = host["hook_command"];
  // The hook command from host.json reads a JSON event on stdin and takes the runtime and event
  // name as arguments. The agent list then shows that runtime.
  auto ran = run("/bin/sh", {"-c", "echo '{\"session_id\":\"s-1\"}' | " + hook + " claude-code PreToolUse"},
                 home.env(service.api_url()));
  EXPECT_EQ(ran.code, 0) << ran.err;
  Json s = status();
  ASSERT_EQ(s["agents"].size(), 1u);
  EXPECT_EQ(s["agents"][0]["runtime"], "claude-code");
}

}  // namespace
}  // namespace drovik::testing::devkit

namespace drovik::testing::devkit {
namespace {

// Removal deletes only the entries it knows by name; whatever the stand-ins
// write in the Lumbo home and the config dir must be among them.
TEST_F(DevkitCollector, WritesOnlyEntriesRemovalKnowsByName) {
  // Verifying first makes the collector write its log, so the listing below has real entries to
  // check.
  ASSERT_EQ(tool({"agent", "verify", "--harness", "claude-code", "--json"}).code, 0);
  ASSERT_TRUE(fs::exists(home.lumbo_home() / "lumbod.log"));
  for (const auto& entry : fs::directory_iterator(home.lumbo_home())) {
    // Each file the collector writes must be one that is_collector_entry accepts by name.
    EXPECT_TRUE(is_collector_entry(entry.path().filename().string())) << entry.path();
  }
  for (const auto& entry : fs::directory_iterator(home.config_file().parent_path())) {
    // The config dir is checked the same way with is_config_dir_entry.
    EXPECT_TRUE(is_config_dir_entry(entry.path().filename().string())) << entry.path();
  }
}

}  // namespace
}  // namespace drovik::testing::devkit
