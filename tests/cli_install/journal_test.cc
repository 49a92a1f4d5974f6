/*
 * Checks how the install journal reads and rewrites desktop.json under a temporary home. Each
 * table case seeds the file's text, or no file, runs one journal operation and then compares the
 * saved object with the expected one. When no object is expected, it confirms that the file was
 * not written at all, both by inode and by its exact bytes. Cases cover adding and replacing
 * entries, listing created folders, trimming, settling and pruning, and handing back a failed save
 * unchanged.
 */
#include "cli_install/journal.h"

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/desktop_settings.h"
#include "records/json.h"
#include "tests/support/temp_home.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;

// The same path the installer fixture uses for the desktop settings.
fs::path settings_file(const TempHome& home) { return home.path() / ".config/drovik/desktop.json"; }

// The file's identity: a replace by rename gives it a new inode.
std::optional<ino_t> inode_of(const fs::path& path) {
  struct stat st {};
  // An absent file gives nullopt, so a case that starts without the file passes the no-write check
  // only if the file is still absent afterwards.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_ino;
}

// One row of a journal table; name goes into SCOPED_TRACE so a failure shows which row broke.
struct Case {
  const char* name;
  std::optional<std::string> before;  // desktop.json before; none: no file
  std::function<Status(const TempHome&)> operation;
  std::optional<std::string> after;  // expected object; none: the file must not be written
};

// Each case gets its own fresh home. Only .config is made beforehand, so in a case with no
// starting file the operation must create .config/drovik itself.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    fs::create_directories(home.path() / ".config");
    if (c.before) home.write(settings_file(home), *c.before);
    // Saves by rename give the file a new inode, so an equal inode afterwards shows that no save
    // happened.
    auto inode = inode_of(settings_file(home));
    auto done = c.operation(home);
    // ASSERT returns from run_cases, so a failed operation also stops every later case in the
    // table.
    ASSERT_TRUE(done.has_value()) << done.error();
    if (c.after) {
      // Compares the loaded object with the parsed expectation rather than raw text.
      EXPECT_EQ(load_desktop_settings(home.path()), Json::parse(*c.after));
    } else {
      // An unchanged inode alone could miss an in-place write, so the bytes are compared as well
      // when a file existed.
      EXPECT_EQ(inode_of(settings_file(home)), inode) << "the file was written";
      if (c.before) {
        EXPECT_EQ(testing::read_file(settings_file(home)), *c.before);
      }
    }
  }
}

// Journal entries as they are stored: a kind, the path and, for links, the target.
const std::string kLinkA = R"({"kind":"link","path":"/h/.local/bin/drovik","target":"/d/2.1.5/drovik"})";
const std::string kLinkB = R"({"kind":"link","path":"/h/.local/bin/lumbo","target":"/d/2.1.5/lumbo"})";

// An identical entry is not rewritten, while a changed target drops the old entry and appends the
// new one. Non-object elements and unrelated keys are kept, and a journal that is not an array is
// replaced.
TEST(InstallJournalTest, RecordEntry) {
  auto record_link = [](const TempHome& home) {
    return record_entry(home.path(), kKindLink, "/h/.local/bin/drovik", fs::path("/d/2.1.5/drovik"));
  };
  run_cases({
      {"first entry on a machine without the file", std::nullopt, record_link, "{\"journal\":[" + kLinkA + "]}"},
      {"the same entry again writes nothing", "{\"journal\":[" + kLinkA + "]}", record_link, std::nullopt},
      {"a changed target replaces the entry and moves it to the end",
       R"({"journal":[{"kind":"link","path":"/h/.local/bin/drovik","target":"/old/drovik"},)" + kLinkB + "]}",
       record_link, "{\"journal\":[" + kLinkB + "," + kLinkA + "]}"},
      {"a malformed element stays", R"({"journal":[5]})", record_link, "{\"journal\":[5," + kLinkA + "]}"},
      {"a journal that is an object becomes an array", R"({"journal":{"a":1}})", record_link,
       "{\"journal\":[" + kLinkA + "]}"},
      {"other keys survive", R"({"autoUpdate":false,"zzz":[1]})", record_link,
       "{\"autoUpdate\":false,\"journal\":[" + kLinkA + "],\"zzz\":[1]}"},
      {"a copy has no target", "{}",
       [](const TempHome& home) { return record_entry(home.path(), kKindCopy, "/d/2.1.5"); },
       R"({"journal":[{"kind":"copy","path":"/d/2.1.5"}]})"},
  });
}

