/*
 * Tests the install of the bundled command-line tools against a throwaway Machine. The Machine
 * provides a temporary home, a bundle folder and a settings file. install_procedure is checked
 * over a table of link situations, for its report state, linked and skipped files and note. It is
 * also checked for the journal and created-folder records it leaves. copy_step is tested for
 * keeping a current copy, naming and removing temporary files, and recovering after a copy killed
 * midway. Separate tests cover create_tracked_folder and should_link. Further tests cover
 * install_cli's ordered reply, its stored state, profiles that cannot take the PATH block, and
 * profile ownership.
 */
#include "cli_install/install.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli_install/journal.h"
#include "cli_install/profile.h"
#include "records/desktop_settings.h"
#include "tests/cli_install/installer_fixture.h"
#include "tests/support/other_user.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::identity;
using testing::Machine;

// Shorthand turning paths into strings, to compare with report fields.
std::string s(const fs::path& path) { return path.string(); }

// The bundle copied into a folder named like the mount point of the app's image.
void mount_bundle(Machine& m) {
  // mkdtemp fills the XXXXXX in place; the folder is recorded in m.cleanup.
  std::string name = "/tmp/.mount_drovikXXXXXX";
  ASSERT_NE(::mkdtemp(name.data()), nullptr);
  m.cleanup.push_back(name);
  // Copies every tool in kToolNames, then points the install at the new folder as its bundle.
  for (auto tool : kToolNames) fs::copy_file(m.bundle / std::string(tool), fs::path(name) / std::string(tool));
  m.install_env.bundle = name;
}

// The expected values are functions of the Machine because every path lives under that machine's
// temporary home.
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
  // The note expected when linking succeeds and the link folder is already on PATH.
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
         // A foreign link that answers on PATH gets a different skip text from one that does not.
         return std::vector{"drovik already on PATH at " + s(m.link_dir() / "drovik") + "; left in place"};
       },
       linked_note},
      {"a link to another program off PATH is left alone",
       [](Machine& m) {
         m.link("drovik", "/usr/bin/env");
         // With PATH narrowed to /usr/bin:/bin the link folder is off PATH. The same foreign link
         // then yields the not-created-by-Drovik text plus a manual-PATH hint, and the note says
         // PATH was not updated.
         m.install_env.process_path = "/usr/bin:/bin";
       },
       ReportState::linked, [](Machine& m) { return std::vector{s(m.link_dir() / "lumbo")}; },
       [](Machine& m) {
         return std::vector{"drovik: " + s(m.link_dir() / "drovik") + " was not created by Drovik, left alone",
                            s(m.link_dir()) + ": not on PATH for new terminals; add it to your shell's profile manually"};
       },
       [](Machine& m) {
         return "Linked into " + s(m.link_dir()) + ", but PATH was not updated: " + s(m.link_dir()) +
                ": not on PATH for new terminals; add it to your shell's profile manually.";
       }},
      {"another lumbo first on PATH",
       [](Machine& m) {
         m.home.write(m.home.path() / "other/lumbo", "theirs");
         // Prepending the other folder makes its lumbo the one found first on PATH.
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
         // Even with its folder first on PATH, a transient bundle does not count as already on
         // PATH: both tools get linked into the link folder.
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
    // Every case starts with linking on; the opted-out case overwrites this in arrange.
    m.set_settings(R"({"autoLinkCli":true})");
    c.arrange(m);
    InstallReport report = install_procedure(m.install_env);
    // Compared as strings so a failure prints readable state names.
    EXPECT_EQ(to_string(report.state), to_string(c.state));
    EXPECT_EQ(report.files, c.files(m));
    EXPECT_EQ(report.skipped, c.skipped(m));
    EXPECT_EQ(report.note, c.note(m));
    // The profile is never touched in these cases, so the report carries no profile.
    EXPECT_FALSE(report.profile.has_value());
    if (c.state == ReportState::linked || c.state == ReportState::already) {
      // Every reported link, new or already present, must point into the versioned copy folder.
      for (const auto& file : report.files) EXPECT_EQ(fs::read_symlink(file).parent_path(), m.copy_dir());
    }
    // The copy is kept whenever the bundle can be read, also when nothing is linked.
    bool copied = c.state != ReportState::failed;
    // A failed report means the bundle could not be read, so no copy is expected then.
    EXPECT_EQ(fs::exists(m.copy_dir() / "drovik"), copied);
  }
}

