/*
 * Tests the text helpers: lossy_utf8 replaces each maximal invalid byte run with one replacement
 * character, and is_utf8 holds exactly when that leaves the input unchanged. display applies the
 * same replacement to paths, and os_error gives the system's text for an errno or error_code.
 */
#include "records/text.h"

#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

namespace drovik {
namespace {

// The replacement character's UTF-8 bytes.
constexpr const char* kReplacement = "\xEF\xBF\xBD";

std::string replaced(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += kReplacement;
  return out;
}

struct Utf8Case {
  const char* name;
  std::string bytes;
  std::string want;
};

// A truncated but otherwise valid prefix such as "\xE2\x82" becomes one replacement. A byte that
// cannot start or continue any character, such as an overlong lead, a surrogate or a value above
// the Unicode range, gets one replacement per byte.
TEST(TextTest, LossyUtf8ReplacesEachMaximalInvalidPiece) {
  const std::vector<Utf8Case> cases = {
      {"empty", "", ""},
      {"ascii", "abc", "abc"},
      {"two to four byte characters", "é€😀", "é€😀"},
      {"replacement character itself", kReplacement, kReplacement},
      {"lone continuation byte", "a\x80" "b", "a" + replaced(1) + "b"},
      {"byte never valid", "\xff\xfe", replaced(2)},
      {"overlong two-byte lead", "\xC0\xAF", replaced(2)},
      {"overlong three-byte form", "\xE0\x80\x80", replaced(3)},
      {"overlong four-byte form", "\xF0\x80\x80\x80", replaced(4)},
      {"surrogate", "\xED\xA0\x80", replaced(3)},
      {"above U+10FFFF", "\xF4\x90\x80\x80", replaced(4)},
      {"lead beyond F4", "\xF5\x80", replaced(2)},
      {"truncated at the end", "x\xE2\x82", "x" + replaced(1)},
      {"truncated before ascii", "\xE2\x82" "A", replaced(1) + "A"},
      {"truncated four-byte", "\xF0\x9F\x98" "!", replaced(1) + "!"},
      {"highest scalar value", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"last before surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"nul is valid", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lossy_utf8(c.bytes), c.want);
    // is_utf8 is true exactly when lossy_utf8 leaves the bytes unchanged.
    EXPECT_EQ(is_utf8(c.bytes), c.want == c.bytes);
    // The output of lossy_utf8 must always pass is_utf8.
    EXPECT_TRUE(is_utf8(lossy_utf8(c.bytes)));
  }
}

TEST(TextTest, DisplayOfAPath) {
  EXPECT_EQ(display("/home/u/.config/drovik"), "/home/u/.config/drovik");
  // The invalid byte 0xFF in the path becomes one replacement character.
  EXPECT_EQ(display("/home/\xff/x"), std::string("/home/") + kReplacement + "/x");
}

TEST(TextTest, OperatingSystemTexts) {
  EXPECT_EQ(os_error(ENOENT), "No such file or directory");
  EXPECT_EQ(os_error(std::make_error_code(std::errc::permission_denied)), "Permission denied");
}

}  // namespace
}  // namespace drovik
