#include "cli_install/unlink.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli_install/install.h"
#include "cli_install/journal.h"
#include "records/desktop_settings.h"
#include "tests/cli_install/installer_fixture.h"
#include "tests/support/other_user.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::Machine;

std::string s(const fs::path& path) { return path.string(); }

TEST(UninstallCliTest, UndoesAFreshInstall) {
  Machine m;
  CliInstallState state(pending_report(m.env()));
  ASSERT_TRUE(install_cli(m.install_env, state).has_value());
  auto reply = uninstall_cli(m.env(), state);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  // The links, then the created paths that are empty now, longest first.
  const fs::path local = m.home.path() / ".local";
  EXPECT_EQ(reply->dump(), OrderedJson(std::vector{s(m.link_dir() / "drovik"), s(m.link_dir() / "lumbo"),
                                                   s(m.link_dir())})
                               .dump());
  EXPECT_FALSE(fs::exists(m.link_dir()));
  EXPECT_TRUE(fs::exists(m.copy_dir() / "drovik")) << "the kept copy stays";
  Json settings = load_desktop_settings(m.home.path());
  EXPECT_EQ(settings["autoLinkCli"], false);
  EXPECT_EQ(settings["journal"], Json::array({{{"kind", "copy"}, {"path", s(m.copy_dir())}}}));
  // The chain above the kept copies stays tracked; the copy dir itself is not empty and is forgotten.
  EXPECT_THAT(read_created(m.home.path()), ElementsAre(s(m.root()), s(local / "share/drovik"), s(local / "share"), s(local)));
  InstallReport report = state.get();
  EXPECT_EQ(report.state, ReportState::opted_out);
  EXPECT_EQ(report.note, "Automatic linking is turned off; use \"Link into PATH\" to link manually.");
  EXPECT_EQ(report.dir, s(m.link_dir()));
}

TEST(UninstallCliTest, NothingInstalledAnswersAnEmptyListAndStillOptsOut) {
  Machine m;
  CliInstallState state(pending_report(m.env()));
  auto reply = uninstall_cli(m.env(), state);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->dump(), "[]");
  EXPECT_EQ(load_desktop_settings(m.home.path())["autoLinkCli"], false);
  EXPECT_EQ(state.get().state, ReportState::opted_out);
}

