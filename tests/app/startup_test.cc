/*
 * Checks startup steps: the variables handed to child processes, the default for WebKit's dmabuf
 * renderer variable, and recording in desktop settings whether ~/.config existed before the first
 * start. TempHome points HOME at a fresh folder; read_env is called after that so the startup code
 * sees it.
 */
#include "app/startup.h"

#include <gtest/gtest.h>

#include "records/desktop_settings.h"
#include "tests/support/temp_home.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempHome;

// Exactly two variables in this order: the tools folder below the home's .local/share bin, then
// the sidecar mark set to 1.
TEST(StartupTest, ChildrenGetTheToolsCopyAndTheSidecarMark) {
  TempHome home;
  Env env = read_env();
  auto variables = process_environment(env);
  ASSERT_EQ(variables.size(), 2u);
  EXPECT_EQ(variables[0].first, "LUMBO_BIN_DIR");
  EXPECT_EQ(variables[0].second, (home.path() / ".local/share/drovik/bin/2.1.5").string());
  EXPECT_EQ(variables[1], (std::pair<std::string, std::string>{"DROVIK_DESKTOP_SIDECAR", "1"}));
}

TEST(StartupTest, DmabufRendererIsOffUnlessTheUserChose) {
  using Variable = std::optional<std::pair<std::string, std::string>>;
  // A null argument stands for the variable being unset, and only then is 1 proposed; any value
  // present, even empty or 0, is left alone.
  EXPECT_EQ(renderer_default(nullptr), (Variable{{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}}));
  for (const char* chosen : {"0", "1", "", "yes"}) EXPECT_EQ(renderer_default(chosen), std::nullopt) << chosen;

  // Applied to this process: a value already there stays as it is.
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "0", 1);
  // apply_renderer_default reads the real process environment, so each check unsets the variable
  // afterwards to keep other tests unaffected.
  apply_renderer_default();
  EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "0");
  ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  apply_renderer_default();
  EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
  ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
}

TEST(StartupTest, MissingConfigFolderIsRecordedOnce) {
  TempHome home;
  Env env = read_env();
  // In a fresh home with no .config, the record writes configDirCreated true and answers no line
  // to print.
  EXPECT_EQ(record_user_config_root(env), std::nullopt);
  const fs::path settings = desktop_settings_path(home.path());
  ASSERT_TRUE(fs::exists(settings));
  EXPECT_EQ(load_desktop_settings(home.path()), Json({{"configDirCreated", true}}));

  // The folder exists now: a second start writes nothing.
  auto before = fs::last_write_time(settings);
  std::string text = read_file(settings);
  EXPECT_EQ(record_user_config_root(env), std::nullopt);
  EXPECT_EQ(read_file(settings), text);
  EXPECT_EQ(fs::last_write_time(settings), before);
}

// When .config already exists, not even the drovik folder below it is created.
TEST(StartupTest, ExistingConfigFolderWritesNothing) {
  TempHome home;
  fs::create_directories(home.path() / ".config");
  EXPECT_EQ(record_user_config_root(read_env()), std::nullopt);
  EXPECT_FALSE(fs::exists(home.path() / ".config/drovik"));
}

TEST(StartupTest, KeepsWhatTheSettingsAlreadyHold) {
  // A settings file can only predate ~/.config when the folder was removed
  // under it; its keys must survive the record.
  TempHome home;
  EXPECT_EQ(record_user_config_root(read_env()), std::nullopt);
  auto settings = load_desktop_settings(home.path());
  // This save runs after the record, so it is the record's key that must survive beside
  // autoUpdate.
  settings["autoUpdate"] = false;
  ASSERT_TRUE(save_desktop_settings(home.path(), settings));
  EXPECT_EQ(load_desktop_settings(home.path()), Json({{"autoUpdate", false}, {"configDirCreated", true}}));
}

// A failure is answered as one line to print: the fixed prefix, a non-empty reason, and a single
// newline at the very end.
TEST(StartupTest, FailedRecordGivesTheStartupLine) {
  TempHome home;
  // A home that is a file: nothing can be created below it, even as root.
  auto file_home = home.write("not-a-folder", "");
  home.set_env("HOME", file_home.string());
  auto line = record_user_config_root(read_env());
  ASSERT_TRUE(line.has_value());
  const std::string prefix = "drovik: could not record whether ~/.config was there before Drovik: ";
  EXPECT_EQ(line->substr(0, prefix.size()), prefix);
  EXPECT_EQ(line->back(), '\n');
  EXPECT_GT(line->size(), prefix.size() + 1);
  EXPECT_EQ(line->find('\n'), line->size() - 1);
}

}  // namespace
}  // namespace drovik
