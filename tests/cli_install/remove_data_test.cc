/*
 * Tests for remove_local_data and lumbo_home_refusal, each run on a fixture Machine with a
 * temporary home. A test plants files in the config, data, copy and link folders, may run
 * install_cli and uninstall_cli first, may point LUMBO_HOME elsewhere, and then checks the reply's
 * "removed", "left" and "pending_revoke" fields against what is really on disk. CliInstallState is
 * seeded from pending_report and holds the report that removal changes. After set_env, read_env
 * has to be called again so the new LUMBO_HOME reaches the Env passed in. The sentinel tests plant
 * the user's own files and check that every one of them survives.
 */
#include "cli_install/remove_data.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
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

// Short form used to build the expected JSON arrays, which hold plain path strings.
std::string s(const fs::path& path) { return path.string(); }

// Puts a host.json at <lumbo>/agents/<name>/host.json. Removal reads enrollment state from records
// laid out this way.
void write_host(Machine& m, const fs::path& lumbo, const std::string& name, const std::string& json) {
  m.home.write(lumbo / "agents" / name / "host.json", json);
}

// Record "a" has a revoked_at and "b" does not, so "b" counts as a live enrollment. The refusal
// comes before anything is touched: the copy, the link and the linked state all remain.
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

// With ~/.config deleted first, the install creates it. So the expected "removed" list ends with
// ~/.config, after the folders inside it.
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
  // The order is checked exactly through dump(1): files in a folder come before the folder, and
  // the copy comes before the link.
  expected["removed"] = {s(m.root() / "1.0.0/drovik"),    s(m.copy_dir() / "drovik"), s(m.copy_dir() / "lumbo"),
                         s(m.copy_dir()),                 s(m.link_dir() / "drovik"), s(m.link_dir() / "lumbo"),
                         s(m.link_dir()),                 s(lumbo),                   s(config_dir(m.env())),
                         s(m.home.path() / ".config")};
  expected["left"] = OrderedJson::array();
  // Built from the revoked record's agent_key and host_enrollment_id. The other fields of the
  // record (revoked_at, enrolled_at) are not carried over.
  expected["pending_revoke"] = {{"agent_key", "ak_1"}, {"host_enrollment_id", "he_1"}};
  EXPECT_EQ(reply->dump(1), expected.dump(1));
  EXPECT_EQ(testing::read_file(m.root() / "1.0.0" / "README"), "kept");
  EXPECT_FALSE(fs::exists(m.home.path() / ".config"));
  InstallReport report = state.get();
  EXPECT_EQ(report.state, ReportState::opted_out);
  EXPECT_EQ(report.note, "Removed. Drovik links the command line tools again the next time it opens.");

  // A second run finds nothing left and still succeeds, with both lists empty.
  auto again = remove_local_data(m.env(), state);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)["removed"].dump(), "[]");
  EXPECT_EQ((*again)["left"].dump(), "[]");
}

// Covers how pending_revoke is chosen: null when no record is revoked, the earliest revoked record
// by enrolled_at that has an id, and a record that cannot be parsed is skipped.
TEST(RemoveLocalDataTest, PendingRevoke) {
  struct Case {
    const char* name;
    std::vector<std::string> records;  // enrolled_at orders them
    std::string expected;
  };
  // In the second case the chosen record has no agent_key, and the expected reply fills agent_key
  // with the host_enrollment_id ("he_2").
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
      // The records go under the default Lumbo folder as agents/r0, agents/r1, and so on.
      write_host(m, config_dir(m.env()) / "lumbo", "r" + std::to_string(i), c.records[i]);
    }
    CliInstallState state(pending_report(m.env()));
    auto reply = remove_local_data(m.env(), state);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ((*reply)["pending_revoke"].dump(), c.expected);
  }
}

