/*
 * Tests for the diagnostics report and its Redactor. diagnostics_report combines AppFacts with
 * machine facts read from a temporary home: config, enrollment, a live /status answer and the
 * collector log. The tests check that every section appears, that the planted secrets and the home
 * path are taken out, and that the size stays within kDiagnosticsMaxBytes. Redactor tests feed
 * single lines through each redaction rule. Further tests cover how save_diagnostics writes files
 * and how pretty_name reads os-release text.
 */
#include "state/diagnostics.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "records/env.h"
#include "records/product_files.h"
#include "state/redact.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_home.h"

namespace drovik {
namespace {

using testing::HttpServer;
using testing::TempHome;

// Fixed app facts whose values reappear word for word in the report checks, such as "install kind:
// none" and "GTK: 3.24.38".
AppFacts app_facts() {
  AppFacts app;
  app.install_kind = "none";
  app.bundle_dir = "/opt/drovik";
  // The third field is the tray host flag: false prints "no", and resetting it in
  // FreshMachineStillHasEverySection prints "unknown".
  app.display = {"3.24.38", "2.50.6", false};
  app.linking_report = OrderedJson::object({{"state", "linked"}, {"note", "Linked."}});
  app.update_policy = "automatic updates on, offered before installing";
  app.last_update_check = "no newer version";
  return app;
}

// Every input holds its own secret; none may reach the report.
struct Planted {
  std::string config_token = "cfgTOKENq7Zr2LmN9x";
  std::string local_token = "hostLOCALk3Pw8VbT1s";
  std::string bearer = "logBEARERy6Hn4JcQ0w";
  std::string collector_error_token = "collERRORm2Xd7RfS5t";
  std::string password = "pwxAXNYn8Vx3NhB8h";
  std::string url_password = "uriYONVp7Ir6NjM5d";
  std::string split = "spychBSHTHXl1Ed8BiQ2";
  std::string basic = "dXNlcjpiYXNpY1NFQ1JFVDk=";
  std::string json_key = "jsjyMOPZAPo4Su4RmQ0";
  // Lists the nine planted values that the test searches for, along with their halves, in the
  // finished report.
  std::vector<std::string> all() const {
    return {config_token, local_token, bearer, collector_error_token, password, url_password, split, basic, json_key};
  }
};

TEST(DiagnosticsTest, NoPlantedSecretSurvivesAndEverySectionIsThere) {
  TempHome home;
  const Env env = read_env();
  const Planted p;
  // Only the host of apiUrl is expected in the report, as "service host: api.example.dev"; the
  // config token must not appear.
  home.write(".config/drovik/config.json",
             R"({"token":")" + p.config_token +
                 R"(","apiUrl":"https://api.example.dev/v1","orgSlug":"acme","workspaceSlug":"main"})");

  // The collector's last_error carries a token=value pair, which must show as token=[redacted] in
  // the Collector section.
  auto server = std::make_unique<HttpServer>([&](httplib::Server& s) {
    s.Get("/status", [&](const httplib::Request&, httplib::Response& response) {
      Json answer = {{"uptime_s", 3725},
                     {"spool_depth", 4},
                     {"last_error", "POST https://ingest.example.dev answered 401 (token=" + p.collector_error_token +
                                        ")"}};
      response.set_content(answer.dump(), "application/json");
    });
  });
  // hook_command sits under the temporary home, so the report must show it with the home replaced
  // by ~.
  Json record = {{"host_enrollment_id", "he_one"},
                 {"agent_key", "key-one"},
                 {"host_status", "active"},
                 {"port", server->port()},
                 {"local_token", p.local_token},
                 {"harnesses", {"claude-code", "codex"}},
                 {"claude_version", "1.0.31"},
                 {"codex_version", "0.9.2"},
                 {"wrapper_version", "2.1.5"},
                 {"hook_command", (home.path() / ".local/share/drovik/bin/2.1.5/lumbo").string() + " hook"},
                 {"enrolled_at", "2025-01-01T00:00:00Z"}};
  // Written straight to the agents path under .config/drovik/lumbo, so this test also depends on
  // that layout.
  home.write(".config/drovik/lumbo/agents/one/host.json", record.dump());

