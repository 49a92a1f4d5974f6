/*
 * Drives the launch-time install step against a Machine fixture: a temporary home with a bundle of
 * two tools and PATH already holding the link dir. The linking tests show how the autoLinkCli
 * setting and a present agent decide between linking and only keeping a copy, and what the report
 * then says. The pruning tests show which old tool copies under the tools root survive: those a
 * link, an agent record or an unreadable record may still need. The last test runs the whole
 * launch task with a reapply callback, checking the stored report and that the work count goes up
 * and back down.
 */
#include "cli_install/launch_task.h"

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
using testing::Machine;

// Shortens path-to-string conversions in expected messages.
std::string s(const fs::path& path) { return path.string(); }

// An explicit false choice still copies the tools into the copy dir and records that folder as
// created, but makes no link dir. chosen is true because the user decided, and the setting is only
// read, not rewritten.
TEST(LaunchLinkingTest, WithoutLinkingOnlyAFreshCopyIsKept) {
  Machine m;
  m.set_settings(R"({"autoLinkCli":false})");
  InstallReport report = launch_linking_step(m.install_env);
  EXPECT_EQ(report.state, ReportState::opted_out);
  EXPECT_EQ(report.note, "Automatic linking is turned off; use \"Link into PATH\" to link manually.");
  EXPECT_TRUE(report.skipped.empty());
  EXPECT_TRUE(fs::exists(m.copy_dir() / "lumbo"));
  EXPECT_FALSE(fs::exists(m.link_dir()));
  EXPECT_THAT(read_created(m.home.path()), ::testing::Contains(s(m.copy_dir())));
  EXPECT_EQ(load_desktop_settings(m.home.path())["autoLinkCli"], false) << "the choice is not written";
  EXPECT_EQ(report.chosen, true);
  EXPECT_EQ(to_json(report)["chosen"], true);
}

// With no setting and no agent found, the state is the same opted_out, but chosen stays false so
// the report can be told apart from a deliberate opt-out.
TEST(LaunchLinkingTest, NoAgentAndNoChoiceIsToldApartFromOptingOut) {
  Machine m;
  InstallReport report = launch_linking_step(m.install_env);
  EXPECT_EQ(report.state, ReportState::opted_out);
  EXPECT_EQ(report.chosen, false);
  EXPECT_EQ(to_json(report)["chosen"], false);
}

TEST(LaunchLinkingTest, ACopyThatCannotBeKeptIsReported) {
  Machine m;
  // Without a bundle there is nothing to copy from; the failure is listed in skipped and does not
  // change the state.
  m.install_env.bundle.reset();
  InstallReport report = launch_linking_step(m.install_env);
  EXPECT_EQ(report.state, ReportState::opted_out);
  EXPECT_THAT(report.skipped, ElementsAre("could not keep a copy of the tools in " + s(m.copy_dir()) +
                                          ": cannot locate the bundled binaries"));
}

TEST(LaunchLinkingTest, AnInstalledAgentMakesItLink) {
  Machine m;
  // An empty file under .local/bin with that name is enough to count as an installed agent.
  m.home.write(".local/bin/claude", "");
  InstallReport report = launch_linking_step(m.install_env);
  EXPECT_EQ(report.state, ReportState::linked) << report.note;
  EXPECT_TRUE(fs::is_symlink(m.link_dir() / "drovik"));
  EXPECT_FALSE(load_desktop_settings(m.home.path()).contains("autoLinkCli"));
  // The linked report carries no chosen key, and the choice is not stored in the settings.
  EXPECT_FALSE(to_json(report).contains("chosen")) << "only a report that did not link says";
}

// arrange runs after the old and current copies are seeded; old_copy_stays is the expected
// outcome.
struct PruneCase {
  const char* name;
  std::function<void(Machine&)> arrange;
  bool old_copy_stays;
};

