/*
 * Checks path_has_dir against a table of PATH strings. A folder matches only a whole entry, after
 * trailing and doubled slashes are ignored on either side. Prefixes, subfolders, relative
 * spellings and ~ never match, and empty entries such as those in "::" match nothing.
 */
#include "cli_install/path_test.h"

#include <gtest/gtest.h>

namespace drovik {
namespace {

struct PathCase {
  std::string path_text;
  std::string dir;
  bool on_path;
};

TEST(PathHasDirTest, Table) {
  const PathCase cases[] = {
      {"/usr/bin:/home/u/.local/bin:/bin", "/home/u/.local/bin", true},
      {"/home/u/.local/bin", "/home/u/.local/bin", true},
      {"/usr/bin:/home/u/.local/bin/", "/home/u/.local/bin", true},
      {"/usr/bin:/home/u//.local/bin", "/home/u/.local/bin", true},
      {"/home/u/.local/bin", "/home/u/.local/bin/", true},
      {"/usr/bin:/bin", "/home/u/.local/bin", false},
      {"", "/home/u/.local/bin", false},
      {"::", "/home/u/.local/bin", false},
      // A prefix or a longer path is another folder.
      {"/home/u/.local/bin2:/home/u/.local", "/home/u/.local/bin", false},
      {"/home/u/.local/bin/sub", "/home/u/.local/bin", false},
      // Relative and absolute spellings differ.
      {"home/u/.local/bin", "/home/u/.local/bin", false},
      {"/usr/bin:~/.local/bin", "/home/u/.local/bin", false},
      {"/a:/b:/home/u/.local/bin", "/home/u/.local/bin", true},
      {"/home/u/.local/bin:", "/home/u/.local/bin", true},
      {"/", "/", true},
      {"//", "/", true},
  };
  // The message prints both inputs, because the table rows carry no names.
  for (const auto& c : cases) {
    EXPECT_EQ(path_has_dir(c.path_text, c.dir), c.on_path) << "PATH=" << c.path_text << " dir=" << c.dir;
  }
}

}  // namespace
}  // namespace drovik