// The journal lists the copy first, then one link entry per tool with its target. read_created
// lists each folder made, outermost first, ending with the link folder.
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
  // Copied tools are made executable with mode 0755 regardless of umask bits beyond that.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(testing::read_file(m.copy_dir() / "lumbo"), "#!/bin/sh\necho lumbo\n");
  for (const auto& entry : fs::directory_iterator(m.copy_dir())) {
    // No temporary copy file may survive a successful install.
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

TEST(InstallProcedureTest, LinkThatCannotBeMadeFailsAndStillRecordsCreatedFolders) {
  Machine m;
  m.set_settings(R"({"autoLinkCli":true})");
  // A regular file where the link folder belongs makes its creation fail.
  m.home.write(m.link_dir(), "a file where the folder should be");
  InstallReport report = install_procedure(m.install_env);
  EXPECT_EQ(report.state, ReportState::failed);
  EXPECT_TRUE(report.note.starts_with("cannot create " + s(m.link_dir()) + ": ")) << report.note;
  // Folders already made for the copy stay recorded even though linking failed.
  EXPECT_THAT(read_created(m.home.path()), ::testing::Contains(s(m.copy_dir())));
}

// A copy is kept only when its size matches the source and its mtime is not older than the
// source's. An older mtime or a different size forces a rewrite.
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
    // The copy's mtime is set relative to the source: +60 is newer, -60 older.
    fs::last_write_time(copy, source_time + std::chrono::seconds(c.age_seconds));
    // identity is taken before and after, so a rewrite shows even if content or size were equal.
    std::string before = identity(copy);
    std::vector<fs::path> created;
    std::vector<std::string> skipped;
    auto done = copy_step(m.install_env, created, skipped);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(*done, m.copy_dir());
    EXPECT_TRUE(skipped.empty());
    EXPECT_EQ(identity(copy) != before, c.rewritten);
    // After a rewrite the copy equals the bundle file; a kept copy keeps its own differing
    // content.
    EXPECT_EQ(testing::read_file(copy) == testing::read_file(m.bundle / "drovik"), c.rewritten);
  }
}

