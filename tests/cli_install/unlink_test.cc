/*
 * Exercises the uninstall side of the command-line installer: uninstall_cli, whose reply lists the
 * removed paths and which also writes autoLinkCli false to the desktop settings and updates the
 * shared CliInstallState report, and unlink_procedure, which returns what it removed, the foreign
 * entries it left alone and its errors. Each test builds a fresh testing::Machine home, often runs
 * install_cli first, then checks the filesystem, the settings journal, the created-paths list read
 * back by read_created, and the reply. Two tests switch to an unprivileged user with
 * testing::run_as_user so that removals fail with permission errors, and they skip when the
 * process cannot do that.
 */
#include "cli_install/unlink.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli_install/install.h"
#include "cli_install/journal.h"
#include "cli_install/profile.h"
#include "records/desktop_settings.h"
#include "tests/cli_install/installer_fixture.h"
#include "tests/support/other_user.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::Machine;

// Expected values are compared against string vectors and JSON arrays, so paths are turned into
// their string form first.
std::string s(const fs::path& path) { return path.string(); }

TEST(UninstallCliTest, UndoesAFreshInstall) {
  Machine m;
  // The same state object goes to install_cli and uninstall_cli, so the state.get() at the end
  // sees what the uninstall left there.
  CliInstallState state(pending_report(m.env()));
  ASSERT_TRUE(install_cli(m.install_env, state).has_value());
  auto reply = uninstall_cli(m.env(), state);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  // The links, then the created paths that are empty now, longest first.
  const fs::path local = m.home.path() / ".local";
  // Comparing the two dumps checks order as well as content: first the drovik link, then the lumbo
  // link, then the link dir, which is empty once both links are gone.
  EXPECT_EQ(reply->dump(), OrderedJson(std::vector{s(m.link_dir() / "drovik"), s(m.link_dir() / "lumbo"),
                                                   s(m.link_dir())})
                               .dump());
  EXPECT_FALSE(fs::exists(m.link_dir()));
  EXPECT_TRUE(fs::exists(m.copy_dir() / "drovik")) << "the kept copy stays";
  Json settings = load_desktop_settings(m.home.path());
  EXPECT_EQ(settings["autoLinkCli"], false);
  // The journal keeps only the copy entry; the link entries go with the links they recorded.
  EXPECT_EQ(settings["journal"], Json::array({{{"kind", "copy"}, {"path", s(m.copy_dir())}}}));
  // The chain above the kept copies stays tracked; the copy dir itself is not empty and is forgotten.
  EXPECT_THAT(read_created(m.home.path()), ElementsAre(s(m.root()), s(local / "share/drovik"), s(local / "share"), s(local)));
  InstallReport report = state.get();
  // The report now says opted_out, which matches autoLinkCli false, and it still names the link
  // dir so the note can point the user to manual linking.
  EXPECT_EQ(report.state, ReportState::opted_out);
  EXPECT_EQ(report.note, "Automatic linking is turned off; use \"Link into PATH\" to link manually.");
  EXPECT_EQ(report.dir, s(m.link_dir()));
}

TEST(UninstallCliTest, NothingInstalledAnswersAnEmptyListAndStillOptsOut) {
  Machine m;
  CliInstallState state(pending_report(m.env()));
  auto reply = uninstall_cli(m.env(), state);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  // An empty reply dumps as "[]". The opt-out is written and the report is changed even when there
  // was nothing to remove.
  EXPECT_EQ(reply->dump(), "[]");
  EXPECT_EQ(load_desktop_settings(m.home.path())["autoLinkCli"], false);
  EXPECT_EQ(state.get().state, ReportState::opted_out);
}

// Each case gets its own Machine so a link from one case cannot affect the next.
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
    // Cases 0 and 2 need paths inside the Machine, so their targets stay empty in the table and
    // are built here by index, and case 4 writes a plain file. The test expects a link into the
    // tools root, under a versioned folder, or into an old mount path to be removed, and expects
    // an unrelated program or a plain file to be reported as foreign.
    if (i == 0) fs::create_symlink(m.copy_dir() / "drovik", link);
    else if (i == 2) fs::create_symlink(m.root() / "1.0.0" / "drovik", link);
    else if (i == 4) m.home.write(link, "mine");
    else fs::create_symlink(c.drovik_target, link);
    UnlinkResult result = unlink_procedure(m.env());
    EXPECT_TRUE(result.errors.empty());
    if (c.ours) {
      EXPECT_THAT(result.removed, ElementsAre(s(link)));
      EXPECT_TRUE(result.foreign.empty());
      // symlink_status looks at the link itself rather than its target, so a link whose target is
      // missing still counts as present.
      EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    } else {
      EXPECT_TRUE(result.removed.empty());
      EXPECT_THAT(result.foreign, ElementsAre("drovik: " + s(link) + " was not created by Drovik, left alone"));
      EXPECT_TRUE(fs::exists(fs::symlink_status(link)));
    }
  }
}