// The default folder's lumbo is not named on its own in "removed". It goes along with config_dir,
// which is listed after the LUMBO_HOME folder.
TEST(RemoveLocalDataTest, LumboHomeFromTheEnvironmentIsTheOneRemoved) {
  Machine m;
  const fs::path elsewhere = m.home.path() / "srv/lumbo";
  m.home.write(elsewhere / "lumbod.log", "log");
  m.home.write(config_dir(m.env()) / "lumbo/lumbod.log", "log");
  m.home.set_env("LUMBO_HOME", s(elsewhere));
  // Read again so that the LUMBO_HOME just set takes effect; m.env() was built before it.
  Env env = read_env();
  CliInstallState state(pending_report(env));
  auto reply = remove_local_data(env, state);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ((*reply)["removed"].dump(), OrderedJson({s(elsewhere), s(config_dir(env))}).dump());
  EXPECT_FALSE(fs::exists(elsewhere));
}

// Each case leaves files the user owns; whatever the installer does, they survive.
TEST(NeverDeletesWhatItDidNotCreateTest, Sentinels) {
  // arrange plants files for the case and returns them, and the loop adds more to that list.
  // lumbo_home, when set, names a LUMBO_HOME that removal has to refuse.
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
         // Putting ~/opt/bin ahead of the existing process PATH makes the foreign drovik shadow
         // the link the install would make.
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
  // Each case runs the same way: arrange, install, gain a file, uninstall, then remove with a
  // LUMBO_HOME that may be dangerous.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    std::vector<fs::path> sentinels = c.arrange(m);
    sentinels.push_back(m.home.write("sentinel", "home"));
    sentinels.push_back(m.home.write(".config/other-app/settings", "other"));
    sentinels.push_back(m.home.write(".local/share/other-app/data", "other"));
    CliInstallState state(pending_report(m.env()));
    ASSERT_TRUE(install_cli(m.install_env, state).has_value());
    // Written after the install, so the link folder the install created now holds a file the user
    // owns, and uninstall must leave the folder.
    sentinels.push_back(m.home.write(m.link_dir() / "notes.txt", "gained"));
    auto uninstalled = uninstall_cli(m.env(), state);
    EXPECT_TRUE(uninstalled.has_value()) << uninstalled.error();

    std::string lumbo = c.lumbo_home.value_or("");
    // substr(5) drops the five characters of "$HOME". For example, "$HOME/.config" becomes
    // "<home>/.config", and "$HOME" alone becomes the home path.
    if (lumbo.starts_with("$HOME")) lumbo = s(m.home.path()) + lumbo.substr(5);
    // Cases without lumbo_home leave the variable unset. The "" case sets it to an empty string.
    if (c.lumbo_home) m.home.set_env("LUMBO_HOME", lumbo);
    Env env = read_env();
    if (c.lumbo_home) {
      // Checked first: the removal below must never get to run on such a path.
      ASSERT_TRUE(lumbo_home_refusal(env).has_value());
    }
    // Removal still succeeds as a whole; the refused folder shows up only as an entry in "left".
    auto removed = remove_local_data(env, state);
    ASSERT_TRUE(removed.has_value()) << removed.error();
    if (c.lumbo_home) {
      const auto& left = (*removed)["left"];
      ASSERT_FALSE(left.empty());
      // The refusal is the last entry in "left". It is checked by its "cannot remove <path>: "
      // prefix, because the reason differs from case to case.
      EXPECT_TRUE(left.back().get<std::string>().starts_with("cannot remove " + lumbo + ": ")) << left.back();
    }
    for (const fs::path& sentinel : sentinels) {
      EXPECT_TRUE(fs::exists(sentinel)) << sentinel;
    }
  }
}

