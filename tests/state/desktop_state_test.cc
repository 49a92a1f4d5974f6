/*
 * Tests for desktop_state, which builds the ordered JSON snapshot that the desktop side shows, and
 * for its helpers host_object and probe_collector. Each test sets up a throwaway home with
 * TempHome and writes config, enrollment records, logs or tool files. It reads the environment and
 * passes a CliInstallState to desktop_state, then checks the keys, the values and the key order.
 * Local HttpServer instances stand in for the collector so the tests can see how its /status
 * answer is probed, accepted or rejected, and which bearer token it was sent. Several checks
 * search the whole serialized state to make sure no token leaks into it.
 */
#include "state/desktop_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "records/build_settings.h"
#include "records/text.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_home.h"

namespace drovik {
namespace {

using testing::HttpServer;
using testing::SilentServer;
using testing::TempHome;
namespace fs = std::filesystem;

// Walks the object in its own iteration order, so tests can assert the exact order of keys as
// emitted and not just which keys are present.
std::vector<std::string> keys_of(const OrderedJson& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Wraps the pending install report, so every test that needs no custom report gets a cli_install
// section in its "pending" state.
OrderedJson state_for(const Env& env) {
  CliInstallState install(pending_report(env));
  return desktop_state(install);
}

// An enrollment whose collector is at `port`, with the local token "secret-token".
void write_enrollment(TempHome& home, const Env& env, const std::string& name, Json port,
                      const std::string& enrolled_at = "2025-01-01T00:00:00Z") {
  // The five fields are enough for a probe: an integer port and a string local_token. The
  // "secret-token" value is what CollectorAnsweringJson expects to see as the bearer and never in
  // the output.
  Json record = {{"host_enrollment_id", "he_" + name}, {"agent_key", "key-" + name}, {"port", port},
                 {"local_token", "secret-token"},      {"enrolled_at", enrolled_at}};
  home.write(agents_dir(env) / name / "host.json", record.dump());
}

// A collector answering /status with `status` and `body`, recording the bearer it saw.
std::unique_ptr<HttpServer> collector(int status, std::string body) {
  // status and body are captured by value into both lambdas, so the handler keeps its own copies
  // after this function returns; the requests themselves are read back through the server's seen()
  // and request_count().
  return std::make_unique<HttpServer>([status, body](httplib::Server& server) {
    server.Get("/status", [status, body](const httplib::Request&, httplib::Response& response) {
      response.status = status;
      response.set_content(body, "application/json");
    });
  });
}

// On a fresh home nothing is configured, enrolled, logged or installed, so most fields come out
// null or false and the defaults show through.
TEST(DesktopStateTest, FreshMachine) {
  TempHome home;
  // PATH names a directory that is never created, so both on-path lookups must come back null.
  home.set_env("PATH", (home.path() / "empty-bin").string());
  Env env = read_env();
  OrderedJson state = state_for(env);

  // The state is an ordered object, so this list pins both the 18 keys and their order; adding,
  // renaming or moving a field breaks it.
  EXPECT_EQ(keys_of(state), (std::vector<std::string>{
                                "platform", "arch", "app_version", "config", "host", "host_error", "host_path",
                                "daemon", "log_path", "log_present", "sidecar_dir", "sidecar_transient", "bin_dir",
                                "drovik_on_path", "lumbo_on_path", "cli_install_dir", "cli_links_present",
                                "cli_install"}));
  // These literals tie the test to a Linux x86_64 build whose app version is 2.1.5.
  EXPECT_EQ(state["platform"], "linux");
  EXPECT_EQ(state["arch"], "x86_64");
  EXPECT_EQ(state["app_version"], "2.1.5");
  EXPECT_EQ(keys_of(state["config"]),
            (std::vector<std::string>{"path", "logged_in", "org_slug", "workspace_slug", "api_url", "app_url"}));
  EXPECT_EQ(state["config"]["path"], display(env.home_dir / ".config/drovik/config.json"));
  EXPECT_EQ(state["config"]["logged_in"], false);
  EXPECT_TRUE(state["config"]["org_slug"].is_null());
  EXPECT_TRUE(state["config"]["workspace_slug"].is_null());
  // With no config file, both URLs fall back to the built-in defaults.
  EXPECT_EQ(state["config"]["api_url"], std::string(kDefaultApiUrl));
  EXPECT_EQ(state["config"]["app_url"], std::string(kDefaultAppUrl));
  EXPECT_TRUE(state["host"].is_null());
  EXPECT_TRUE(state["host_error"].is_null());
  // With no enrollment found, host_path names the agents directory itself rather than a host.json
  // inside it.
  EXPECT_EQ(state["host_path"], display(agents_dir(env)));
  EXPECT_TRUE(state["daemon"].is_null());
  EXPECT_EQ(state["log_path"], display(collector_log(env)));
  EXPECT_EQ(state["log_present"], false);
  EXPECT_EQ(state["sidecar_dir"], display(*bundle_dir()));
  // Computed once per process, so an earlier test's APPIMAGE may have set it.
  EXPECT_EQ(state["sidecar_transient"], transient_bundle());
  EXPECT_TRUE(state["bin_dir"].is_null());
  EXPECT_TRUE(state["drovik_on_path"].is_null());
  EXPECT_TRUE(state["lumbo_on_path"].is_null());
  EXPECT_EQ(state["cli_install_dir"], display(env.home_dir / ".local/bin"));
  EXPECT_EQ(state["cli_links_present"], false);
  // pending_report sets no reapply record, so the key must be absent; InstallStateIsCopied shows
  // it appearing last when one is set.
  EXPECT_EQ(state["cli_install"]["state"], "pending");
  EXPECT_EQ(state["cli_install"]["note"], "Checking whether the CLIs are on PATH…");
  EXPECT_FALSE(state["cli_install"].contains("reapply"));
}

TEST(DesktopStateTest, SignedInConfigWithoutTheToken) {
  TempHome home;
  home.write(".config/drovik/config.json",
             R"({"token":"very-secret","orgSlug":"acme","workspaceSlug":"main","apiUrl":"https://a.example/"})");
  OrderedJson state = state_for(read_env());
  EXPECT_EQ(state["config"]["logged_in"], true);
  EXPECT_EQ(state["config"]["org_slug"], "acme");
  EXPECT_EQ(state["config"]["workspace_slug"], "main");
  EXPECT_EQ(state["config"]["api_url"], "https://a.example");
  // Searches the whole dump rather than just the config section, so a leak through any field fails
  // the test.
  EXPECT_EQ(state.dump().find("very-secret"), std::string::npos);
}

// The 31 keys are the thirty copied record fields plus the reduced bundle. local_token and the
// unknown key "extra" are dropped, and the bundle keeps only expires_at, mode and version, losing
// rules.
TEST(DesktopStateTest, HostObjectKeepsTheThirtyKeysInByteOrder) {
  Json record = Json::parse(R"({
    "host_enrollment_id": "he", "agent_key": "ak", "organization_id": "o", "workspace_id": "w",
    "org_slug": "acme", "workspace_slug": "main", "api_url": "https://api", "host_status": "active",
    "port": 4100, "hostname": "box", "os_user": "me", "platform": "linux", "harnesses": ["codex"],
    "managed": false, "claude_version": "1", "claude_execpath": "/c", "codex_version": null,
    "codex_execpath": "/x", "cursor_version": "3", "cursor_execpath": "/cu", "nimbra_version": "4",
    "nimbra_execpath": "/n", "wrapper_version": "2.1.4", "hook_command": "lumbo hook",
    "daemon_command": "lumbod", "enrolled_at": "2025", "expires_at": "2026", "revoked_at": null,
    "bundle_fetched_at": "2025-06", "device_key_fingerprint": "fp",
    "local_token": "secret", "extra": 1, "bundle": {"version": 7, "mode": "observe", "expires_at": "x", "rules": []}
  })");
  Json host = host_object(record);
  EXPECT_EQ(host.size(), 31u);
  EXPECT_FALSE(host.contains("local_token"));
  EXPECT_FALSE(host.contains("extra"));
  EXPECT_EQ(host["bundle"], Json::parse(R"({"expires_at":"x","mode":"observe","version":7})"));
  // A field present with a null value is kept as null rather than dropped.
  EXPECT_TRUE(host["codex_version"].is_null());
  // After to_ordered the keys come out in byte order at every level, so agent_key sorts before
  // api_url ('g' < 'p') and wrapper_version comes last.
  OrderedJson ordered = to_ordered(host);
  auto keys = keys_of(ordered);
  EXPECT_EQ(keys.front(), "agent_key");
  EXPECT_EQ(keys.back(), "wrapper_version");
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys_of(ordered["bundle"]), (std::vector<std::string>{"expires_at", "mode", "version"}));
}

// Any bundle key, even a string or null, yields all three bundle fields, with null for each one
// missing; only a record with no bundle key at all yields no bundle.
TEST(DesktopStateTest, HostObjectBundleShapes) {
  struct Row {
    const char* record;
    const char* bundle;  // expected, or nullptr for no key
  };
  const Row rows[] = {
      {R"({"bundle":"text"})", R"({"expires_at":null,"mode":null,"version":null})"},
      {R"({"bundle":null})", R"({"expires_at":null,"mode":null,"version":null})"},
      {R"({"bundle":{"mode":"enforce"}})", R"({"expires_at":null,"mode":"enforce","version":null})"},
      {R"({"agent_key":"k"})", nullptr},
  };
  for (const Row& row : rows) {
    Json host = host_object(Json::parse(row.record));
    if (row.bundle) {
      EXPECT_EQ(host["bundle"], Json::parse(row.bundle)) << row.record;
    } else {
      EXPECT_FALSE(host.contains("bundle")) << row.record;
    }
  }
}

// The collector's answer is copied into daemon with keys sorted at each level, so {"z":1,"a":2}
// reads back as a, z.
TEST(DesktopStateTest, CollectorAnsweringJson) {
  TempHome home;
  Env env = read_env();
  auto server = collector(200, R"({"uptime_s": 12, "spool_depth": 0, "agents": [{"runtime": "codex"}], "b": {"z": 1, "a": 2}})");
  write_enrollment(home, env, "one", server->port());

  OrderedJson state = state_for(env);
  ASSERT_TRUE(state["daemon"].is_object()) << state.dump();
  EXPECT_EQ(state["daemon"]["uptime_s"], 12);
  EXPECT_EQ(keys_of(state["daemon"]), (std::vector<std::string>{"agents", "b", "spool_depth", "uptime_s"}));
  EXPECT_EQ(keys_of(state["daemon"]["b"]), (std::vector<std::string>{"a", "z"}));
  EXPECT_EQ(state["host"]["agent_key"], "key-one");
  // Once a record is found, host_path points at that host.json rather than at the directory.
  EXPECT_EQ(state["host_path"], display(agents_dir(env) / "one/host.json"));
  EXPECT_FALSE(state["host"].contains("local_token"));
  EXPECT_EQ(state.dump().find("secret-token"), std::string::npos);

  // Exactly one GET /status carrying the record's local_token as a bearer; the token goes on the
  // wire but not into the state.
  auto seen = server->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/status");
  auto auth = seen[0].headers.find("Authorization");
  ASSERT_NE(auth, seen[0].headers.end());
  EXPECT_EQ(auth->second, "Bearer secret-token");
}

// Each row is one /status answer and whether daemon must come out null: error statuses, invalid or
// trailing JSON, an empty body, oversized answers and over-deep nesting give null, while any valid
// JSON value, even [] or 42, is kept.
TEST(DesktopStateTest, CollectorAnswersThatGiveNull) {
  struct Row {
    const char* title;
    int status;
    std::string body;
    bool null;
    // Answers of 10 MiB are about the size cap, not the time limit: a sanitizer
    // build on a busy machine may take longer than the limit to read one.
    bool big = false;
  };
  // The "just under" body is a quote, 10 MiB − 2 bytes and a quote, exactly 10,485,760 bytes, and
  // is accepted; the "over" body is 18 bytes longer and is rejected.
  const Row rows[] = {
      {"401", 401, R"({"error":"unauthorized"})", true},
      {"500", 500, "{}", true},
      {"empty array", 200, "[]", false},
      {"a bare number", 200, "42", false},
      {"not json", 200, "<html>", true},
      {"trailing text", 200, "{} {}", true},
      {"empty body", 200, "", true},
      {"just under the cap", 200, "\"" + std::string(10 * 1024 * 1024 - 2, 'a') + "\"", false, true},
      {"over the cap", 200, "\"" + std::string(10 * 1024 * 1024 + 16, 'a') + "\"", true, true},
      // A local process on the collector's port answering a value that would
      // overflow the stack when copied or printed.
      {"nested 60,000 deep", 200, std::string(60000, '[') + std::string(60000, ']'), true},
      {"unclosed 60,000 deep", 200, std::string(60000, '['), true},
      {"nested just to the cap", 200, std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.title);
    TempHome home;
    Env env = read_env();
    auto server = collector(row.status, row.body);
    // Big rows bypass desktop_state and call probe_collector with a two-minute limit, so the
    // result depends on the size cap alone.
    if (row.big) {
      Json record = {{"port", static_cast<unsigned>(server->port())}, {"local_token", "secret-token"}};
      EXPECT_EQ(probe_collector(record, std::chrono::minutes(2)).is_null(), row.null);
      EXPECT_EQ(server->request_count(), 1u);
      continue;
    }
    write_enrollment(home, env, "one", server->port());
    OrderedJson state = state_for(env);
    EXPECT_EQ(state["daemon"].is_null(), row.null);
    // Only bodies under 100 bytes are compared, which here means [] and 42; to_sorted is applied
    // so that key order does not matter.
    if (!row.null && row.body.size() < 100) {
      EXPECT_EQ(to_sorted(state["daemon"]), Json::parse(row.body));
    }
    // Every row, including the rejected ones, must cost exactly one request.
    EXPECT_EQ(server->request_count(), 1u);
  }
}

// Records the probe must refuse: a port given as a string, as 4100.0 style or negative, a missing
// or non-string token, a port above 65535, and a token containing CR LF.
TEST(DesktopStateTest, NoProbeWithoutAnIntegerPortAndAToken) {
  auto server = collector(200, "{}");
  const std::string port = std::to_string(server->port());
  const std::string records[] = {
      R"({"host_enrollment_id":"a","port":")" + port + R"(","local_token":"t"})",
      R"({"host_enrollment_id":"a","port":)" + port + R"(.0,"local_token":"t"})",
      R"({"host_enrollment_id":"a","port":-)" + port + R"(,"local_token":"t"})",
      R"({"host_enrollment_id":"a","port":)" + port + R"(})",
      R"({"host_enrollment_id":"a","port":)" + port + R"(,"local_token":5})",
      R"({"host_enrollment_id":"a","port":70000,"local_token":"t"})",
      R"({"host_enrollment_id":"a","port":)" + port + R"(,"local_token":"line\r\nX-Evil: 1"})",
  };
  for (const std::string& record : records) {
    SCOPED_TRACE(record);
    TempHome home;
    Env env = read_env();
    home.write(agents_dir(env) / "one/host.json", record);
    OrderedJson state = state_for(env);
    EXPECT_TRUE(state["daemon"].is_null());
    // The host section still carries the port exactly as written, even when it is unusable for a
    // probe.
    EXPECT_EQ(to_sorted(state["host"]["port"]), Json::parse(record)["port"]);
  }
  // One server serves every record, so zero requests in total proves that none of the seven
  // records triggered a probe.
  EXPECT_EQ(server->request_count(), 0u);
}

// A closed port and a server that accepts but never answers must both give a null daemon while the
// host section still loads.
TEST(DesktopStateTest, CollectorDownOrSilent) {
  {
    TempHome home;
    Env env = read_env();
    write_enrollment(home, env, "one", testing::unused_port());
    EXPECT_TRUE(state_for(env)["daemon"].is_null());
  }
  {
    TempHome home;
    Env env = read_env();
    SilentServer silent;
    write_enrollment(home, env, "one", silent.port());
    // The window of 1.4 to 4 seconds checks that the probe waits out its own timeout and then
    // gives up.
    auto start = std::chrono::steady_clock::now();
    OrderedJson state = state_for(env);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(state["daemon"].is_null());
    EXPECT_TRUE(state["host"].is_object());
    // The probe's own limit, not a benchmark: the call must not hang on a silent collector.
    EXPECT_GE(elapsed, std::chrono::milliseconds(1400));
    EXPECT_LT(elapsed, std::chrono::milliseconds(4000));
  }
}

// The old record is both revoked and enrolled earlier, so it must not be probed. Host and daemon
// must both come from the "new" enrollment.
TEST(DesktopStateTest, ProbesTheCurrentEnrollmentOnly) {
  TempHome home;
  Env env = read_env();
  auto revoked = collector(200, R"({"who":"revoked"})");
  auto live = collector(200, R"({"who":"live"})");
  Json old_record = {{"host_enrollment_id", "a"}, {"port", revoked->port()}, {"local_token", "t"},
                     {"enrolled_at", "2024"}, {"revoked_at", "2024-06"}};
  home.write(agents_dir(env) / "old/host.json", old_record.dump());
  write_enrollment(home, env, "new", live->port(), "2025");
  OrderedJson state = state_for(env);
  EXPECT_EQ(state["daemon"]["who"], "live");
  EXPECT_EQ(state["host"]["host_enrollment_id"], "he_new");
  EXPECT_EQ(revoked->request_count(), 0u);
}

// A host.json that parses but is not an object, and an agents path that is a plain file, each
// leave host null and set host_error to a message naming the path.
TEST(DesktopStateTest, ErrorRecords) {
  {
    TempHome home;
    Env env = read_env();
    auto path = home.write(agents_dir(env) / "one/host.json", "[]");
    OrderedJson state = state_for(env);
    EXPECT_TRUE(state["host"].is_null());
    EXPECT_EQ(state["host_error"], display(path) + " is not a JSON object");
    EXPECT_EQ(state["host_path"], display(path));
  }
  {
    TempHome home;
    Env env = read_env();
    // An empty file at the agents directory's path makes listing it fail with "Not a directory",
    // and host_path falls back to that path.
    home.write(agents_dir(env), "");
    OrderedJson state = state_for(env);
    EXPECT_TRUE(state["host"].is_null());
    EXPECT_EQ(state["host_error"], "cannot list " + display(agents_dir(env)) + ": Not a directory");
    EXPECT_EQ(state["host_path"], display(agents_dir(env)));
  }
}

// PATH lists a missing directory before bin, so the lookup must skip it. Only drovik exists there,
// so lumbo_on_path stays null.
TEST(DesktopStateTest, FilesAndLinks) {
  TempHome home;
  Env env = read_env();
  auto bin = home.path() / "bin";
  home.set_env("PATH", "/nonexistent:" + bin.string());
  home.write(bin / "drovik", "#!/bin/sh\n");
  home.write(collector_log(env), "line\n");
  home.write(tools_copy_dir(env) / "drovik", "tool");

  OrderedJson state = state_for(env);
  EXPECT_EQ(state["log_present"], true);
  // bin_dir is set only once tools_copy_dir holds both drovik and lumbo.
  EXPECT_TRUE(state["bin_dir"].is_null());  // only one of the two tools
  EXPECT_EQ(state["drovik_on_path"], display(bin / "drovik"));
  EXPECT_TRUE(state["lumbo_on_path"].is_null());
  EXPECT_EQ(state["cli_links_present"], false);

  home.write(tools_copy_dir(env) / "lumbo", "tool");
  // A regular file in link_dir does not count as a link.
  home.write(link_dir(env) / "drovik", "a regular file, not our link");
  state = state_for(env);
  EXPECT_EQ(state["bin_dir"], display(tools_copy_dir(env)));
  EXPECT_EQ(state["cli_links_present"], false);

  // A single symlink into tools_copy_dir is enough to turn cli_links_present true, even while
  // link_dir/drovik stays a regular file.
  fs::create_symlink(tools_copy_dir(env) / "lumbo", link_dir(env) / "lumbo");
  state = state_for(env);
  EXPECT_EQ(state["cli_links_present"], true);

  // The log counts only as a regular file.
  fs::remove(collector_log(env));
  // A directory at the log path reports log_present false.
  fs::create_directories(collector_log(env));
  EXPECT_EQ(state_for(env)["log_present"], false);
}

// With PATH removed from the environment, both lookups must yield null.
TEST(DesktopStateTest, UnsetPathFindsNothing) {
  TempHome home;
  home.set_env("PATH", std::nullopt);
  OrderedJson state = state_for(read_env());
  EXPECT_TRUE(state["drovik_on_path"].is_null());
  EXPECT_TRUE(state["lumbo_on_path"].is_null());
}

// A linked report with files and a reapply record must come through unchanged as to_json(report),
// with reapply as the last key.
TEST(DesktopStateTest, InstallStateIsCopied) {
  TempHome home;
  Env env = read_env();
  InstallReport report = pending_report(env);
  report.state = ReportState::linked;
  report.files = {"/h/.local/bin/drovik"};
  report.reapply = ReapplyRecord{{"2.1.4"}, "moved 1 enrollment", false};
  CliInstallState install(report);
  OrderedJson state = desktop_state(install);
  EXPECT_EQ(state["cli_install"], to_json(report));
  EXPECT_EQ(keys_of(state["cli_install"]).back(), "reapply");
}

}  // namespace
}  // namespace drovik
