/*
 * Tests atomic_replace. It writes bytes to a temporary file beside the target, renames it into
 * place, and creates missing folders on the way. The cases cover modes and ownership carried over
 * from the old file, and link chains followed to the real file. They also cover error texts and
 * temporary files: named after the target and process id, gone after use, and swept for processes
 * that have ended. A fixed umask of 022 during each test makes the modes of new files and folders
 * predictable.
 */
#include "records/atomic_write.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "records/text.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_home.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempHome;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask keeps the permission bits plus setuid, setgid and sticky, so a mode such as 04755 can
  // be compared whole.
  return st.st_mode & 07777;
}

// Temporary files left in a folder by a failed or finished replace.
std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    // Any name containing .drovik- counts, which covers the temporary name pattern used below.
    if (entry.path().filename().string().find(".drovik-") != std::string::npos) out.push_back(entry.path());
  }
  return out;
}

class AtomicReplaceTest : public ::testing::Test {
 protected:
  // umask returns the previous mask, which TearDown restores so later tests see the process's own
  // value.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }
  TempHome home;
  mode_t old_umask_ = 0;
};

TEST_F(AtomicReplaceTest, CreatesFileAndMissingFolders) {
  auto target = home.path() / "a/b/c/file.txt";
  ASSERT_TRUE(atomic_replace(target, "hello"));
  EXPECT_EQ(read_file(target), "hello");
  // 0644 and 0755 are 0666 and 0777 less the 022 umask.
  EXPECT_EQ(mode_of(target), 0644u);
  EXPECT_EQ(mode_of(home.path() / "a/b"), 0755u);
  EXPECT_TRUE(leftovers(target.parent_path()).empty());
}

TEST_F(AtomicReplaceTest, ReplacesContentAndKeepsPermissionBits) {
  // 04755 includes setuid, which must also survive the replace.
  for (mode_t mode : {0600u, 0755u, 0640u, 04755u}) {
    SCOPED_TRACE(mode);
    // The file is rewritten each round, so it starts longer than the new bytes; the check shows
    // none of the old tail lingers.
    auto target = home.write("profile", "old content that is longer");
    ASSERT_EQ(::chmod(target.c_str(), mode), 0);
    ASSERT_TRUE(atomic_replace(target, "new"));
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(mode_of(target), mode);
  }
}

TEST_F(AtomicReplaceTest, EmptyBytesGiveAnEmptyFile) {
  auto target = home.write("f", "something");
  ASSERT_TRUE(atomic_replace(target, ""));
  EXPECT_TRUE(fs::is_regular_file(target));
  EXPECT_EQ(fs::file_size(target), 0u);
}

TEST_F(AtomicReplaceTest, LinkChainKeepsItsLinks) {
  auto real = home.write("dotfiles/zprofile", "old");
  fs::create_symlink("dotfiles/zprofile", home.path() / "middle");
  fs::create_directories(home.path() / "sub");
  // sub/.zprofile points by absolute path to middle, which points relatively into dotfiles. Both
  // links must stay, and only the file at the end changes.
  fs::create_symlink(home.path() / "middle", home.path() / "sub/.zprofile");
  ASSERT_TRUE(atomic_replace(home.path() / "sub/.zprofile", "new"));
  EXPECT_TRUE(fs::is_symlink(home.path() / "sub/.zprofile"));
  EXPECT_TRUE(fs::is_symlink(home.path() / "middle"));
  EXPECT_EQ(read_file(real), "new");
  // No temporary file may remain, either in the real file's folder or in the folder of the first
  // link.
  EXPECT_TRUE(leftovers(home.path() / "dotfiles").empty());
  EXPECT_TRUE(leftovers(home.path() / "sub").empty());
}

TEST_F(AtomicReplaceTest, RelativeLinkTargetIsTakenFromTheLinksFolder) {
  fs::create_directories(home.path() / "links");
  auto real = home.write("store/bashrc", "old");
  // The relative target is taken from links/, the folder holding the link, so ../store/bashrc
  // names store/bashrc in the home.
  fs::create_symlink("../store/bashrc", home.path() / "links/.bashrc");
  ASSERT_TRUE(atomic_replace(home.path() / "links/.bashrc", "new"));
  EXPECT_EQ(read_file(real), "new");
  EXPECT_TRUE(fs::is_symlink(home.path() / "links/.bashrc"));
}

TEST_F(AtomicReplaceTest, DanglingLinkGetsItsTargetCreated) {
  // The link points into folders that do not exist yet; they are made, and the link stays a link.
  fs::create_symlink(home.path() / "store/deep/file", home.path() / "link");
  ASSERT_TRUE(atomic_replace(home.path() / "link", "made"));
  EXPECT_TRUE(fs::is_symlink(home.path() / "link"));
  EXPECT_EQ(read_file(home.path() / "store/deep/file"), "made");
}

TEST_F(AtomicReplaceTest, FollowsAtMostSixteenLinks) {
  // l0 -> l1 -> ... -> l17 (a file): after sixteen hops l16 is replaced itself.
  auto last = home.write("l17", "untouched");
  // This makes seventeen links, l0 to l16, each pointing to the next name.
  for (int i = 0; i < 17; ++i) {
    fs::create_symlink("l" + std::to_string(i + 1), home.path() / ("l" + std::to_string(i)));
  }
  ASSERT_TRUE(atomic_replace(home.path() / "l0", "new"));
  EXPECT_EQ(read_file(last), "untouched");
  EXPECT_FALSE(fs::is_symlink(home.path() / "l16"));
  EXPECT_EQ(read_file(home.path() / "l16"), "new");
  EXPECT_TRUE(fs::is_symlink(home.path() / "l15"));
}