TEST(CopyStepTest, FailureNamesTheTemporaryFileAndLeavesNoneBehind) {
  Machine m;
  fs::create_directories(m.copy_dir());
  fs::remove(m.bundle / "lumbo");
  // A folder in place of the tool makes the copy fail partway through the tools.
  fs::create_directory(m.bundle / "lumbo");  // not a regular file
  std::vector<fs::path> created;
  std::vector<std::string> skipped;
  auto done = copy_step(m.install_env, created, skipped);
  ASSERT_FALSE(done.has_value());
  // The error names the temporary file as .<tool>.<pid>-<number>.tmp inside the version folder.
  EXPECT_THAT(done.error(), ::testing::MatchesRegex("cannot copy .*/app/lumbo to .*/2\\.1\\.5/\\.lumbo\\.[0-9]+-[0-9]+\\.tmp: .*"));
  for (const auto& entry : fs::directory_iterator(m.copy_dir())) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

// The pid of a process that has ended.
pid_t gone_pid() {
  // The child exits at once and is reaped, so the returned pid names a process that has ended.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// A temporary file matching .<tool>.<pid>-<number>.tmp is removed when its pid has ended. A file
// with a live pid, or a name not fitting that pattern, is kept.
TEST(CopyStepTest, TemporaryFilesOfAKilledCopyGoAtTheNextRun) {
  Machine m;
  const std::string dead = std::to_string(gone_pid());
  const fs::path stale_drovik = m.home.write(m.copy_dir() / (".drovik." + dead + "-1765843200123456789.tmp"), "half");
  const fs::path stale_lumbo = m.home.write(m.copy_dir() / (".lumbo." + dead + "-1.tmp"), "half");
  // Another process's copy under way, and files that only look alike.
  const fs::path running = m.home.write(m.copy_dir() / ".drovik.1-5.tmp", "under way");
  // Alike but not matching: no pid, a pid with no number after it, and a name that is not a tool.
  const fs::path user_files[] = {m.home.write(m.copy_dir() / ".drovik.notes.tmp", "mine"),
                                 m.home.write(m.copy_dir() / (".drovik." + dead + ".tmp"), "mine"),
                                 m.home.write(m.copy_dir() / (".other." + dead + "-1.tmp"), "mine")};
  std::vector<fs::path> created;
  std::vector<std::string> skipped;
  ASSERT_TRUE(copy_step(m.install_env, created, skipped).has_value());
  EXPECT_FALSE(fs::exists(stale_drovik));
  EXPECT_FALSE(fs::exists(stale_lumbo));
  EXPECT_TRUE(fs::exists(running));
  for (const fs::path& file : user_files) EXPECT_TRUE(fs::exists(file)) << file;
}

// A copy process killed in the middle of a tool: the file size limit ends it
// with SIGXFSZ at its first write past 4 KiB, as a kill would.
TEST(CopyStepTest, ACopyKilledHalfwayLeavesNothingAfterTheNextRun) {
  Machine m;
  // 256 KiB of content goes far past the 4 KiB write limit set in the child.
  const std::string big(256 * 1024, 'x');
  m.home.write(m.bundle / "drovik", "#!/bin/sh\n#" + big + "\n");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // No core file, so the expected signal leaves nothing else in the folders.
    struct rlimit no_core {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    struct rlimit small {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &small);
    std::vector<fs::path> created;
    std::vector<std::string> skipped;
    (void)copy_step(m.install_env, created, skipped);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Only death by SIGXFSZ proves the copy was cut off in the middle of a write.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "status " << status;
  auto temporaries = [&] {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(m.copy_dir())) {
      if (entry.path().filename().string().ends_with(".tmp")) out.push_back(entry.path().filename().string());
    }
    return out;
  };
  // Exactly one temporary file shows the killed copy stopped after creating it and before renaming
  // it.
  ASSERT_EQ(temporaries().size(), 1u) << "the killed copy left its temporary file";

  std::vector<fs::path> created;
  std::vector<std::string> skipped;
  // The next run removes the dead process's temporary file and completes the copy.
  ASSERT_TRUE(copy_step(m.install_env, created, skipped).has_value());
  EXPECT_TRUE(temporaries().empty());
  EXPECT_EQ(testing::read_file(m.copy_dir() / "drovik"), testing::read_file(m.bundle / "drovik"));
}

TEST(TrackedFolderTest, ReturnsTheFoldersItMadeOutermostFirst) {
  Machine m;
  // Three new levels come back outermost first; a second call for the same path makes nothing and
  // returns an empty list.
  auto made = create_tracked_folder(m.home.path() / "a/b/c");
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_THAT(*made, ElementsAre(m.home.path() / "a", m.home.path() / "a/b", m.home.path() / "a/b/c"));
  made = create_tracked_folder(m.home.path() / "a/b/c");
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(made->empty());
  m.home.write("file", "x");
  // A path below a regular file cannot be created, and the error starts with the path asked for.
  made = create_tracked_folder(m.home.path() / "file/sub");
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(made.error().starts_with("cannot create " + s(m.home.path() / "file/sub") + ": ")) << made.error();
}

// A boolean autoLinkCli setting decides. Without one, linking is on when a known agent command
// exists in one of the checked home bin folders. A non-boolean value counts as no choice.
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
      // A trailing slash asks for a folder of that name instead of a file.
      if (c.agent->ends_with("/")) fs::create_directories(m.home.path() / *c.agent);
      else m.home.write(*c.agent, "");
    }
    EXPECT_EQ(should_link(m.home.path()), c.expected);
  }
}