// The test expects only the full begin marker at the very start of the file to count. A marker
// after a blank line, or a marker cut short, leaves the file in place.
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
    // Comparing the vector result with the bool checks both directions: removed names exactly the
    // fish file when it was deleted, and nothing when it was kept.
    EXPECT_EQ(result.removed == std::vector{s(fish)}, c.removed);
  }
}

TEST(UnlinkProcedureTest, CreatedPathsGoOnlyWhenEmpty) {
  Machine m;
  const fs::path h = m.home.path();
  const fs::path user_file = m.link_dir() / "notes.txt";
  m.home.write(user_file, "the user's");
  m.home.write(".zprofile", "");
  fs::create_directories(h / ".config/fish/conf.d");
  fs::create_directories(m.root() / "1.0");
  ASSERT_TRUE(record_created(h, {h / ".config/fish", h / ".config/fish/conf.d", m.link_dir(), h / ".zprofile",
                                 m.root() / "1.0", h / ".local/gone"})
                  .has_value());
  UnlinkResult result = unlink_procedure(m.env());
  EXPECT_TRUE(result.errors.empty());
  // Removal goes deepest path first, so conf.d is already gone when .config/fish is checked for
  // being empty. The link dir still holds the user's notes and stays. The never-created
  // .local/gone is not reported.
  EXPECT_THAT(result.removed,
              ElementsAre(s(m.root() / "1.0"), s(h / ".config/fish/conf.d"), s(h / ".config/fish"), s(h / ".zprofile")));
  EXPECT_EQ(testing::read_file(user_file), "the user's");
  // Every entry leaves the list, including the link dir that was kept and the path that never
  // existed.
  EXPECT_TRUE(read_created(h).empty());
}

// A created list is only a file in the user's home: an entry the installer
// cannot have made is not deleted, empty or not.
TEST(UnlinkProcedureTest, CreatedPathsTheInstallerCannotHaveMadeStay) {
  Machine m;
  const fs::path h = m.home.path();
  std::string outside = (fs::temp_directory_path() / "drovik-planted-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so it is given the string's own buffer. The folder lies
  // outside the home, so it is added to m.cleanup.
  ASSERT_NE(::mkdtemp(outside.data()), nullptr);
  m.cleanup.push_back(outside);
  struct Planted {
    const char* name;
    fs::path path;
    bool folder;
  };
  // Each planted entry is empty or is a file, yet none is a path the installer makes: it is
  // outside the home, beside or above the link dir, reached through "..", the home itself, or a
  // file next to the tools root.
  const std::vector<Planted> planted = {
      {"an empty ~/.ssh", h / ".ssh", true},
      {"a git folder", h / "proj/.git/refs/tags", true},
      {"a lock file outside the home", fs::path(outside) / "lockfile", false},
      {"a sibling of the link dir", h / ".local/lib", true},
      {"a path that climbs out of the link dir", h / ".local/bin/../../.gnupg", true},
      {"the home itself", h, true},
      {"a file in the tools root's parent", h / ".local/share/drovik/notes", false},
  };
  std::vector<fs::path> listed;
  for (const Planted& p : planted) {
    if (p.folder) {
      fs::create_directories(p.path);
    } else {
      m.home.write(p.path, "");
    }
    listed.push_back(p.path);
  }
  // Empty folders on the way to the tools copy dir are the installer's.
  fs::create_directories(m.root());
  // The tools root is a real installer path and is empty. It being the only one removed shows that
  // the procedure did run.
  listed.push_back(m.root());
  ASSERT_TRUE(record_created(h, listed).has_value());

  UnlinkResult result = unlink_procedure(m.env());
  EXPECT_TRUE(result.errors.empty());
  EXPECT_THAT(result.removed, ElementsAre(s(m.root())));
  for (const Planted& p : planted) {
    SCOPED_TRACE(p.name);
    EXPECT_TRUE(fs::exists(p.path)) << p.path;
  }
}

// A profile its owner made read-only keeps the block; the user is told why.
TEST(UnlinkProcedureTest, ReadOnlyProfileKeepsItsBlock) {
  Machine m;
  // sh_block builds the block that points at the link dir. The alias ahead of it stands for the
  // user's own lines, which must survive.
  const std::string text = "alias ll='ls -l'\n" + sh_block(m.link_dir());
  const fs::path bashrc = m.home.write(".bashrc", text);
  // With no write permission for anyone, the block cannot be stripped. The test expects one error
  // naming the file and the contents left byte for byte.
  fs::permissions(bashrc, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  UnlinkResult result = unlink_procedure(m.env());
  EXPECT_THAT(result.errors, ElementsAre(s(bashrc) + " is read-only, left alone"));
  EXPECT_EQ(testing::read_file(bashrc), text);
}

TEST(UnlinkProcedureTest, FailedRemovalKeepsTheJournal) {
  // lchown and chown to other owners need root.
  if (!testing::can_switch_user()) GTEST_SKIP() << "needs root to act as an ordinary user";
  Machine m;
  CliInstallState state(pending_report(m.env()));
  ASSERT_TRUE(install_cli(m.install_env, state).has_value());
  // Everything belongs to an ordinary user except the link dir, which it may not change.
  testing::open_for_others(m.home.path());
  for (const auto& entry : fs::recursive_directory_iterator(m.home.path())) {
    // lchown changes the owner of a symlink itself rather than of its target, so the installed
    // links also become the ordinary user's.
    ASSERT_EQ(::lchown(entry.path().c_str(), testing::kNobodyUid, testing::kNobodyUid), 0);
  }
  ASSERT_EQ(::lchown(m.home.path().c_str(), testing::kNobodyUid, testing::kNobodyUid), 0);
  // Deleting an entry needs write access to its directory. Giving the link dir back to root means
  // the ordinary user cannot unlink the links inside it.
  ASSERT_EQ(::chown(m.link_dir().c_str(), 0, 0), 0);
  auto seen = testing::run_as_user(testing::kNobodyUid, [&] {
    UnlinkResult result = unlink_procedure(m.env());
    std::string out;
    for (const auto& error : result.errors) out += error + "\n";
    return out;
  });
  ASSERT_TRUE(seen.has_value());
  // There is one error per link, drovik before lumbo, each with the system's error text.
  EXPECT_EQ(*seen, "cannot remove " + s(m.link_dir() / "drovik") + ": Permission denied\ncannot remove " +
                       s(m.link_dir() / "lumbo") + ": Permission denied\n");
  // Three entries means the copy plus the two links whose removal failed.
  EXPECT_EQ(load_desktop_settings(m.home.path())["journal"].size(), 3u) << "the link entries stay recorded";
  EXPECT_TRUE(fs::is_symlink(m.link_dir() / "drovik"));
}

}  // namespace
}  // namespace drovik

