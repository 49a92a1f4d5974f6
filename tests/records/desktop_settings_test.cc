/*
 * Tests the loading and saving of .config/drovik/desktop.json under a temporary home, and the text
 * format written to it. Loading gives an empty object for a file that is missing, unreadable,
 * special, over the size cap, too deep or not a JSON object; otherwise it keeps every key. Saving
 * writes sorted, indented text and marks when it made the config root. It keeps links and unknown
 * keys, and copies an unusable old file aside once, with a notice on stderr. Folder and permission
 * failures come back in fixed wording. lock_records serializes load-change-save rounds.
 */
#include "records/desktop_settings.h"

#include <sys/stat.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "records/records_lock.h"
#include "records/text.h"
#include "records/text_file.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_home.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempHome;

// Every test reaches the settings file through this one path.
fs::path settings_file(const TempHome& home) { return home.path() / ".config/drovik/desktop.json"; }

TEST(DesktopSettingsTest, LoadGivesAnEmptyObjectForAnythingButAnObject) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
  };
  // Each case must load as an empty object, including text that is not valid UTF-8.
  const std::vector<Case> cases = {
      {"missing", std::nullopt},
      {"empty file", ""},
      {"array", "[1, 2]"},
      {"null", "null"},
      {"string", "\"autoUpdate\""},
      {"number", "5"},
      {"broken JSON", "{\"autoUpdate\": tru"},
      {"trailing garbage", "{} {}"},
      {"not UTF-8", "{\"name\": \"caf\xe9\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    // A case without content writes no file at all.
    if (c.content) home.write(settings_file(home), *c.content);
    Json loaded = load_desktop_settings(home.path());
    EXPECT_TRUE(loaded.is_object());
    EXPECT_TRUE(loaded.empty());
  }
}

TEST(DesktopSettingsTest, LoadOfAFolderIsAnEmptyObject) {
  TempHome home;
  // A folder at the file's path is treated like a missing file.
  fs::create_directories(settings_file(home));
  EXPECT_EQ(load_desktop_settings(home.path()), Json::object());
}

TEST(DesktopSettingsTest, LoadOfASpecialOrDeepFileIsAnEmptyObject) {
  TempHome home;
  fs::create_directories(settings_file(home).parent_path());
  // A FIFO with no writer would block a plain read, so the load must not wait on it.
  ASSERT_EQ(::mkfifo(settings_file(home).c_str(), 0600), 0);
  EXPECT_EQ(load_desktop_settings(home.path()), Json::object());

  fs::remove(settings_file(home));
  // A link to /dev/zero yields bytes without end, and the load still comes back with an empty
  // object.
  fs::create_symlink("/dev/zero", settings_file(home));
  EXPECT_EQ(load_desktop_settings(home.path()), Json::object());

  fs::remove(settings_file(home));
  // 80000 levels of nesting make the whole file rejected, so even the valid autoUpdate key is
  // lost.
  home.write(settings_file(home), R"({"autoUpdate": false, "deep": )" + std::string(80000, '[') +
                                      std::string(80000, ']') + "}");
  EXPECT_EQ(load_desktop_settings(home.path()), Json::object());
}

TEST(DesktopSettingsTest, LoadOfAFileOverTheSizeCapIsAnEmptyObject) {
  TempHome home;
  // A valid settings object padded to exactly the cap still loads; one byte more does not.
  const std::string head = R"({"autoUpdate": false, "pad": ")";
  const std::string tail = "\"}";
  // The pad length makes the whole text exactly kMaxTextFileBytes long. value with a default of
  // true reads false only if the file was loaded.
  const std::string at_cap = head + std::string(kMaxTextFileBytes - head.size() - tail.size(), 'a') + tail;
  home.write(settings_file(home), at_cap);
  EXPECT_EQ(load_desktop_settings(home.path()).value("autoUpdate", true), false);

  // One more pad byte puts the file over the cap.
  home.write(settings_file(home), head + std::string(kMaxTextFileBytes - head.size() - tail.size() + 1, 'a') + tail);
  // Compared by size: a failure would print the whole 4 MiB value.
  Json loaded = load_desktop_settings(home.path());
  EXPECT_TRUE(loaded.is_object());
  EXPECT_EQ(loaded.size(), 0u);
}