// Unlike record_entry, record_created saves even when every path is already listed, adding no
// duplicates. Only an empty list skips the save, and non-string elements are dropped.
TEST(InstallJournalTest, RecordCreated) {
  auto record_two = [](const TempHome& home) {
    return record_created(home.path(), {fs::path("/h/.local"), fs::path("/h/.local/bin")});
  };
  run_cases({
      {"new paths are appended", R"({"created":["/h/a"]})", record_two, R"({"created":["/h/a","/h/.local","/h/.local/bin"]})"},
      {"paths already listed still save the file", R"({"created":["/h/.local/bin","/h/.local"]})", record_two,
       R"({"created":["/h/.local/bin","/h/.local"]})"},
      {"an empty list touches nothing", R"({"created":["/h/a"]})",
       [](const TempHome& home) { return record_created(home.path(), {}); }, std::nullopt},
      {"only strings are kept", R"({"created":[3,"/h/a",null]})", record_two,
       R"({"created":["/h/a","/h/.local","/h/.local/bin"]})"},
  });
  // Checked outside run_cases because a case with an expected object does not look at the inode. A
  // new inode here proves the save happened although nothing was added.
  TempHome home;
  home.write(settings_file(home), R"({"created":["/h/.local/bin"]})");
  auto inode = inode_of(settings_file(home));
  ASSERT_TRUE(record_two(home).has_value());
  EXPECT_NE(inode_of(settings_file(home)), inode);
}

// Only copy entries survive. When nothing would be removed, or the journal is missing or not an
// array, the file is left unwritten.
TEST(InstallJournalTest, TrimToCopies) {
  auto trim = [](const TempHome& home) { return trim_journal_to_copies(home.path()); };
  const std::string copy = R"({"kind":"copy","path":"/d/2.1.5"})";
  run_cases({
      {"links and profiles go", "{\"journal\":[" + kLinkA + "," + copy + R"(,{"kind":"profile","path":"/h/.bashrc"}]})",
       trim, "{\"journal\":[" + copy + "]}"},
      {"only copies writes nothing", "{\"journal\":[" + copy + "]}", trim, std::nullopt},
      {"an empty journal writes nothing", R"({"journal":[]})", trim, std::nullopt},
      {"no journal writes nothing", R"({"autoUpdate":true})", trim, std::nullopt},
      {"a journal that is not an array writes nothing", R"({"journal":"x"})", trim, std::nullopt},
  });
}

// settle_created keeps only the tools root and its ancestors, longest path first, and drops the
// removed folders and everything else. With nothing left, the key is deleted.
TEST(InstallJournalTest, SettleCreated) {
  // Captures removed by value so each returned operation owns its list after the table is built.
  auto settle = [](std::vector<std::string> removed) {
    return [removed](const TempHome& home) {
      return settle_created(home.path(), removed, "/h/.local/share/drovik/bin");
    };
  };
  run_cases({
      {"nothing left and no key writes nothing", R"({"autoUpdate":true})", settle({}), std::nullopt},
      {"nothing left removes the key", R"({"created":["/h/.local/bin"]})", settle({"/h/.local/bin"}), "{}"},
      {"a non-empty link dir is forgotten", R"({"created":["/h/.local/bin"]})", settle({}), "{}"},
      {"the tools root and its ancestors stay, longest first",
       R"({"created":["/h/.local/share/drovik","/h/.local/share/drovik/bin","/h/.local/share/drovik/bin/2.1.5","/h/.local/bin"]})",
       settle({"/h/.local/bin"}), R"({"created":["/h/.local/share/drovik/bin","/h/.local/share/drovik"]})"},
      {"a sibling whose name merely begins the same way is forgotten",
       R"({"created":["/h/.local/share/dro"]})", settle({}), "{}"},
  });
}

// Copy entries whose folder no longer exists are dropped, together with malformed elements such as
// a bare number or a link without path and target. Other kinds stay even if their paths are
// missing.
TEST(InstallJournalTest, PruneCopies) {
  auto prune = [](const TempHome& home) { return prune_copies(home.path()); };
  // Lives outside run_cases, so its folder exists for every case and gives a copy entry that must
  // be kept.
  TempHome probe;  // a folder that exists for every case
  const std::string live_copy = R"({"kind":"copy","path":")" + probe.path().string() + R"("})";
  const std::string gone_copy = R"({"kind":"copy","path":"/nonexistent/drovik/bin/1.0.0"})";
  const std::string profile = R"({"kind":"profile","path":"/nonexistent/.bashrc"})";
  run_cases({
      {"a copy whose folder is gone is dropped; other kinds stay",
       "{\"journal\":[" + gone_copy + "," + kLinkA + "," + profile + "," + live_copy + "]}", prune,
       "{\"journal\":[" + kLinkA + "," + profile + "," + live_copy + "]}"},
      {"malformed elements are dropped", "{\"journal\":[5," + live_copy + R"(,{"kind":"link"}]})", prune,
       "{\"journal\":[" + live_copy + "]}"},
      {"nothing to drop writes nothing", "{\"journal\":[" + live_copy + "," + kLinkA + "]}", prune, std::nullopt},
      {"no journal writes nothing", "{}", prune, std::nullopt},
  });
}

TEST(InstallJournalTest, FailedSaveIsPassedOnUnchanged) {
  TempHome home;
  // The config dir is a file: the save cannot create it.
  home.write(".config/drovik", "x");
  // With .config/drovik being a plain file, the save's error reaches the caller as it is, naming
  // the folder it could not create.
  auto done = record_entry(home.path(), kKindCopy, "/d/2.1.5");
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().starts_with("cannot create " + (home.path() / ".config/drovik").string() + ": "))
      << done.error();
}

}  // namespace
}  // namespace drovik
