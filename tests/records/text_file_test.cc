/*
 * Tests read_text_file, which returns either an error message or an optional text: a missing file
 * gives a value with no text, and other failures read "cannot read <path>: <reason>". Non-UTF-8
 * content is refused with its own "left alone" message, special files are refused without
 * blocking, symlinks to regular files are followed, and size is capped at kMaxTextFileBytes. The
 * last test checks that parse_json accepts exactly one JSON value and keeps the library's
 * exception prefix out of its message.
 */
#include "records/text_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "records/text.h"
#include "tests/support/temp_home.h"

namespace drovik {
namespace {

using testing::TempHome;

TEST(TextFileTest, MissingFileIsNothing) {
  TempHome home;
  // A value holding an empty optional means the file is absent, which is not an error.
  auto read = read_text_file(home.path() / "absent.txt");
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->has_value());
}

TEST(TextFileTest, ReadsUtf8TextWhole) {
  TempHome home;
  std::string text = "héllo\nwörld\n";
  // 200,000 extra bytes make the reader loop over several reads before it returns the whole text.
  text += std::string(200000, 'x');  // longer than one read
  auto path = home.write("profile", text);
  auto read = read_text_file(path);
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, text);
}

TEST(TextFileTest, EmptyFileIsEmptyText) {
  TempHome home;
  auto read = read_text_file(home.write("empty", ""));
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ(**read, "");
}

TEST(TextFileTest, InvalidUtf8IsLeftAlone) {
  TempHome home;
  auto path = home.write("latin1", "caf\xe9\n");
  auto read = read_text_file(path);
  ASSERT_FALSE(read.has_value());
  // The bytes are not replaced or repaired; the caller gets an error instead.
  EXPECT_EQ(read.error(), display(path) + " is not UTF-8 text, left alone");
}

TEST(TextFileTest, UnreadablePathReportsTheSystemText) {
  TempHome home;
  auto path = home.path() / "folder";
  std::filesystem::create_directories(path);
  auto read = read_text_file(path);
  ASSERT_FALSE(read.has_value());
  // The reason is the operating system's text for the failure.
  EXPECT_EQ(read.error(), "cannot read " + display(path) + ": Is a directory");
}

TEST(TextFileTest, PathInsideAFileIsAnErrorNotAbsence) {
  TempHome home;
  auto file = home.write("plain", "x");
  // ENOTDIR must be an error, unlike a missing file, which reads as absence.
  auto read = read_text_file(file / "host.json");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "cannot read " + display(file / "host.json") + ": Not a directory");
}

TEST(TextFileTest, SpecialFilesAreRefusedWithoutWaiting) {
  TempHome home;
  const auto fifo = home.path() / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto zero = home.path() / "zero.json";
  std::filesystem::create_symlink("/dev/zero", zero);
  const auto null = home.path() / "null.json";
  std::filesystem::create_symlink("/dev/null", null);
  // /dev/zero never ends and /dev/null reads as empty; all three are refused before any read
  // because they are not regular files.
  for (const auto& path : {fifo, zero, null}) {
    SCOPED_TRACE(path.string());
    // Nobody writes to the FIFO: a blocking open would never return.
    auto read = read_text_file(path);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), "cannot read " + display(path) + ": not a regular file");
  }
}

TEST(TextFileTest, SizeIsCapped) {
  TempHome home;
  // Exactly kMaxTextFileBytes is accepted, and one byte more is refused.
  auto at_cap = home.write("at-cap", std::string(kMaxTextFileBytes, 'a'));
  auto read = read_text_file(at_cap);
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->size(), kMaxTextFileBytes);

  auto over = home.write("over", std::string(kMaxTextFileBytes + 1, 'a'));
  read = read_text_file(over);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "cannot read " + display(over) + ": larger than 4 MiB");
}

TEST(TextFileTest, LinkToARegularFileIsFollowed) {
  TempHome home;
  auto target = home.write("real.json", "{}");
  std::filesystem::create_symlink(target, home.path() / "link.json");
  auto read = read_text_file(home.path() / "link.json");
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ(**read, "{}");
}

TEST(TextFileTest, ParseJsonAcceptsOneValueOnly) {
  struct Row {
    std::string text;
    bool ok;
  };
  // Empty text, trailing text, an unclosed object and a trailing comma all fail; surrounding
  // whitespace is allowed.
  const Row rows[] = {
      {"{}", true}, {" [1, 2] \n", true}, {"null", true}, {"\"x\"", true},
      {"", false},  {"{} x", false},      {"{", false},   {"[1,]", false},
  };
  for (const Row& row : rows) {
    auto parsed = parse_json(row.text);
    EXPECT_EQ(parsed.has_value(), row.ok) << row.text;
    if (!parsed) {
      // The library's "[json.exception" prefix must be stripped while "parse error" stays in the
      // message.
      EXPECT_FALSE(parsed.error().starts_with("[json.exception")) << parsed.error();
      EXPECT_NE(parsed.error().find("parse error"), std::string::npos) << parsed.error();
    }
  }
}

}  // namespace
}  // namespace drovik