TEST(DesktopSettingsTest, LoadOfAnUnreadableFileIsAnEmptyObject) {
  if (!testing::can_switch_user()) GTEST_SKIP() << "needs root to act as an ordinary user";
  TempHome home;
  home.write(settings_file(home), R"({"autoUpdate": false})");
  testing::open_for_others(home.path());
  // Mode 0600 keeps the nobody user from reading the file, and the load still gives {}.
  ASSERT_EQ(::chmod(settings_file(home).c_str(), 0600), 0);
  auto seen = testing::run_as_user(testing::kNobodyUid, [&] { return load_desktop_settings(home.path()).dump(); });
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, "{}");
}

TEST(DesktopSettingsTest, LoadKeepsEveryKey) {
  TempHome home;
  home.write(settings_file(home),
             R"({"zeta": [1, {"b": null}], "autoUpdate": "yes", "journal": [], "émoji": "😀"})");
  Json loaded = load_desktop_settings(home.path());
  // Keys of any name, including non-ASCII, are kept with their values. JSON values are compared,
  // so key order does not matter.
  EXPECT_EQ(loaded, Json::parse(R"({"autoUpdate": "yes", "journal": [], "zeta": [1, {"b": null}], "émoji": "😀"})"));
}

TEST(DesktopSettingsTest, FileText) {
  // Keys are sorted, and each level is indented two spaces. Empty arrays and objects stay on one
  // line, and no newline follows the text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "{}"},
      {R"({"b": 1, "a": true})", "{\n  \"a\": true,\n  \"b\": 1\n}"},
      {R"({"journal": [], "created": {}})", "{\n  \"created\": {},\n  \"journal\": []\n}"},
      {R"({"created": ["/home/u/.local/bin"], "journal": [{"path": "/p", "kind": "link"}]})",
       "{\n"
       "  \"created\": [\n"
       "    \"/home/u/.local/bin\"\n"
       "  ],\n"
       "  \"journal\": [\n"
       "    {\n"
       "      \"kind\": \"link\",\n"
       "      \"path\": \"/p\"\n"
       "    }\n"
       "  ]\n"
       "}"},
      // Byte order: upper case before lower case before non-ASCII.
      {R"({"é": 1, "a": 2, "Z": 3})", "{\n  \"Z\": 3,\n  \"a\": 2,\n  \"é\": 1\n}"},
      {R"({"s": "tab\there \"quoted\""})", "{\n  \"s\": \"tab\\there \\\"quoted\\\"\"\n}"},
  };
  for (const auto& [json, want] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(desktop_settings_text(Json::parse(json)), want);
  }
}

TEST(DesktopSettingsTest, FileTextReplacesInvalidUtf8InsteadOfFailing) {
  Json settings = {{"name", "caf\xe9"}};
  // Formatting must not throw on a string with invalid bytes; the bad byte is replaced by three
  // others.
  EXPECT_EQ(desktop_settings_text(settings), "{\n  \"name\": \"caf\xEF\xBF\xBD\"\n}");
}

TEST(DesktopSettingsTest, SaveWithExistingConfigRoot) {
  TempHome home;
  fs::create_directories(home.path() / ".config");
  Json settings = load_desktop_settings(home.path());
  settings["autoUpdate"] = false;
  ASSERT_TRUE(save_desktop_settings(home.path(), settings));
  // With .config already present, no configDirCreated mark is added.
  EXPECT_EQ(read_file(settings_file(home)), "{\n  \"autoUpdate\": false\n}");
}