  // Each log line plants one form: a Bearer header, password=, a password in a URL, a Basic header
  // and a JSON api_key. The two bare tokens can only be caught by matching the known values.
  std::string log;
  log += "2026-12-01T10:00:00Z sending batch\n";
  log += "2026-12-01T10:00:01Z request headers: Authorization: Bearer " + p.bearer + "\n";
  log += "2026-12-01T10:00:02Z retry with password=" + p.password + " from config\n";
  log += "2026-12-01T10:00:03Z proxy https://alice:" + p.url_password + "@proxy.example.dev:3128/ refused\n";
  log += "2026-12-01T10:00:04Z header Authorization: Basic " + p.basic + "\n";
  log += "2026-12-01T10:00:05Z body {\"api_key\": \"" + p.json_key + "\", \"n\": 1}\n";
  log += "2026-12-01T10:00:06Z the sign-in token " + p.config_token + " was echoed\n";
  log += "2026-12-01T10:00:07Z collector token " + p.local_token + " seen\n";
  // A secret straddling the 64 KiB mark of one long line.
  std::string long_line = "2026-12-01T10:00:08Z dump ";
  // Whatever the prefix length, the line is 65,526 bytes after this append, so after " token=" the
  // 20-byte secret runs from byte 65,533 to 65,553, across the 64 KiB mark.
  long_line.append(65536 - long_line.size() - 10, 'x');
  long_line += " token=" + p.split + " end";
  ASSERT_LT(long_line.find(p.split), 65536u);
  ASSERT_GT(long_line.find(p.split) + p.split.size(), 65536u);
  log += long_line + "\n";
  // The home path in the log must show as "~/.config/drovik".
  log += "2026-12-01T10:00:09Z log in " + home.path().string() + "/.config/drovik\n";
  home.write(".config/drovik/lumbo/lumbod.log", log);
  // read_machine_facts takes the os-release path, so the test can supply its PRETTY_NAME.
  const fs::path os_release = home.write("os-release", "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  home.set_env("XDG_SESSION_TYPE", "x11");
  home.set_env("XDG_CURRENT_DESKTOP", "GNOME");

  const std::string report = diagnostics_report(app_facts(), read_machine_facts(env, os_release));

  // Besides each whole secret, the first half plus one byte and the last half are searched, so a
  // partial redaction also fails; for a 20-byte secret these are 11 and 10 bytes.
  for (const std::string& secret : p.all()) {
    EXPECT_EQ(report.find(secret), std::string::npos) << secret << "\n" << report.substr(0, 4000);
    // Nor a large piece of it: the halves.
    EXPECT_EQ(report.find(secret.substr(0, secret.size() / 2 + 1)), std::string::npos) << secret;
    EXPECT_EQ(report.find(secret.substr(secret.size() / 2)), std::string::npos) << secret;
  }
  EXPECT_EQ(report.find(home.path().string()), std::string::npos) << "the home path shows as ~";
  EXPECT_LE(report.size(), kDiagnosticsMaxBytes);

  // 3725 s is shown as 1h 2m 5s (3600 + 120 + 5), spool_depth shows as "waiting", and each harness
  // is joined with its version.
  for (std::string_view expected : {
           "## Program\n", "version: 2.1.5\n", "install kind: none\n", "bundle dir: /opt/drovik\n",
           "## System\n", "os: Debian GNU/Linux 12 (bookworm)\n", "kernel: Linux ",
           "session type (XDG_SESSION_TYPE): x11\n", "desktop (XDG_CURRENT_DESKTOP): GNOME\n", "## Display\n",
           "GTK: 3.24.38\n", "WebKitGTK: 2.50.6\n", "renderer: ", "tray host on the session bus: no\n",
           "## Sign-in\n", "signed in: yes\n", "service host: api.example.dev\n", "organization: acme\n",
           "workspace: main\n", "## Enrollments\n", "id: he_one\n", "agent key: key-one\n", "status: active\n",
           "harnesses: claude-code 1.0.31, codex 0.9.2\n", "wrapper version: 2.1.5\n",
           "hook command: ~/.local/share/drovik/bin/2.1.5/lumbo hook\n", "## Collector\n", "answering: yes\n",
           "uptime: 1h 2m 5s (3725 s)\n", "waiting: 4\n", "last error: POST https://ingest.example.dev answered 401 (token=[redacted])\n",
           "## Linking\n", "\"state\":\"linked\"", "## Updates\n",
           "policy: automatic updates on, offered before installing\n", "last check: no newer version\n",
           "## Collector log (last 200 lines)\n", "sending batch\n", "Authorization: [redacted]\n",
           "password=[redacted] from config\n", "https://[redacted]@proxy.example.dev:3128/ refused\n",
           "\"api_key\": \"[redacted]\", \"n\": 1}", "the sign-in token [redacted] was echoed",
           "log in ~/.config/drovik\n"}) {
    EXPECT_NE(report.find(expected), std::string::npos) << expected << "\n" << report.substr(0, 6000);
  }
}

// With no os-release, config, enrollment, log or optional app facts, every section must still
// appear, with its fallback words.
TEST(DiagnosticsTest, FreshMachineStillHasEverySection) {
  TempHome home;
  const Env env = read_env();
  AppFacts app = app_facts();
  app.bundle_dir.reset();
  app.last_update_check.reset();
  app.display.tray_host.reset();
  // The os-release path names a file that does not exist, so "os: unknown" is expected.
  const std::string report = diagnostics_report(app, read_machine_facts(env, home.path() / "no-os-release"));
  for (std::string_view expected :
       {"## Program\n", "bundle dir: not found\n", "os: unknown\n", "tray host on the session bus: unknown",
        "signed in: no\n", "## Enrollments\nnone\n", "answering: no\n", "last check: none since the program started\n",
        "## Collector log (last 200 lines)\n(empty or missing)\n"}) {
    EXPECT_NE(report.find(expected), std::string::npos) << expected << "\n" << report;
  }
}

TEST(DiagnosticsTest, LongLogKeepsTheNewestLinesWithinTheCap) {
  TempHome home;
  const Env env = read_env();
  std::string log;
  for (int i = 0; i < 300; ++i) log += "line " + std::to_string(i) + " " + std::string(3000, 'y') + "\n";
  home.write(".config/drovik/lumbo/lumbod.log", log);
  const std::string report = diagnostics_report(app_facts(), read_machine_facts(env, home.path() / "none"));
  EXPECT_LE(report.size(), kDiagnosticsMaxBytes);
  EXPECT_NE(report.find("line 299 "), std::string::npos);
  EXPECT_EQ(report.find("line 0 "), std::string::npos);
  EXPECT_NE(report.find(" …[cut]\n"), std::string::npos);
}

TEST(RedactorTest, EachFormLosesItsValue) {
  // "abc" is a known secret too short to be searched for, so "abc stays" comes through unchanged.
  const Redactor redactor({"knownSECRET123", "abc"}, "/home/alice");
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Each case pairs an input with its expected output. A URL with a user but no password, a clock
  // time with colons and a path that only starts with the home path are all left alone. A key
  // found inside another rule's value is redacted as well.
  const Case cases[] = {
      {"Authorization: Bearer abc.def-ghi", "Authorization: [redacted]"},
      {"authorization=Basic Zm9vOmJhcg== trailing", "authorization=[redacted]"},
      {"sent bearer   eyJhbGciOi.x.y ok", "sent bearer   [redacted] ok"},
      {"token=s3cr3t&next=1", "token=[redacted]&next=1"},
      {"client_secret: hunter2, more", "client_secret: [redacted], more"},
      {"{\"password\":\"p a s s\",\"user\":\"bob\"}", "{\"password\":\"[redacted]\",\"user\":\"bob\"}"},
      {"{\"local_token\": 12345}", "{\"local_token\": [redacted]}"},
      {"msg={\\\"apiKey\\\":\\\"zzz\\\"}", "msg={\\\"apiKey\\\":\\\"[redacted]\\\"}"},
      {"API-KEY='q w'", "API-KEY='[redacted]'"},
      {"https://bob:pw@example.dev/path", "https://[redacted]@example.dev/path"},
      {"ssh://git@example.dev/repo", "ssh://git@example.dev/repo"},
      // An address that starts inside the one before it (found by fuzzing).
      {"x://a:b:https://user:pw@host/", "x://a:b:https://[redacted]@host/"},
      // A key inside the value of another (found by fuzzing).
      {"apikey: api_key: s3cret", "apikey: [redacted] [redacted]"},
      {"password=token:x", "password=[redacted]"},
      // One rule's find never hides another's.
      {"Bearer   Authorization: Basic s3cret", "Bearer   [redacted] [redacted]"},
      {"token=Bearer s3cret", "token=[redacted] [redacted]"},
      {"value knownSECRET123 here", "value [redacted] here"},
      // Too short to look for.
      {"abc stays", "abc stays"},
      {"/home/alice/.config and /home/alice", "~/.config and ~"},
      {"/home/alicex stays", "/home/alicex stays"},
      {"time 12:30:45 and https://example.dev", "time 12:30:45 and https://example.dev"},
      {"{\"token\":\"a\\\"b\"}", "{\"token\":\"[redacted]\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(redactor.line(c.in), c.out) << c.in;
  // text redacts line by line and keeps the newline separators in place.
  EXPECT_EQ(redactor.text("token=a\nok\npassword=b"), "token=[redacted]\nok\npassword=[redacted]");
}

// The line has offset − 13 bytes of x before the header, so the header starts 13 bytes before
// offset and the secret 10 bytes after it. Offsets near 65536 put the header across the 64 KiB
// mark, while 3 × 65536 + 7 puts it in a later block.
TEST(RedactorTest, SecretAcrossThe64KiBMarkOfALongLineIsTakenOut) {
  const Redactor redactor({}, "/home/alice");
  const std::string secret = "straddleSECRETq2W7e";
  for (std::size_t offset : {65536 - 5, 65536 - 1, 65536, 3 * 65536 + 7}) {
    std::string line(offset - 13, 'x');
    line += " Authorization: Bearer " + secret + " tail";
    line += std::string(1000, 'z');
    const std::string out = redactor.text("first\n" + line + "\nlast");
    EXPECT_EQ(out.find(secret), std::string::npos) << offset;
    // substr(8) is the secret's tail, which checks that no piece of it survives past a split.
    EXPECT_EQ(out.find(secret.substr(8)), std::string::npos) << offset;
    EXPECT_NE(out.find("Authorization: [redacted]"), std::string::npos) << offset;
    // The lines before and after the long one must come through untouched.
    EXPECT_TRUE(out.starts_with("first\n")) << offset;
    EXPECT_TRUE(out.ends_with("\nlast")) << offset;
  }
}

TEST(DiagnosticsTest, SavedReportIsANewPrivateFile) {
  TempHome home;
  const Env env = read_env();
  // Both saves get the same timestamp, so their file names must differ for some reason other than
  // the time.
  const auto now = std::chrono::system_clock::from_time_t(1765800000);
  auto first = save_diagnostics(env, "report one", now);
  auto second = save_diagnostics(env, "report two", now);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->parent_path(), env.data_dir / "drovik");
  EXPECT_EQ(testing::read_file(*first), "report one");
  EXPECT_EQ(testing::read_file(*second), "report two");
  struct stat st {};
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  // The report file must be readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Removal finds the reports by this name.
  EXPECT_TRUE(is_diagnostics_report(first->filename().string())) << *first;
  EXPECT_TRUE(is_diagnostics_report(second->filename().string())) << *second;
}

TEST(DiagnosticsTest, PrettyNameReadsTheQuotedOrBareValue) {
  // A quoted value loses its quotes, a bare value is taken as is, and text with no PRETTY_NAME
  // yields nullopt.
  EXPECT_EQ(pretty_name("A=1\nPRETTY_NAME=\"Debian 12\"\n"), "Debian 12");
  EXPECT_EQ(pretty_name("PRETTY_NAME=Arch"), "Arch");
  EXPECT_EQ(pretty_name("NAME=x\n"), std::nullopt);
}

}  // namespace
}  // namespace drovik