// An old copy goes unless something may still use it: a link into it, a record naming a path
// inside it (even revoked and deeply nested within a command string), or a record that cannot be
// parsed. A mere name prefix does not count.
TEST(PruneOldCopiesTest, WhatKeepsAnOldCopy) {
  const std::vector<PruneCase> cases = {
      {"nothing mentions it", [](Machine&) {}, false},
      {"a link points into it",
       [](Machine& m) {
         fs::create_directories(m.link_dir());
         fs::create_symlink(m.root() / "2.0.0/lumbo", m.link_dir() / "lumbo");
       },
       true},
      {"a revoked record mentions it",
       [](Machine& m) {
         m.home.write(agents_dir(m.env()) / "a/host.json",
                      R"({"revoked_at":"x","deep":{"list":[")" + s(m.root() / "2.0.0/lumbo") + R"( hook"]}})");
       },
       true},
      {"a record cannot be read",
       [](Machine& m) { m.home.write(agents_dir(m.env()) / "a/host.json", "{broken"); }, true},
      {"a record names only a folder that begins the same way",
       [](Machine& m) {
         // 2.0.0-rc shares the text prefix of 2.0.0 but is a different folder, so the old copy is
         // still pruned.
         m.home.write(agents_dir(m.env()) / "a/host.json", R"({"hook_command":")" + s(m.root() / "2.0.0-rc") + R"("})");
       },
       false},
  };
  for (const PruneCase& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.home.write(m.root() / "2.0.0/drovik", "old");
    m.home.write(m.root() / "2.0.0/lumbo", "old");
    m.home.write(m.copy_dir() / "drovik", "current");
    // Both folders are journaled as copies, so the journal size afterwards shows whether the old
    // entry went with its folder.
    ASSERT_TRUE(record_entry(m.home.path(), kKindCopy, m.root() / "2.0.0").has_value());
    ASSERT_TRUE(record_entry(m.home.path(), kKindCopy, m.copy_dir()).has_value());
    c.arrange(m);
    std::vector<std::string> errors = prune_old_copies(m.env());
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(fs::exists(m.root() / "2.0.0"), c.old_copy_stays);
    EXPECT_TRUE(fs::exists(m.copy_dir() / "drovik"));
    // Two entries when the old copy is kept, one when only the current copy remains.
    EXPECT_EQ(load_desktop_settings(m.home.path())["journal"].size(), c.old_copy_stays ? 2u : 1u);
  }
}

// Here nothing is journaled: known tool files are removed from version folders and from the root
// itself. A folder that still holds other files stays, and so does the root.
TEST(PruneOldCopiesTest, AFolderWithOtherFilesStaysAndRootCopiesGo) {
  Machine m;
  m.home.write(m.root() / "1.0.0/drovik", "old");
  m.home.write(m.root() / "1.0.0/notes", "user");
  m.home.write(m.root() / "drovik", "very old");
  m.home.write(m.root() / "lumbo", "very old");
  EXPECT_TRUE(prune_old_copies(m.env()).empty());
  EXPECT_FALSE(fs::exists(m.root() / "1.0.0/drovik"));
  EXPECT_TRUE(fs::exists(m.root() / "1.0.0/notes"));
  EXPECT_FALSE(fs::exists(m.root() / "drovik"));
  EXPECT_FALSE(fs::exists(m.root() / "lumbo"));
  EXPECT_TRUE(fs::exists(m.root()));
}

// The reapply callback runs once, while the task is counted as work in progress. Its failure turns
// the stored state into failed but keeps the linking note, the old copy is pruned, and the work
// count is back to zero at the end.
TEST(LaunchTaskTest, StoresOneReportAndEndsItsWork) {
  Machine m;
  m.set_settings(R"({"autoLinkCli":true})");
  m.home.write(m.root() / "2.0.0/drovik", "old");
  int exits = 0;
  Activity activity([&](int) { ++exits; });
  CliInstallState state(pending_report(m.env()));
  int reapply_calls = 0;
  run_launch_task(state, activity, m.install_env, [&](const Env&) -> std::optional<ReapplyRecord> {
    ++reapply_calls;
    EXPECT_EQ(activity.snapshot().work_in_progress, 1u) << "counted as work while it runs";
    // failed set to true is what makes the stored report's state failed.
    return ReapplyRecord{{"/old/lumbo hook"}, "Drovik could not move…", true};
  });
  EXPECT_EQ(reapply_calls, 1);
  InstallReport report = state.get();
  EXPECT_EQ(report.state, ReportState::failed);
  EXPECT_EQ(report.note, "Linked into " + s(m.link_dir()) + ", already on PATH.") << "the note stays";
  ASSERT_TRUE(report.reapply.has_value());
  EXPECT_TRUE(report.reapply->failed);
  EXPECT_FALSE(fs::exists(m.root() / "2.0.0"));
  EXPECT_EQ(activity.snapshot().work_in_progress, 0u);
}

}  // namespace
}  // namespace drovik