TEST(DesktopSettingsTest, SaveWithoutConfigRootRecordsThatItCreatedIt) {
  TempHome home;
  // With umask 027, the created folders come out 0750, which is 0777 less 027.
  mode_t old_umask = ::umask(027);
  Json settings = {{"autoUpdate", true}};
  auto saved = save_desktop_settings(home.path(), settings);
  ::umask(old_umask);
  ASSERT_TRUE(saved);
  // The mark is added because .config had to be made; it goes only into the text written.
  EXPECT_EQ(read_file(settings_file(home)), "{\n  \"autoUpdate\": true,\n  \"configDirCreated\": true\n}");
  // The caller's object is left as it was.
  EXPECT_EQ(settings, Json({{"autoUpdate", true}}));
  struct stat st {};
  ASSERT_EQ(::stat((home.path() / ".config").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(::stat((home.path() / ".config/drovik").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  // Once recorded, the mark survives later saves that write back what they loaded.
  Json again = load_desktop_settings(home.path());
  again["autoLinkCli"] = false;
  ASSERT_TRUE(save_desktop_settings(home.path(), again));
  EXPECT_EQ(load_desktop_settings(home.path()),
            Json({{"autoLinkCli", false}, {"autoUpdate", true}, {"configDirCreated", true}}));
}

TEST(DesktopSettingsTest, ConfigRootReachedThroughALinkCountsAsPresent) {
  TempHome home;
  fs::create_directories(home.path() / "dotfiles/config");
  // A link to a folder counts as an existing .config. No mark is written, and the file lands
  // inside the linked folder.
  fs::create_symlink(home.path() / "dotfiles/config", home.path() / ".config");
  ASSERT_TRUE(save_desktop_settings(home.path(), Json::object()));
  EXPECT_EQ(read_file(home.path() / "dotfiles/config/drovik/desktop.json"), "{}");
}

TEST(DesktopSettingsTest, EmptyObjectIsWrittenAsBraces) {
  TempHome home;
  fs::create_directories(home.path() / ".config");
  ASSERT_TRUE(save_desktop_settings(home.path(), Json::object()));
  // An empty object is written as {} on one line.
  EXPECT_EQ(read_file(settings_file(home)), "{}");
}

TEST(DesktopSettingsTest, UnknownKeysSurviveAChange) {
  TempHome home;
  home.write(settings_file(home), R"({"futureKey": {"nested": [1, 2]}, "autoUpdate": true})");
  Json settings = load_desktop_settings(home.path());
  settings["autoUpdate"] = false;
  ASSERT_TRUE(save_desktop_settings(home.path(), settings));
  EXPECT_EQ(load_desktop_settings(home.path()),
            Json::parse(R"({"autoUpdate": false, "futureKey": {"nested": [1, 2]}})"));
}

TEST(DesktopSettingsTest, ArrayFileIsReplacedByTheNextChange) {
  TempHome home;
  // An array loads as {}, so the save replaces it with just the new key.
  home.write(settings_file(home), "[\"old\"]");
  Json settings = load_desktop_settings(home.path());
  settings["autoUpdate"] = true;
  ASSERT_TRUE(save_desktop_settings(home.path(), settings));
  EXPECT_EQ(read_file(settings_file(home)), "{\n  \"autoUpdate\": true\n}");
}

// Files beside desktop.json whose name starts with "desktop.json.broken-".
std::vector<fs::path> kept_copies(const TempHome& home) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(settings_file(home).parent_path())) {
    if (entry.path().filename().string().starts_with("desktop.json.broken-")) out.push_back(entry.path());
  }
  return out;
}

// An unusable file may still hold the journal: its bytes are kept before the
// first save replaces it, once, and the user is told where.
TEST(DesktopSettingsTest, UnusableFileIsKeptBeforeTheFirstSave) {
  // An unfinished journal, text that is not valid UTF-8, and an array are each unusable as
  // settings.
  const std::string cases[] = {"{\"journal\": [{\"kind\": \"link\"", "{\"name\": \"caf\xe9\"}", "[\"old\"]"};
  for (const auto& content : cases) {
    SCOPED_TRACE(content);
    TempHome home;
    home.write(settings_file(home), content);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(save_desktop_settings(home.path(), Json{{"autoUpdate", true}}));
    // The second save finds a usable file, so it makes no second copy.
    ASSERT_TRUE(save_desktop_settings(home.path(), Json{{"autoUpdate", false}}));
    std::string said = ::testing::internal::GetCapturedStderr();

    auto kept = kept_copies(home);
    // There is exactly one copy, holding the old bytes unchanged and readable only by its owner.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_file(kept[0]), content);
    struct stat st {};
    ASSERT_EQ(::stat(kept[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The notice carries a drovik: prefix and names both the settings file and the copy.
    EXPECT_EQ(said, "drovik: " + display(settings_file(home)) + " could not be read as settings; its bytes are kept in " +
                        display(kept[0]) + "\n");
    EXPECT_EQ(read_file(settings_file(home)), "{\n  \"autoUpdate\": false\n}");
  }
}

TEST(DesktopSettingsTest, UsableEmptyOrMissingFileIsNotCopied) {
  TempHome home;
  ::testing::internal::CaptureStderr();
  // An empty file counts as usable, so no save here makes a copy or prints anything.
  home.write(settings_file(home), "");
  ASSERT_TRUE(save_desktop_settings(home.path(), Json{{"autoUpdate", false}}));
  ASSERT_TRUE(save_desktop_settings(home.path(), Json{{"autoUpdate", true}}));
  ASSERT_TRUE(save_desktop_settings(home.path(), Json::object()));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(kept_copies(home).empty());
}

TEST(DesktopSettingsTest, LinkedSettingsFileKeepsItsLink) {
  TempHome home;
  auto real = home.write("dotfiles/desktop.json", R"({"autoUpdate": true})");
  fs::create_directories(settings_file(home).parent_path());
  // The link points by absolute path into dotfiles. The save must write through it and leave the
  // link in place.
  fs::create_symlink(real, settings_file(home));
  Json settings = load_desktop_settings(home.path());
  EXPECT_EQ(settings, Json({{"autoUpdate", true}}));
  settings["autoUpdate"] = false;
  ASSERT_TRUE(save_desktop_settings(home.path(), settings));
  EXPECT_TRUE(fs::is_symlink(settings_file(home)));
  EXPECT_EQ(read_file(real), "{\n  \"autoUpdate\": false\n}");
}

TEST(DesktopSettingsTest, ConfigDirBlockedByAFile) {
  TempHome home;
  // A file at .config/drovik blocks the folder, and the error names that path.
  home.write(".config/drovik", "not a folder");
  auto saved = save_desktop_settings(home.path(), Json::object());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "cannot create " + display(home.path() / ".config/drovik") + ": Not a directory");
}

TEST(DesktopSettingsTest, ReadOnlyHomeFailsAndKeepsTheOldFile) {
  if (!testing::can_switch_user()) GTEST_SKIP() << "needs root to act as an ordinary user";
  TempHome home;
  auto file = home.write(settings_file(home), R"({"autoUpdate": true})");
  testing::open_for_others(home.path());
  // Every level is made read-only, so the write is refused; the error names the settings file, and
  // the old content must remain.
  for (auto dir : {home.path() / ".config/drovik", home.path() / ".config", home.path()}) {
    ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
  }
  auto seen = testing::run_as_user(testing::kNobodyUid, [&] {
    Json settings = load_desktop_settings(home.path());
    settings["autoUpdate"] = false;
    auto saved = save_desktop_settings(home.path(), settings);
    return saved ? std::string("saved") : saved.error();
  });
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, "cannot write " + display(file) + ": Permission denied");
  EXPECT_EQ(read_file(file), R"({"autoUpdate": true})");
}

TEST(DesktopSettingsTest, ReadOnlyHomeWithoutConfigRoot) {
  if (!testing::can_switch_user()) GTEST_SKIP() << "needs root to act as an ordinary user";
  TempHome home;
  testing::open_for_others(home.path());
  // With no .config and a read-only home, the first create fails. The error names .config/drovik,
  // and .config is never made.
  ASSERT_EQ(::chmod(home.path().c_str(), 0555), 0);
  auto seen = testing::run_as_user(testing::kNobodyUid, [&] {
    auto saved = save_desktop_settings(home.path(), Json::object());
    return saved ? std::string("saved") : saved.error();
  });
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, "cannot create " + display(home.path() / ".config/drovik") + ": Permission denied");
  EXPECT_FALSE(fs::exists(home.path() / ".config"));
}

// Four threads each run 25 locked read-increment-write rounds. Any overlap would lose an
// increment, leaving count under 100.
TEST(DesktopSettingsTest, ChangesUnderTheRecordsLockNeverInterleave) {
  TempHome home;
  fs::create_directories(home.path() / ".config");
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // The lock covers the whole round, from load to save, and is released when lock leaves
        // scope.
        auto lock = lock_records();
        Json settings = load_desktop_settings(home.path());
        settings["count"] = settings.value("count", 0) + 1;
        settings["thread" + std::to_string(t)] = round;
        ASSERT_TRUE(save_desktop_settings(home.path(), settings));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  Json settings = load_desktop_settings(home.path());
  EXPECT_EQ(settings.value("count", 0), kThreads * kRounds);
  // For each thread the value left must be its last round, 24.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(settings.value("thread" + std::to_string(t), -1), kRounds - 1);
}

}  // namespace
}  // namespace drovik