// Starting from autoLinkCli false, install_cli turns it on and stores true. Its reply is compared
// by dump against an OrderedJson, so key order counts as well as values.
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
  // The profile key is present even when null.
  expected["profile"] = nullptr;
  EXPECT_EQ(reply->dump(), expected.dump());
  EXPECT_EQ(load_desktop_settings(m.home.path())["autoLinkCli"], true);
  EXPECT_EQ(state.get().state, ReportState::linked);
}

TEST(InstallCliTest, SecondRunWritesNothing) {
  Machine m;
  CliInstallState state(pending_report(m.env()));
  ASSERT_TRUE(install_cli(m.install_env, state).has_value());
  // identity of each watched path is recorded after the first run so any rewrite by the second
  // shows.
  const std::vector<fs::path> watched = {m.settings(), m.copy_dir() / "drovik", m.copy_dir() / "lumbo",
                                         m.link_dir() / "drovik", m.link_dir() / "lumbo"};
  std::vector<std::string> before;
  for (const auto& path : watched) before.push_back(identity(path));
  auto reply = install_cli(m.install_env, state);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  // The second run reports already and leaves settings, copies and links untouched.
  EXPECT_EQ((*reply)["state"], "already");
  for (std::size_t i = 0; i < watched.size(); ++i) EXPECT_EQ(identity(watched[i]), before[i]) << watched[i];
}

TEST(InstallCliTest, FailedRunAnswersWithItsNoteAndIsStored) {
  Machine m;
  m.install_env.bundle.reset();
  CliInstallState state(pending_report(m.env()));
  auto reply = install_cli(m.install_env, state);
  ASSERT_FALSE(reply.has_value());
  // A failed run returns its report's note as the error, and the failed state is stored.
  EXPECT_EQ(reply.error(), "cannot locate the bundled binaries");
  EXPECT_EQ(state.get().state, ReportState::failed);
}

TEST(InstallCliTest, UnsavableSettingLeavesEverythingAlone) {
  Machine m;
  // A file where the settings folder belongs makes saving the setting fail.
  m.home.write(".config/drovik", "not a folder");
  CliInstallState state(pending_report(m.env()));
  auto reply = install_cli(m.install_env, state);
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().starts_with("cannot create ")) << reply.error();
  // The state stays pending and no copy folder exists: this failure comes before the copy step.
  EXPECT_EQ(state.get().state, ReportState::pending);
  EXPECT_FALSE(fs::exists(m.copy_dir()));
}

}  // namespace
}  // namespace drovik