// A nested folder, the default path and a dotted folder in the home are all allowed, and so is an
// unset variable.
TEST(LumboHomeRefusalTest, OrdinaryFoldersMayGo) {
  Machine m;
  for (std::string folder : {s(m.home.path() / "srv/lumbo"), s(m.home.path() / ".config/drovik/lumbo"),
                             s(m.home.path() / ".lumbo")}) {
    SCOPED_TRACE(folder);
    m.home.set_env("LUMBO_HOME", folder);
    EXPECT_EQ(lumbo_home_refusal(read_env()), std::nullopt);
  }
  // nullopt unsets the variable, as opposed to setting it to an empty string.
  m.home.set_env("LUMBO_HOME", std::nullopt);
  EXPECT_EQ(lumbo_home_refusal(read_env()), std::nullopt);
}

}  // namespace
}  // namespace drovik

namespace drovik {
namespace {

namespace fs = std::filesystem;
using testing::Machine;

// Nothing named in "removed" may still be there.
void expect_really_gone(const OrderedJson& reply) {
  // lstat is used so that a leftover symlink, even a dangling one, counts as still there.
  for (const auto& item : reply["removed"]) {
    struct stat st {};
    EXPECT_NE(::lstat(item.get<std::string>().c_str(), &st), 0) << item << " is reported removed but is there";
  }
}

// Turns a JSON array of strings into a vector so gmock matchers and == can compare it.
std::vector<std::string> strings(const OrderedJson& array) { return array.get<std::vector<std::string>>(); }

// The collector's three entries. The host record is revoked, so no live enrollment stops the
// removal.
void plant_collector_files(Machine& m, const fs::path& folder) {
  m.home.write(folder / "agents/a/host.json", R"({"host_enrollment_id":"he_1","revoked_at":"x"})");
  m.home.write(folder / "lumbod.log", "log\n");
  m.home.write(folder / "lumbod.pid", "4242\n");
}

// A Lumbo home that is also a folder of the user's: only the collector's entries
// go, the folder stays with the rest, and "left" names each thing that stays.
TEST(RemoveLocalDataTest, LumboHomeKeepsWhatIsNotTheCollectors) {
  // real differs from lumbo_home when LUMBO_HOME goes through a link or has trailing slashes.
  // folder_goes says whether the folder itself is deleted once the collector's entries are gone.
  struct Case {
    const char* name;
    std::string lumbo_home;                 // relative to HOME; a trailing "/" is kept
    std::string real;                       // the folder that holds the entries, relative to HOME
    std::vector<std::string> user_files;    // relative to `real`
    std::function<void(Machine&)> arrange;  // after the files are planted
    bool folder_goes;
    std::vector<std::string> left;  // relative to HOME
  };
  // For a user folder inside (agents-notes), "left" names the folder, not the file in it. A folder
  // holding only the collector's entries is removed, even when its path has trailing slashes.
  const std::vector<Case> cases = {
      {"~/Documents", "Documents", "Documents", {"thesis.txt"}, [](Machine&) {}, false,
       {"Documents/thesis.txt: not made by Drovik, left alone"}},
      {"~/.ssh", ".ssh", ".ssh", {"id_ed25519", "known_hosts"}, [](Machine&) {}, false,
       {".ssh/id_ed25519: not made by Drovik, left alone", ".ssh/known_hosts: not made by Drovik, left alone"}},
      {"a user folder inside", "projects/lumbo", "projects/lumbo", {"agents-notes/todo.md"}, [](Machine&) {}, false,
       {"projects/lumbo/agents-notes: not made by Drovik, left alone"}},
      {"a link with a trailing slash", "lumbo-link/", "Documents", {"thesis.txt"},
       [](Machine& m) { fs::create_directory_symlink(m.home.path() / "Documents", m.home.path() / "lumbo-link"); },
       false, {"Documents/thesis.txt: not made by Drovik, left alone"}},
      {"the collector's own folder with trailing slashes", "srv/lumbo//", "srv/lumbo", {}, [](Machine&) {}, true, {}},
      {"the default folder named by LUMBO_HOME", ".config/drovik/lumbo/", ".config/drovik/lumbo", {"mine.txt"},
       [](Machine&) {}, false, {".config/drovik/lumbo/mine.txt: not made by Drovik, left alone"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    const fs::path h = m.home.path();
    // Files are planted in the real folder, and LUMBO_HOME may reach it through a link or a
    // trailing slash.
    const fs::path real = h / c.real;
    plant_collector_files(m, real);
    for (const std::string& file : c.user_files) m.home.write(real / file, "the user's");
    c.arrange(m);
    m.home.set_env("LUMBO_HOME", (h / c.lumbo_home).string());
    Env env = read_env();
    CliInstallState state(pending_report(env));
    auto reply = remove_local_data(env, state);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    expect_really_gone(*reply);
    for (const std::string& file : c.user_files) EXPECT_EQ(testing::read_file(real / file), "the user's") << file;
    // In every case the collector's own entries are gone, whatever else is kept.
    for (const char* entry : {"agents", "lumbod.log", "lumbod.pid"}) EXPECT_FALSE(fs::exists(real / entry)) << entry;
    EXPECT_EQ(fs::exists(real), !c.folder_goes);
    std::vector<std::string> left;
    // The expected "left" entries are relative to HOME and become absolute with a "/" between, to
    // match the reply.
    for (const std::string& item : c.left) left.push_back(h.string() + "/" + item);
    EXPECT_EQ(strings((*reply)["left"]), left);
    // Only the link case has a lumbo-link. The link is removed while its target folder stays.
    if (fs::path link = h / "lumbo-link"; c.lumbo_home.starts_with("lumbo-link")) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << "the link itself goes";
      EXPECT_THAT(strings((*reply)["removed"]), ::testing::Contains(link.string()));
    }
  }
}

// A LUMBO_HOME that names a regular file is reported in "left" and never deleted.
TEST(RemoveLocalDataTest, LumboHomeThatIsAFileStays) {
  Machine m;
  const fs::path file = m.home.write("notes.txt", "mine");
  m.home.set_env("LUMBO_HOME", file.string());
  Env env = read_env();
  CliInstallState state(pending_report(env));
  auto reply = remove_local_data(env, state);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(strings((*reply)["left"]), std::vector{file.string() + ": not a folder, left alone"});
  EXPECT_EQ(testing::read_file(file), "mine");
}

// ~/.config/drovik kept in a dotfiles folder: the product's files go from there,
// the link goes, and what else the folder holds stays and is named.
TEST(RemoveLocalDataTest, LinkedConfigDirLosesTheProductsFilesAtItsTarget) {
  // Expected order in "removed": the Lumbo folder under the link path, config.json, desktop.json,
  // and finally the link. README.md is the only thing left.
  Machine m;
  const fs::path h = m.home.path();
  const fs::path dotfiles = h / "dotfiles/drovik";
  m.home.write(dotfiles / "config.json", R"({"token":"secret"})");
  m.home.write(dotfiles / "desktop.json", "{}");
  m.home.write(dotfiles / "README.md", "my dotfiles");
  plant_collector_files(m, dotfiles / "lumbo");
  fs::create_directories(h / ".config");
  // The link target is relative, so it resolves from ~/.config to ~/dotfiles/drovik.
  fs::create_directory_symlink("../dotfiles/drovik", h / ".config/drovik");

  CliInstallState state(pending_report(m.env()));
  auto reply = remove_local_data(m.env(), state);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  expect_really_gone(*reply);
  EXPECT_FALSE(fs::exists(dotfiles / "config.json")) << "the sign-in token goes";
  EXPECT_FALSE(fs::exists(dotfiles / "desktop.json"));
  EXPECT_FALSE(fs::exists(dotfiles / "lumbo"));
  EXPECT_EQ(testing::read_file(dotfiles / "README.md"), "my dotfiles");
  EXPECT_FALSE(fs::exists(fs::symlink_status(h / ".config/drovik")));
  EXPECT_EQ(strings((*reply)["removed"]),
            (std::vector<std::string>{(h / ".config/drovik/lumbo").string(), (dotfiles / "config.json").string(),
                                      (dotfiles / "desktop.json").string(), (h / ".config/drovik").string()}));
  EXPECT_EQ(strings((*reply)["left"]),
            std::vector{(dotfiles / "README.md").string() + ": not made by Drovik, left alone"});
}

// ~/.config/drovik linked to the home itself: the user's ~/lumbo is not the
// default Lumbo home, and nothing in the home is deleted.
TEST(RemoveLocalDataTest, ConfigDirLinkedToTheHomeDeletesNothingThere) {
  // With ~/.config/drovik pointing at the home, both the config folder and its lumbo are refused,
  // each for its own reason given in "left", and "removed" stays empty.
  Machine m;
  const fs::path h = m.home.path();
  const std::vector<fs::path> users = {m.home.write("lumbo/notes.txt", "mine"),
                                       m.home.write("lumbo/lumbod.log", "my own log"),
                                       m.home.write("lumbo/agents/plan.md", "mine"),
                                       m.home.write("config.json", "{}")};
  fs::create_directories(h / ".config");
  fs::create_directory_symlink(h, h / ".config/drovik");

  CliInstallState state(pending_report(m.env()));
  auto reply = remove_local_data(m.env(), state);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  for (const fs::path& file : users) EXPECT_TRUE(fs::exists(file)) << file;
  EXPECT_EQ(strings((*reply)["removed"]), std::vector<std::string>{});
  EXPECT_EQ(strings((*reply)["left"]),
            (std::vector<std::string>{
                "cannot remove " + (h / ".config/drovik/lumbo").string() + ": it lies in " +
                    (h / ".config/drovik").string() + ", which Drovik does not clean, so Drovik does not delete it",
                "cannot remove " + (h / ".config/drovik").string() +
                    ": it is your home folder or holds it, so Drovik does not delete it"}));
}

TEST(RemoveLocalDataTest, TemporaryFilesOfAKilledCopyAreRemoved) {
  Machine m;
  // The child exits at once and is reaped, so its pid belongs to a process that has ended. That
  // marks the temporary file as left behind by a copy that was killed.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  // Once the temporary file is removed, the 2.1.4 folder is empty, so it is removed too and listed
  // after the file.
  const fs::path temp = m.home.write(m.root() / "2.1.4" / (".drovik." + std::to_string(pid) + "-17.tmp"), "half");
  CliInstallState state(pending_report(m.env()));
  auto reply = remove_local_data(m.env(), state);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(strings((*reply)["removed"]), (std::vector<std::string>{temp.string(), (m.root() / "2.1.4").string()}));
  EXPECT_FALSE(fs::exists(m.root() / "2.1.4"));
}

// Saved diagnostics reports describe the machine: removal takes them by their
// name, and leaves whatever else the data folder holds.
TEST(RemoveLocalDataTest, SavedDiagnosticsReportsGoByName) {
  // The first two names are reports and are taken. A name with other words, another extension, or
  // a folder even with a .txt name stays.
  Machine m;
  const fs::path folder = m.env().data_dir / "drovik";
  const fs::path first = m.home.write(folder / "diagnostics-20261215-120000.txt", "report");
  const fs::path second = m.home.write(folder / "diagnostics-20261215-120000-2.txt", "report");
  const fs::path notes = m.home.write(folder / "diagnostics-notes.txt", "mine");
  const fs::path other = m.home.write(folder / "diagnostics-1.md", "mine");
  fs::create_directories(folder / "diagnostics-2.txt");
  CliInstallState state(pending_report(m.env()));
  auto reply = remove_local_data(m.env(), state);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  const std::vector<std::string> removed = strings((*reply)["removed"]);
  // IsSupersetOf is used because "removed" may also list other things in the data folder.
  EXPECT_THAT(removed, ::testing::IsSupersetOf({first.string(), second.string()}));
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(second));
  EXPECT_TRUE(fs::exists(notes));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::is_directory(folder / "diagnostics-2.txt"));
}

}  // namespace
}  // namespace drovik