TEST_F(AtomicReplaceTest, LinkLoopEndsResolution) {
  fs::create_symlink("b", home.path() / "a");
  fs::create_symlink("a", home.path() / "b");
  // Resolution of the loop ends instead of spinning, and the bytes are reachable through a.
  ASSERT_TRUE(atomic_replace(home.path() / "a", "x"));
  EXPECT_EQ(read_file(home.path() / "a"), "x");
}

TEST_F(AtomicReplaceTest, PathWithoutFolderUsesTheCurrentFolder) {
  auto old_cwd = fs::current_path();
  // The old folder is restored before any ASSERT can return early and leave the process in the
  // temporary home.
  fs::current_path(home.path());
  auto result = atomic_replace("plain", "text");
  fs::current_path(old_cwd);
  ASSERT_TRUE(result);
  EXPECT_EQ(read_file(home.path() / "plain"), "text");
  EXPECT_TRUE(leftovers(home.path()).empty());
}

TEST_F(AtomicReplaceTest, FolderThatCannotBeCreated) {
  home.write("blocker", "a file where a folder should be");
  // blocker is a regular file, so the folder below it cannot be made. The message names that
  // folder, not the file path.
  auto result = atomic_replace(home.path() / "blocker/sub\xff/file", "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "cannot create " + display(home.path() / "blocker/sub\xff") + ": Not a directory");
}

TEST_F(AtomicReplaceTest, TargetThatIsAFolderIsNotReplaced) {
  fs::create_directories(home.path() / "target/inside");
  auto result = atomic_replace(home.path() / "target", "x");
  ASSERT_FALSE(result);
  // A folder at the target is left whole with its contents, and no temporary file remains beside
  // it.
  EXPECT_EQ(result.error(), "cannot write " + display(home.path() / "target") + ": Is a directory");
  EXPECT_TRUE(fs::is_directory(home.path() / "target/inside"));
  EXPECT_TRUE(leftovers(home.path()).empty());
}

TEST_F(AtomicReplaceTest, TemporaryFileIsNamedAfterTargetAndProcess) {
  // Block the temporary file's name with a folder: the write fails there and the
  // target keeps its content.
  auto target = home.write("settings.json", "old");
  // The temporary name is a dot, the target's name, .drovik-, the process id, then .tmp.
  auto temp = home.path() / (".settings.json.drovik-" + std::to_string(::getpid()) + ".tmp");
  fs::create_directories(temp);
  auto result = atomic_replace(target, "new");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "cannot write " + display(target) + ": Is a directory");
  EXPECT_EQ(read_file(target), "old");
}

// A writer killed before its rename leaves its temporary file; the next replace
// of the same target removes those of processes that are gone, and only those.
TEST_F(AtomicReplaceTest, StaleTemporaryFilesOfGoneProcessesAreRemoved) {
  // A forked child that exits and is reaped gives a pid whose process has ended.
  pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);

  auto target = home.write("settings.json", "old");
  auto stale = home.write(".settings.json.drovik-" + std::to_string(gone) + ".tmp", "half");
  // The test process's parent is alive, so its file must be left.
  auto live = home.write(".settings.json.drovik-" + std::to_string(::getppid()) + ".tmp", "busy");
  // Only files for the same target are swept. Another target's stale file stays, and so does a
  // name whose pid part is not a number.
  auto other_target = home.write(".other.json.drovik-" + std::to_string(gone) + ".tmp", "x");
  auto not_ours = home.write(".settings.json.drovik-12ab.tmp", "x");
  ASSERT_TRUE(atomic_replace(target, "new"));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(other_target));
  EXPECT_TRUE(fs::exists(not_ours));
}

TEST_F(AtomicReplaceTest, ReadOnlyFolderLeavesTheOldFile) {
  // Permission checks do not bind root, so this needs a switch to an ordinary user.
  if (!testing::can_switch_user()) GTEST_SKIP() << "needs root to act as an ordinary user";
  auto target = home.write("ro/file", "old");
  testing::open_for_others(home.path());
  // 0555 makes ro unwritable, so no temporary file can be made there, and the error names the
  // target.
  ASSERT_EQ(::chmod((home.path() / "ro").c_str(), 0555), 0);
  auto seen = testing::run_as_user(testing::kNobodyUid, [&] {
    auto result = atomic_replace(target, "new");
    return result ? std::string("ok") : result.error();
  });
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, "cannot write " + display(target) + ": Permission denied");
  EXPECT_EQ(read_file(target), "old");
  EXPECT_TRUE(leftovers(home.path() / "ro").empty());
}

// A root process replacing a user's file leaves it the user's, with its mode.
TEST_F(AtomicReplaceTest, KeepsOwnerGroupAndMode) {
  // A file written by root would belong to root, so the replace must carry over the uid, the gid
  // and mode 0640.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  auto target = home.write("file", "old");
  ASSERT_EQ(::chown(target.c_str(), testing::kNobodyUid, testing::kNobodyUid), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  ASSERT_TRUE(atomic_replace(target, "new"));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(st.st_uid, testing::kNobodyUid);
  EXPECT_EQ(st.st_gid, testing::kNobodyUid);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

}  // namespace
}  // namespace drovik
