/*
 * Checks how single words are quoted for a systemd unit file, and that the generated collector
 * unit keeps each path with spaces as one word. Each row pairs a word and an expansion flag with
 * the exact quoted text wanted.
 */
#include "devkit/unit_file.h"

#include <gtest/gtest.h>

namespace drovik::devkit {
namespace {

TEST(DevkitUnitFile, WordsAreQuotedForSystemd) {
  struct Row {
    std::string word;
    bool expands;
    std::string want;
  };
  const Row rows[] = {
      {"/usr/bin/lumbo", true, R"("/usr/bin/lumbo")"},
      {"/home/a b/My Tools/lumbo", true, R"("/home/a b/My Tools/lumbo")"},
      {R"(/odd"quote\slash)", true, R"("/odd\"quote\\slash")"},
      {"/100%/lumbo", true, R"("/100%%/lumbo")"},
      {"/$HOME/lumbo", true, R"("/$$HOME/lumbo")"},
      {"LUMBO_HOME=/$HOME/x", false, R"("LUMBO_HOME=/$HOME/x")"},
      {"a\nb", false, R"("a\nb")"},
  };
  // The rows set the rules: every word is put in double quotes, and a quote or backslash gets a
  // backslash before it. With expands set, % and $ are doubled; with it unset, $ stays single. A
  // newline becomes backslash-n.
  for (const Row& row : rows) EXPECT_EQ(systemd_quoted(row.word, row.expands), row.want) << row.word;
}

TEST(DevkitUnitFile, PathsWithSpacesStayOneWord) {
  std::string unit = collector_unit_text("/home/jo doe/Drovik Tools/lumbo", "/home/jo doe/.config/drovik/lumbo");
  // The newlines at both ends of the searched text make the match a whole line, with daemon as a
  // separate word after the quoted program.
  EXPECT_NE(unit.find("\nExecStart=\"/home/jo doe/Drovik Tools/lumbo\" daemon\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nEnvironment=\"LUMBO_HOME=/home/jo doe/.config/drovik/lumbo\"\n"), std::string::npos) << unit;
}

}  // namespace
}  // namespace drovik::devkit
