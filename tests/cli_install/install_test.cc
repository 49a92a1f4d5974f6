#include "cli_install/install.h"

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli_install/journal.h"
#include "records/desktop_settings.h"
#include "tests/cli_install/installer_fixture.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::identity;
using testing::Machine;

std::string s(const fs::path& path) { return path.string(); }

// The bundle copied into a folder named like the mount point of the app's image.
void mount_bundle(Machine& m) {
  std::string name = "/tmp/.mount_drovikXXXXXX";
  ASSERT_NE(::mkdtemp(name.data()), nullptr);
  m.cleanup.push_back(name);
  for (auto tool : kToolNames) fs::copy_file(m.bundle / std::string(tool), fs::path(name) / std::string(tool));
  m.install_env.bundle = name;
}

struct LinkCase {
  const char* name;
  std::function<void(Machine&)> arrange;
  ReportState state;
  std::function<std::vector<std::string>(Machine&)> files;
  std::function<std::vector<std::string>(Machine&)> skipped;
  std::function<std::string(Machine&)> note;
};

TEST(InstallProcedureTest, LinkStatesAndReportStates) {
  auto both = [](Machine& m) { return std::vector{s(m.link_dir() / "drovik"), s(m.link_dir() / "lumbo")}; };
  auto none = [](Machine&) { return std::vector<std::string>{}; };
  auto linked_note = [](Machine& m) { return "Linked into " + s(m.link_dir()) + ", already on PATH."; };
  auto foreign_file = [](Machine& m) {
    return std::vector{"drovik: " + s(m.link_dir() / "drovik") + " was not created by Drovik, left alone"};
  };
  const std::vector<LinkCase> cases = {
      {"fresh machine", [](Machine&) {}, ReportState::linked, both, none, linked_note},
      {"correct links from an earlier run",
       [](Machine& m) {
         m.link("drovik", m.copy_dir() / "drovik");
         m.link("lumbo", m.copy_dir() / "lumbo");
       },
       ReportState::already, none, none,
       [](Machine& m) { return "drovik and lumbo are on PATH from " + s(m.link_dir()) + "."; }},
      {"a link into an older copy is replaced",
       [](Machine& m) {
         m.link("drovik", m.root() / "2.0.0" / "drovik");
         m.link("lumbo", m.copy_dir() / "lumbo");
       },
       ReportState::linked, [](Machine& m) { return std::vector{s(m.link_dir() / "drovik")}; }, none, linked_note},
      {"a link into an old application mount is replaced",
       [](Machine& m) { m.link("lumbo", "/tmp/.mount_drovikXY12/usr/bin/lumbo"); }, ReportState::linked, both, none,
       linked_note},
      {"a regular file at the link is left alone",
       [](Machine& m) { m.home.write(m.link_dir() / "drovik", "mine"); }, ReportState::linked,
       [](Machine& m) { return std::vector{s(m.link_dir() / "lumbo")}; }, foreign_file, linked_note},
      {"a link to another program answers on PATH and is left alone",
       [](Machine& m) { m.link("drovik", "/usr/bin/env"); }, ReportState::linked,
       [](Machine& m) { return std::vector{s(m.link_dir() / "lumbo")}; },
       [](Machine& m) {
         return std::vector{"drovik already on PATH at " + s(m.link_dir() / "drovik") + "; left in place"};
       },
       linked_note},
      {"a link to another program off PATH is left alone",
       [](Machine& m) {
         m.link("drovik", "/usr/bin/env");
         m.install_env.process_path = "/usr/bin:/bin";
       },
       ReportState::linked, [](Machine& m) { return std::vector{s(m.link_dir() / "lumbo")}; },
       [](Machine& m) {
         return std::vector{"drovik: " + s(m.link_dir() / "drovik") + " was not created by Drovik, left alone",
                            s(m.link_dir()) + ": not on PATH for new terminals; add it to your shell's profile manually"};
       },
       linked_note},
      {"another lumbo first on PATH",
       [](Machine& m) {
         m.home.write(m.home.path() / "other/lumbo", "theirs");
         m.install_env.process_path = s(m.home.path() / "other") + ":" + *m.install_env.process_path;
       },
       ReportState::linked, [](Machine& m) { return std::vector{s(m.link_dir() / "drovik")}; },
       [](Machine& m) {
         return std::vector{"lumbo already on PATH at " + s(m.home.path() / "other/lumbo") + "; left in place"};
       },
       linked_note},
      {"both tools foreign on PATH",
       [](Machine& m) {
         m.home.write(m.home.path() / "other/lumbo", "theirs");
         m.home.write(m.home.path() / "other/drovik", "theirs");
         m.install_env.process_path = s(m.home.path() / "other") + ":" + *m.install_env.process_path;
       },
       ReportState::skipped, none,
       [](Machine& m) {
         return std::vector{"drovik already on PATH at " + s(m.home.path() / "other/drovik") + "; left in place",
                            "lumbo already on PATH at " + s(m.home.path() / "other/lumbo") + "; left in place"};
       },
       [](Machine&) { return std::string("Existing binaries were left alone; see skipped for details."); }},
      {"the bundle dir on PATH",
       [](Machine& m) { m.install_env.process_path = s(m.bundle) + ":/usr/bin"; }, ReportState::already, none, none,
       [](Machine& m) { return "drovik and lumbo are on PATH from " + s(m.bundle) + "."; }},
      {"a transient bundle on PATH still links",
       [](Machine& m) {
         // A mounted image of the app: its folder counts as the app's own.
         mount_bundle(m);
         m.install_env.transient = true;
         m.install_env.process_path = s(m.install_env.bundle.value()) + ":" + *m.install_env.process_path;
       },
       ReportState::linked, both, none, linked_note},
      {"no bundle dir", [](Machine& m) { m.install_env.bundle.reset(); }, ReportState::failed, none, none,
       [](Machine&) { return std::string("cannot locate the bundled binaries"); }},
      {"a tool missing from the bundle", [](Machine& m) { fs::remove(m.bundle / "lumbo"); }, ReportState::failed,
       none, none, [](Machine& m) { return "bundled lumbo is missing at " + s(m.bundle / "lumbo"); }},
      {"automatic linking turned off", [](Machine& m) { m.set_settings(R"({"autoLinkCli":false})"); },
       ReportState::opted_out, none, none,
       [](Machine&) {
         return std::string("Automatic linking is turned off; use \"Link into PATH\" to link manually.");
       }},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.set_settings(R"({"autoLinkCli":true})");
    c.arrange(m);
    InstallReport report = install_procedure(m.install_env);
    EXPECT_EQ(to_string(report.state), to_string(c.state));
    EXPECT_EQ(report.files, c.files(m));
    EXPECT_EQ(report.skipped, c.skipped(m));
    EXPECT_EQ(report.note, c.note(m));
    EXPECT_FALSE(report.profile.has_value());
    if (c.state == ReportState::linked || c.state == ReportState::already) {
      for (const auto& file : report.files) EXPECT_EQ(fs::read_symlink(file).parent_path(), m.copy_dir());
    }
    // The copy is kept whenever the bundle can be read, also when nothing is linked.
    bool copied = c.state != ReportState::failed;
    EXPECT_EQ(fs::exists(m.copy_dir() / "drovik"), copied);
  }
}

