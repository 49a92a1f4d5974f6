#include "cli_install/remove_data.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli_install/install.h"
#include "cli_install/unlink.h"
#include "records/desktop_settings.h"
#include "tests/cli_install/installer_fixture.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::Machine;

std::string s(const fs::path& path) { return path.string(); }

void write_host(Machine& m, const fs::path& lumbo, const std::string& name, const std::string& json) {
  m.home.write(lumbo / "agents" / name / "host.json", json);
}

TEST(RemoveLocalDataTest, RefusesWhileAnEnrollmentIsLive) {
  Machine m;
  CliInstallState state(pending_report(m.env()));
  ASSERT_TRUE(install_cli(m.install_env, state).has_value());
  const fs::path lumbo = config_dir(m.env()) / "lumbo";
  write_host(m, lumbo, "a", R"({"host_enrollment_id":"he_1","revoked_at":"2026-01-01T00:00:00Z"})");
  write_host(m, lumbo, "b", R"({"host_enrollment_id":"he_2"})");
  auto reply = remove_local_data(m.env(), state);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "this machine is still enrolled; unenroll first");
  EXPECT_TRUE(fs::exists(m.copy_dir() / "drovik"));
  EXPECT_TRUE(fs::is_symlink(m.link_dir() / "drovik"));
  EXPECT_EQ(state.get().state, ReportState::linked);
}

TEST(RemoveLocalDataTest, RemovesEverythingInOrder) {
  Machine m;
  fs::remove_all(m.home.path() / ".config");
  CliInstallState state(pending_report(m.env()));
  ASSERT_TRUE(install_cli(m.install_env, state).has_value());
  const fs::path lumbo = config_dir(m.env()) / "lumbo";
  write_host(m, lumbo, "a", R"({"agent_key":"ak_1","host_enrollment_id":"he_1","revoked_at":"x","enrolled_at":"1"})");
  m.home.write(m.root() / "1.0.0" / "drovik", "old");
  m.home.write(m.root() / "1.0.0" / "README", "kept");
  auto reply = remove_local_data(m.env(), state);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  const fs::path local = m.home.path() / ".local";
  OrderedJson expected = OrderedJson::object();
  expected["removed"] = {s(m.root() / "1.0.0/drovik"),    s(m.copy_dir() / "drovik"), s(m.copy_dir() / "lumbo"),
                         s(m.copy_dir()),                 s(m.link_dir() / "drovik"), s(m.link_dir() / "lumbo"),
                         s(m.link_dir()),                 s(lumbo),                   s(config_dir(m.env())),
                         s(m.home.path() / ".config")};
  expected["left"] = OrderedJson::array();
  expected["pending_revoke"] = {{"agent_key", "ak_1"}, {"host_enrollment_id", "he_1"}};
  EXPECT_EQ(reply->dump(1), expected.dump(1));
  EXPECT_EQ(testing::read_file(m.root() / "1.0.0" / "README"), "kept");
  EXPECT_FALSE(fs::exists(m.home.path() / ".config"));
  InstallReport report = state.get();
  EXPECT_EQ(report.state, ReportState::opted_out);
  EXPECT_EQ(report.note, "Removed. Drovik links the command line tools again the next time it opens.");

  auto again = remove_local_data(m.env(), state);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)["removed"].dump(), "[]");
  EXPECT_EQ((*again)["left"].dump(), "[]");
}

TEST(RemoveLocalDataTest, PendingRevoke) {
  struct Case {
    const char* name;
    std::vector<std::string> records;  // enrolled_at orders them
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"none revoked", {}, "null"},
      {"the first without an id is passed over",
       {R"({"revoked_at":"x","enrolled_at":"1"})", R"({"host_enrollment_id":"he_2","revoked_at":"x","enrolled_at":"2"})"},
       R"({"agent_key":"he_2","host_enrollment_id":"he_2"})"},
      {"an unreadable record does not block removal",
       {"{not json", R"({"agent_key":"ak","host_enrollment_id":"he","revoked_at":"x"})"},
       R"({"agent_key":"ak","host_enrollment_id":"he"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    for (std::size_t i = 0; i < c.records.size(); ++i) {
      write_host(m, config_dir(m.env()) / "lumbo", "r" + std::to_string(i), c.records[i]);
    }
    CliInstallState state(pending_report(m.env()));
    auto reply = remove_local_data(m.env(), state);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ((*reply)["pending_revoke"].dump(), c.expected);
  }
}

TEST(RemoveLocalDataTest, LumboHomeFromTheEnvironmentIsTheOneRemoved) {
  Machine m;
  const fs::path elsewhere = m.home.path() / "srv/lumbo";
  m.home.write(elsewhere / "lumbod.log", "log");
  m.home.write(config_dir(m.env()) / "lumbo/lumbod.log", "log");
  m.home.set_env("LUMBO_HOME", s(elsewhere));
  Env env = read_env();
  CliInstallState state(pending_report(env));
  auto reply = remove_local_data(env, state);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ((*reply)["removed"].dump(), OrderedJson({s(elsewhere), s(config_dir(env))}).dump());
  EXPECT_FALSE(fs::exists(elsewhere));
}