namespace drovik {
namespace {

// When the profile cannot take the block, the links stay, the reply says that
// PATH was not updated and why, and nothing is written through the profile.
TEST(InstallCliTest, ProfileThatCannotTakeTheBlock) {
  // why builds the expected skip text from the profile's path; the same text must appear in the
  // reply's note.
  struct Case {
    const char* name;
    std::function<void(testing::Machine&)> arrange;
    std::function<std::string(const fs::path& bashrc)> why;
  };
  const std::vector<Case> cases = {
      {"a folder", [](testing::Machine& m) { fs::create_directories(m.home.path() / ".bashrc"); },
       [](const fs::path& bashrc) { return "cannot read " + bashrc.string() + ": Is a directory"; }},
      {"a link into a dotfiles clone that is not there yet",
       [](testing::Machine& m) {
         // The symlink's target folder does not exist, so the profile cannot be followed.
         fs::create_symlink(m.home.path() / "dotfiles/shell/bashrc", m.home.path() / ".bashrc");
       },
       [](const fs::path& bashrc) {
         return bashrc.string() + " links to " + (bashrc.parent_path() / "dotfiles/shell/bashrc").string() +
                ", which does not exist; left alone";
       }},
      {"read-only (0444)",
       [](testing::Machine& m) {
         auto file = m.home.write(".bashrc", "alias ll='ls -l'\n");
         fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
       },
       [](const fs::path& bashrc) { return bashrc.string() + " is read-only, left alone"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Machine m;
    m.install_env.env.shell = "/bin/bash";
    // PATH without the link folder, so the profile step is needed for new terminals.
    m.install_env.process_path = "/usr/bin:/bin";
    c.arrange(m);
    const fs::path bashrc = m.home.path() / ".bashrc";
    // Compared after the run to prove the profile was not rewritten.
    const std::string before = identity(bashrc);
    CliInstallState state(pending_report(m.env()));
    auto reply = install_cli(m.install_env, state);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    const std::string why = c.why(bashrc);
    EXPECT_EQ((*reply)["state"], "linked");
    EXPECT_EQ((*reply)["on_path"], false);
    EXPECT_EQ((*reply)["skipped"], OrderedJson::array({why}));
    EXPECT_EQ((*reply)["note"], "Linked into " + m.link_dir().string() + ", but PATH was not updated: " + why + ".");
    EXPECT_EQ((*reply)["profile"], nullptr);
    EXPECT_EQ(identity(bashrc), before);
    // A dangling profile link must not lead to creating its target folders, nor to recording them
    // or the profile.
    EXPECT_FALSE(fs::exists(m.home.path() / "dotfiles"));
    EXPECT_THAT(read_created(m.home.path()), ::testing::Not(::testing::Contains(::testing::HasSubstr("dotfiles"))));
    EXPECT_THAT(read_created(m.home.path()), ::testing::Not(::testing::Contains(bashrc.string())));
  }
}

// Run as root, the rewritten profile keeps its owner, group and mode.
TEST(InstallCliTest, ProfileKeepsItsOwner) {
  // Skipped unless run as root, which alone can hand the file to another uid.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  testing::Machine m;
  m.install_env.env.shell = "/bin/bash";
  m.install_env.process_path = "/usr/bin:/bin";
  const fs::path target = m.home.write("dotfiles/bashrc", "alias ll='ls -l'\n");
  fs::create_symlink(target, m.home.path() / ".bashrc");
  // The target gets mode 0600 and the nobody owner; both must survive the rewrite.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(::chown(target.c_str(), testing::kNobodyUid, testing::kNobodyUid), 0);
  CliInstallState state(pending_report(m.env()));
  auto reply = install_cli(m.install_env, state);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ((*reply)["on_path"], true);
  EXPECT_THAT(testing::read_file(target), ::testing::HasSubstr("# >>> drovik >>>"));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, testing::kNobodyUid);
  EXPECT_EQ(st.st_gid, testing::kNobodyUid);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // .bashrc stays a symlink: the block was written into its target, not over the link.
  EXPECT_TRUE(fs::is_symlink(m.home.path() / ".bashrc"));
}

// An ordinary user does not rewrite a profile of another user, although the
// folder would let the rename through.
TEST(ProfileStepTest, ProfileOfAnotherUserIsLeftAlone) {
  if (!testing::can_switch_user()) GTEST_SKIP() << "needs root to act as an ordinary user";
  testing::Machine m;
  const fs::path h = m.home.path();
  const fs::path bashrc = m.home.write(".bashrc", "alias ll='ls -l'\n");
  // The home folder is opened to every user, so a rename inside it would be allowed.
  fs::permissions(h, fs::perms::all);
  fs::permissions(bashrc, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
  Env env = m.env();
  env.shell = "/bin/bash";
  auto seen = testing::run_as_user(testing::kNobodyUid, [&] {
    ProfileStepHooks hooks{
        [](std::string_view, const fs::path&) -> Status { return {}; },
        [](const fs::path&, std::vector<fs::path>&) -> Status { return {}; },
    };
    std::vector<fs::path> created;
    // Runs the profile step as the nobody user, with hooks that always succeed.
    auto done = profile_step(env, h / ".local/bin", std::nullopt, created, hooks);
    return done ? std::string("written") : done.error();
  });
  ASSERT_TRUE(seen.has_value());
  // The step refuses with an ownership message instead of writing.
  EXPECT_EQ(*seen, bashrc.string() + " belongs to another user, left alone");
  EXPECT_EQ(testing::read_file(bashrc), "alias ll='ls -l'\n");
  struct stat st {};
  ASSERT_EQ(::stat(bashrc.c_str(), &st), 0);
  // The profile is still owned by root and keeps its old content.
  EXPECT_EQ(st.st_uid, 0u);
}

}  // namespace
}  // namespace drovik