TEST(UnlinkProcedureTest, LinkStates) {
  struct Case {
    const char* name;
    fs::path drovik_target;  // empty: a regular file
    bool ours;
  };
  const std::vector<Case> cases = {
      {"this version's copy", "", true},  // filled in below
      {"an old application mount", "/tmp/.mount_drovikAB12/usr/bin/drovik", true},
      {"another version's copy", "", true},
      {"someone else's program", "/usr/bin/env", false},
      {"a regular file", "", false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Machine m;
    fs::create_directories(m.link_dir());
    const fs::path link = m.link_dir() / "drovik";
    if (i == 0) fs::create_symlink(m.copy_dir() / "drovik", link);
    else if (i == 2) fs::create_symlink(m.root() / "1.0.0" / "drovik", link);
    else if (i == 4) m.home.write(link, "mine");
    else fs::create_symlink(c.drovik_target, link);
    UnlinkResult result = unlink_procedure(m.env());
    EXPECT_TRUE(result.errors.empty());
    if (c.ours) {
      EXPECT_THAT(result.removed, ElementsAre(s(link)));
      EXPECT_TRUE(result.foreign.empty());
      EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    } else {
      EXPECT_TRUE(result.removed.empty());
      EXPECT_THAT(result.foreign, ElementsAre("drovik: " + s(link) + " was not created by Drovik, left alone"));
      EXPECT_TRUE(fs::exists(fs::symlink_status(link)));
    }
  }
}

TEST(UnlinkProcedureTest, FishFileOnlyWhenItIsOurs) {
  struct Case {
    const char* name;
    std::string content;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"written by Drovik", "# >>> drovik >>>\nfish_add_path --global --path --append '/h/.local/bin'\n# <<< drovik <<<\n", true},
      {"written by the user", "set -x PATH $PATH /h/.local/bin\n", false},
      {"marker later in the file", "\n# >>> drovik >>>\n", false},
      {"too short", "# >>> drovik", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    auto fish = m.home.write(".config/fish/conf.d/drovik.fish", c.content);
    UnlinkResult result = unlink_procedure(m.env());
    EXPECT_EQ(fs::exists(fish), !c.removed);
    EXPECT_EQ(result.removed == std::vector{s(fish)}, c.removed);
  }
}

TEST(UnlinkProcedureTest, CreatedPathsGoOnlyWhenEmpty) {
  Machine m;
  const fs::path a = m.home.path() / "made";
  const fs::path user_file = a / "kept/notes.txt";
  m.home.write(user_file, "the user's");
  m.home.write(a / "empty.profile", "");
  fs::create_directories(a / "inner/deeper");
  ASSERT_TRUE(record_created(m.home.path(), {a, a / "kept", a / "inner", a / "inner/deeper", a / "empty.profile",
                                              m.home.path() / "gone"})
                  .has_value());
  UnlinkResult result = unlink_procedure(m.env());
  EXPECT_TRUE(result.errors.empty());
  EXPECT_THAT(result.removed, ElementsAre(s(a / "empty.profile"), s(a / "inner/deeper"), s(a / "inner")));
  EXPECT_EQ(testing::read_file(user_file), "the user's");
  EXPECT_TRUE(read_created(m.home.path()).empty());
}

TEST(UnlinkProcedureTest, FailedRemovalKeepsTheJournal) {
  if (!testing::can_switch_user()) GTEST_SKIP() << "needs root to act as an ordinary user";
  Machine m;
  CliInstallState state(pending_report(m.env()));
  ASSERT_TRUE(install_cli(m.install_env, state).has_value());
  // Everything belongs to an ordinary user except the link dir, which it may not change.
  testing::open_for_others(m.home.path());
  for (const auto& entry : fs::recursive_directory_iterator(m.home.path())) {
    ASSERT_EQ(::lchown(entry.path().c_str(), testing::kNobodyUid, testing::kNobodyUid), 0);
  }
  ASSERT_EQ(::lchown(m.home.path().c_str(), testing::kNobodyUid, testing::kNobodyUid), 0);
  ASSERT_EQ(::chown(m.link_dir().c_str(), 0, 0), 0);
  auto seen = testing::run_as_user(testing::kNobodyUid, [&] {
    UnlinkResult result = unlink_procedure(m.env());
    std::string out;
    for (const auto& error : result.errors) out += error + "\n";
    return out;
  });
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, "cannot remove " + s(m.link_dir() / "drovik") + ": Permission denied\ncannot remove " +
                       s(m.link_dir() / "lumbo") + ": Permission denied\n");
  EXPECT_EQ(load_desktop_settings(m.home.path())["journal"].size(), 3u) << "the link entries stay recorded";
  EXPECT_TRUE(fs::is_symlink(m.link_dir() / "drovik"));
}

}  // namespace
}  // namespace drovik

namespace drovik {
namespace {

TEST(UninstallCliTest, AProfileTheInstallerCreatedGoesAgain) {
  testing::Machine m;
  m.install_env.env.shell = "/bin/bash";
  m.install_env.process_path = "/usr/bin:/bin";
  CliInstallState state(pending_report(m.env()));
  auto reply = install_cli(m.install_env, state);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  const std::string bashrc = (m.home.path() / ".bashrc").string();
  EXPECT_EQ((*reply)["profile"], bashrc);
  EXPECT_EQ((*reply)["note"], "Linked into " + m.link_dir().string() + "; added to " + bashrc + " for new terminals.");
  EXPECT_EQ((*reply)["on_path"], true);
  EXPECT_THAT(read_created(m.home.path()), ::testing::Contains(bashrc));

  auto removed = uninstall_cli(m.env(), state);
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_THAT(removed->get<std::vector<std::string>>(), ::testing::Contains(bashrc));
  EXPECT_FALSE(std::filesystem::exists(bashrc));
}

}  // namespace
}  // namespace drovik