// Each case leaves files the user owns; whatever the installer does, they survive.
TEST(NeverDeletesWhatItDidNotCreateTest, Sentinels) {
  struct Case {
    const char* name;
    std::function<std::vector<fs::path>(Machine&)> arrange;  // returns the sentinels
    std::optional<std::string> lumbo_home;                    // set LUMBO_HOME before removal
  };
  const std::vector<Case> cases = {
      {"a foreign file at the link",
       [](Machine& m) { return std::vector{m.home.write(m.link_dir() / "drovik", "mine")}; }, std::nullopt},
      {"a foreign drovik earlier on the login PATH",
       [](Machine& m) {
         auto theirs = m.home.write("opt/bin/drovik", "theirs");
         m.install_env.process_path = s(m.home.path() / "opt/bin") + ":" + *m.install_env.process_path;
         return std::vector{theirs};
       },
       std::nullopt},
      {"a fish file the user wrote",
       [](Machine& m) { return std::vector{m.home.write(".config/fish/conf.d/drovik.fish", "set -x A 1\n")}; },
       std::nullopt},
      {"a created folder that gained a user file", [](Machine&) { return std::vector<fs::path>{}; }, std::nullopt},
      {"LUMBO_HOME is HOME", [](Machine&) { return std::vector<fs::path>{}; }, "$HOME"},
      {"LUMBO_HOME is .", [](Machine&) { return std::vector<fs::path>{}; }, "."},
      {"LUMBO_HOME is /", [](Machine&) { return std::vector<fs::path>{}; }, "/"},
      {"LUMBO_HOME is empty", [](Machine&) { return std::vector<fs::path>{}; }, ""},
      {"LUMBO_HOME is ~/.config", [](Machine&) { return std::vector<fs::path>{}; }, "$HOME/.config"},
      {"LUMBO_HOME is ~/.local", [](Machine&) { return std::vector<fs::path>{}; }, "$HOME/.local"},
      {"LUMBO_HOME is ~/.local/share", [](Machine&) { return std::vector<fs::path>{}; }, "$HOME/.local/share"},
      {"LUMBO_HOME is the parent of HOME", [](Machine&) { return std::vector<fs::path>{}; }, "$HOME/.."},
      {"LUMBO_HOME is a link to HOME",
       [](Machine& m) {
         fs::create_directory_symlink(m.home.path(), m.home.path() / "lumbo-link");
         return std::vector<fs::path>{};
       },
       "$HOME/lumbo-link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    std::vector<fs::path> sentinels = c.arrange(m);
    sentinels.push_back(m.home.write("sentinel", "home"));
    sentinels.push_back(m.home.write(".config/other-app/settings", "other"));
    sentinels.push_back(m.home.write(".local/share/other-app/data", "other"));
    CliInstallState state(pending_report(m.env()));
    ASSERT_TRUE(install_cli(m.install_env, state).has_value());
    sentinels.push_back(m.home.write(m.link_dir() / "notes.txt", "gained"));
    auto uninstalled = uninstall_cli(m.env(), state);
    EXPECT_TRUE(uninstalled.has_value()) << uninstalled.error();

    std::string lumbo = c.lumbo_home.value_or("");
    if (lumbo.starts_with("$HOME")) lumbo = s(m.home.path()) + lumbo.substr(5);
    if (c.lumbo_home) m.home.set_env("LUMBO_HOME", lumbo);
    Env env = read_env();
    if (c.lumbo_home) {
      // Checked first: the removal below must never get to run on such a path.
      ASSERT_TRUE(lumbo_home_refusal(env).has_value());
    }
    auto removed = remove_local_data(env, state);
    ASSERT_TRUE(removed.has_value()) << removed.error();
    if (c.lumbo_home) {
      const auto& left = (*removed)["left"];
      ASSERT_FALSE(left.empty());
      EXPECT_TRUE(left.back().get<std::string>().starts_with("cannot remove " + lumbo + ": ")) << left.back();
    }
    for (const fs::path& sentinel : sentinels) {
      EXPECT_TRUE(fs::exists(sentinel)) << sentinel;
    }
  }
}

TEST(LumboHomeRefusalTest, OrdinaryFoldersMayGo) {
  Machine m;
  for (std::string folder : {s(m.home.path() / "srv/lumbo"), s(m.home.path() / ".config/drovik/lumbo"),
                             s(m.home.path() / ".lumbo")}) {
    SCOPED_TRACE(folder);
    m.home.set_env("LUMBO_HOME", folder);
    EXPECT_EQ(lumbo_home_refusal(read_env()), std::nullopt);
  }
  m.home.set_env("LUMBO_HOME", std::nullopt);
  EXPECT_EQ(lumbo_home_refusal(read_env()), std::nullopt);
}

}  // namespace
}  // namespace drovik