namespace drovik {
namespace {

TEST(UninstallCliTest, AProfileTheInstallerCreatedGoesAgain) {
  testing::Machine m;
  // With bash as the shell and a PATH without the link dir, the test expects install_cli to pick
  // .bashrc and add to it.
  m.install_env.env.shell = "/bin/bash";
  m.install_env.process_path = "/usr/bin:/bin";
  CliInstallState state(pending_report(m.env()));
  auto reply = install_cli(m.install_env, state);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  const std::string bashrc = (m.home.path() / ".bashrc").string();
  EXPECT_EQ((*reply)["profile"], bashrc);
  EXPECT_EQ((*reply)["note"], "Linked into " + m.link_dir().string() + "; added to " + bashrc + " for new terminals.");
  EXPECT_EQ((*reply)["on_path"], true);
  // .bashrc did not exist before, so the installer records it as a path it created.
  EXPECT_THAT(read_created(m.home.path()), ::testing::Contains(bashrc));

  auto removed = uninstall_cli(m.env(), state);
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_THAT(removed->get<std::vector<std::string>>(), ::testing::Contains(bashrc));
  // Because the installer created it, uninstall deletes the whole file rather than only its block.
  EXPECT_FALSE(std::filesystem::exists(bashrc));
}

}  // namespace
}  // namespace drovik

namespace drovik {
namespace {

// With every write failing (a full disk, or here folders the user may not
// write), the reply names each failure, not only the last.
TEST(UninstallCliTest, ReportsEveryError) {
  if (!testing::can_switch_user()) GTEST_SKIP() << "needs root to act as an ordinary user";
  testing::Machine m;
  const fs::path h = m.home.path();
  m.home.write(".bashrc", "alias ll='ls -l'\n" + sh_block(m.link_dir()));
  // autoLinkCli true means the uninstall has a real settings change to write.
  ASSERT_TRUE(save_desktop_settings(h, Json::parse(R"({"autoLinkCli":true})")));
  testing::open_for_others(h.string());
  testing::open_for_others((h / ".config").string());
  testing::open_for_others((h / ".config/drovik").string());
  testing::open_for_others((h / ".config/drovik/desktop.json").string());
  // The profile is the user's own, but neither it nor the settings can be replaced.
  ASSERT_EQ(::chown((h / ".bashrc").c_str(), testing::kNobodyUid, testing::kNobodyUid), 0);
  auto seen = testing::run_as_user(testing::kNobodyUid, [&] {
    CliInstallState state(pending_report(m.env()));
    auto reply = uninstall_cli(m.env(), state);
    // Any success returns "succeeded", which fails the comparison below.
    return reply ? std::string("succeeded") : reply.error();
  });
  ASSERT_TRUE(seen.has_value());
  // The errors are joined with "; " in the order they occurred, profile first and settings second.
  EXPECT_EQ(*seen, "cannot write " + (h / ".bashrc").string() + ": Permission denied; cannot write " +
                       (h / ".config/drovik/desktop.json").string() + ": Permission denied");
}

}  // namespace
}  // namespace drovik