TEST(InstallProcedureTest, FreshMachineRecordsWhatItWroteAndCreated) {
  Machine m;
  m.set_settings(R"({"autoLinkCli":true})");
  InstallReport report = install_procedure(m.install_env);
  ASSERT_EQ(report.state, ReportState::linked) << report.note;
  EXPECT_TRUE(report.path_updated);
  Json settings = load_desktop_settings(m.home.path());
  Json expected_journal = Json::array({
      {{"kind", "copy"}, {"path", s(m.copy_dir())}},
      {{"kind", "link"}, {"path", s(m.link_dir() / "drovik")}, {"target", s(m.copy_dir() / "drovik")}},
      {{"kind", "link"}, {"path", s(m.link_dir() / "lumbo")}, {"target", s(m.copy_dir() / "lumbo")}},
  });
  EXPECT_EQ(settings["journal"], expected_journal);
  const fs::path local = m.home.path() / ".local";
  EXPECT_THAT(read_created(m.home.path()),
              ElementsAre(s(local), s(local / "share"), s(local / "share/drovik"), s(m.root()), s(m.copy_dir()),
                          s(m.link_dir())));
  struct stat st {};
  ASSERT_EQ(::stat((m.copy_dir() / "lumbo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(testing::read_file(m.copy_dir() / "lumbo"), "#!/bin/sh\necho lumbo\n");
  for (const auto& entry : fs::directory_iterator(m.copy_dir())) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

TEST(InstallProcedureTest, LinkThatCannotBeMadeFailsAndStillRecordsCreatedFolders) {
  Machine m;
  m.set_settings(R"({"autoLinkCli":true})");
  m.home.write(m.link_dir(), "a file where the folder should be");
  InstallReport report = install_procedure(m.install_env);
  EXPECT_EQ(report.state, ReportState::failed);
  EXPECT_TRUE(report.note.starts_with("cannot create " + s(m.link_dir()) + ": ")) << report.note;
  EXPECT_THAT(read_created(m.home.path()), ::testing::Contains(s(m.copy_dir())));
}

TEST(CopyStepTest, CurrentCopyIsKeptOtherwiseRewritten) {
  struct Case {
    const char* name;
    std::string copy;       // content of the existing copy
    int age_seconds;        // positive: the copy is newer than the source
    bool rewritten;
  };
  const std::vector<Case> cases = {
      {"same size, newer", "#!/bin/sh\necho XXXXXX\n", 60, false},
      {"same size, same time", "#!/bin/sh\necho XXXXXX\n", 0, false},
      {"same size, older", "#!/bin/sh\necho XXXXXX\n", -60, true},
      {"other size, newer", "#!/bin/sh\n", 60, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    auto copy = m.home.write(m.copy_dir() / "drovik", c.copy);
    auto source_time = fs::last_write_time(m.bundle / "drovik");
    fs::last_write_time(copy, source_time + std::chrono::seconds(c.age_seconds));
    std::string before = identity(copy);
    std::vector<fs::path> created;
    std::vector<std::string> skipped;
    auto done = copy_step(m.install_env, created, skipped);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(*done, m.copy_dir());
    EXPECT_TRUE(skipped.empty());
    EXPECT_EQ(identity(copy) != before, c.rewritten);
    EXPECT_EQ(testing::read_file(copy) == testing::read_file(m.bundle / "drovik"), c.rewritten);
  }
}

TEST(CopyStepTest, FailureNamesTheTemporaryFileAndLeavesNoneBehind) {
  Machine m;
  fs::create_directories(m.copy_dir());
  fs::remove(m.bundle / "lumbo");
  fs::create_directory(m.bundle / "lumbo");  // not a regular file
  std::vector<fs::path> created;
  std::vector<std::string> skipped;
  auto done = copy_step(m.install_env, created, skipped);
  ASSERT_FALSE(done.has_value());
  EXPECT_THAT(done.error(), ::testing::MatchesRegex("cannot copy .*/app/lumbo to .*/2\\.1\\.5/\\.lumbo\\.[0-9]+-[0-9]+\\.tmp: .*"));
  for (const auto& entry : fs::directory_iterator(m.copy_dir())) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

TEST(TrackedFolderTest, ReturnsTheFoldersItMadeOutermostFirst) {
  Machine m;
  auto made = create_tracked_folder(m.home.path() / "a/b/c");
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_THAT(*made, ElementsAre(m.home.path() / "a", m.home.path() / "a/b", m.home.path() / "a/b/c"));
  made = create_tracked_folder(m.home.path() / "a/b/c");
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(made->empty());
  m.home.write("file", "x");
  made = create_tracked_folder(m.home.path() / "file/sub");
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(made.error().starts_with("cannot create " + s(m.home.path() / "file/sub") + ": ")) << made.error();
}

TEST(ShouldLinkTest, StoredChoiceElseAnInstalledAgent) {
  struct Case {
    const char* name;
    std::optional<std::string> settings;
    std::optional<std::string> agent;  // relative to HOME
    bool expected;
  };
  const std::vector<Case> cases = {
      {"nothing installed, no choice", std::nullopt, std::nullopt, false},
      {"an agent in ~/.cargo/bin", std::nullopt, ".cargo/bin/codex", true},
      {"an agent in ~/.bun/bin", std::nullopt, ".bun/bin/nimbra", true},
      {"a folder of that name counts", std::nullopt, ".volta/bin/claude/", true},
      {"an unknown command does not", std::nullopt, ".local/bin/aider", false},
      {"turned off wins over an agent", R"({"autoLinkCli":false})", ".local/bin/claude", false},
      {"turned on without an agent", R"({"autoLinkCli":true})", std::nullopt, true},
      {"a string is no choice", R"({"autoLinkCli":"yes"})", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    if (c.settings) m.set_settings(*c.settings);
    if (c.agent) {
      if (c.agent->ends_with("/")) fs::create_directories(m.home.path() / *c.agent);
      else m.home.write(*c.agent, "");
    }
    EXPECT_EQ(should_link(m.home.path()), c.expected);
  }
}

TEST(InstallCliTest, TurnsLinkingOnAndRepliesInFixedOrder) {
  Machine m;
  m.set_settings(R"({"autoLinkCli":false})");
  CliInstallState state(pending_report(m.env()));
  auto reply = install_cli(m.install_env, state);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  OrderedJson expected = OrderedJson::object();
  expected["state"] = "linked";
  expected["dir"] = s(m.link_dir());
  expected["files"] = {s(m.link_dir() / "drovik"), s(m.link_dir() / "lumbo")};
  expected["skipped"] = OrderedJson::array();
  expected["on_path"] = true;
  expected["note"] = "Linked into " + s(m.link_dir()) + ", already on PATH.";
  expected["profile"] = nullptr;
  EXPECT_EQ(reply->dump(), expected.dump());
  EXPECT_EQ(load_desktop_settings(m.home.path())["autoLinkCli"], true);
  EXPECT_EQ(state.get().state, ReportState::linked);
}

TEST(InstallCliTest, SecondRunWritesNothing) {
  Machine m;
  CliInstallState state(pending_report(m.env()));
  ASSERT_TRUE(install_cli(m.install_env, state).has_value());
  const std::vector<fs::path> watched = {m.settings(), m.copy_dir() / "drovik", m.copy_dir() / "lumbo",
                                         m.link_dir() / "drovik", m.link_dir() / "lumbo"};
  std::vector<std::string> before;
  for (const auto& path : watched) before.push_back(identity(path));
  auto reply = install_cli(m.install_env, state);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ((*reply)["state"], "already");
  for (std::size_t i = 0; i < watched.size(); ++i) EXPECT_EQ(identity(watched[i]), before[i]) << watched[i];
}

TEST(InstallCliTest, FailedRunAnswersWithItsNoteAndIsStored) {
  Machine m;
  m.install_env.bundle.reset();
  CliInstallState state(pending_report(m.env()));
  auto reply = install_cli(m.install_env, state);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "cannot locate the bundled binaries");
  EXPECT_EQ(state.get().state, ReportState::failed);
}

TEST(InstallCliTest, UnsavableSettingLeavesEverythingAlone) {
  Machine m;
  m.home.write(".config/drovik", "not a folder");
  CliInstallState state(pending_report(m.env()));
  auto reply = install_cli(m.install_env, state);
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().starts_with("cannot create ")) << reply.error();
  EXPECT_EQ(state.get().state, ReportState::pending);
  EXPECT_FALSE(fs::exists(m.copy_dir()));
}

}  // namespace
}  // namespace drovik
