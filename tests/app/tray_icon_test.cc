/*
 * Checks write_tray_icon. It tries each folder in the list in turn and writes the picture bytes
 * under the given name into the first one it can create and write. It answers that folder, or an
 * error naming the last failure.
 */
#include "app/tray_icon.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/temp_home.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempHome;

// The first folder is created with owner-only permissions, and later folders are never created
// when an earlier one works.
TEST(TrayIconTest, GoesIntoTheFirstFolderThatTakesIt) {
  TempHome home;
  const std::vector<fs::path> folders = {home.path() / "run/drovik-desktop", home.path() / ".cache/drovik-desktop"};
  auto folder = write_tray_icon("png bytes", folders, "tray.png");
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, folders[0]);
  EXPECT_EQ(read_file(folders[0] / "tray.png"), "png bytes");
  EXPECT_EQ(fs::status(folders[0]).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(folders[1]));
}

// The earlier entry's parent is a file, so creating the folder fails and the cache folder is used
// instead.
TEST(TrayIconTest, FallsBackToTheCacheFolderWhenTheRuntimeFolderCannotBeWritten) {
  TempHome home;
  // A runtime "folder" that is a file cannot be written into, whoever runs this.
  home.write("run", "not a folder");
  const std::vector<fs::path> folders = {home.path() / "run/drovik-desktop", home.path() / ".cache/drovik-desktop"};
  auto folder = write_tray_icon("png bytes", folders, "tray.png");
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, folders[1]);
  EXPECT_EQ(read_file(folders[1] / "tray.png"), "png bytes");
}

// Both entries lie below a file; the error must mention b, the last folder tried.
TEST(TrayIconTest, NoFolderTakesItReportsTheLastFailure) {
  TempHome home;
  home.write("blocked", "not a folder");
  const std::vector<fs::path> folders = {home.path() / "blocked/a", home.path() / "blocked/b"};
  auto folder = write_tray_icon("png bytes", folders, "tray.png");
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().find("blocked/b"), std::string::npos) << folder.error();
}

}  // namespace
}  // namespace drovik
