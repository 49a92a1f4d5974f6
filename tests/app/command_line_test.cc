#include "app/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace drovik {
namespace {

using Action = CommandLineAnswer::Action;

struct Case {
  std::vector<std::string_view> args;
  Action action;
  int exit_code;
  bool to_stderr;
  std::string_view text_starts_with;
};

TEST(CommandLineTest, EachArgumentListGetsItsAnswer) {
  const Case cases[] = {
      {{}, Action::run, 0, false, ""},
      {{"--version"}, Action::print_and_exit, 0, false, "drovik-desktop 2.1.5\n"},
      {{"--help"}, Action::print_and_exit, 0, false, "Usage: drovik-desktop [--help | --version]\n"},
      // Both asked for: the help says more.
      {{"--version", "--help"}, Action::print_and_exit, 0, false, "Usage: drovik-desktop"},
      {{"--verbose"}, Action::print_and_exit, 2, true,
       "drovik-desktop: unrecognised argument `--verbose`; see `drovik-desktop --help`\n"},
      {{"-h"}, Action::print_and_exit, 2, true, "drovik-desktop: unrecognised argument `-h`"},
      {{"file.txt"}, Action::print_and_exit, 2, true, "drovik-desktop: unrecognised argument `file.txt`"},
      {{""}, Action::print_and_exit, 2, true, "drovik-desktop: unrecognised argument ``"},
      // A refusal wins over a known option, and names the first stranger.
      {{"--version", "--bogus", "--other"}, Action::print_and_exit, 2, true,
       "drovik-desktop: unrecognised argument `--bogus`"},
      {{"--"}, Action::print_and_exit, 2, true, "drovik-desktop: unrecognised argument `--`"},
  };
  for (const Case& c : cases) {
    std::string label;
    for (auto arg : c.args) label += std::string(arg) + " ";
    const CommandLineAnswer answer = read_command_line(c.args);
    EXPECT_EQ(answer.action, c.action) << label;
    EXPECT_EQ(answer.exit_code, c.exit_code) << label;
    EXPECT_EQ(answer.to_stderr, c.to_stderr) << label;
    EXPECT_TRUE(answer.text.starts_with(c.text_starts_with)) << label << "\n" << answer.text;
    if (c.exit_code == 2) {
      EXPECT_NE(answer.text.find("--help"), std::string::npos) << label;
    }
  }
}

TEST(CommandLineTest, VersionIsExactlyOneLine) {
  std::vector<std::string_view> args = {"--version"};
  EXPECT_EQ(read_command_line(args).text, "drovik-desktop 2.1.5\n");
}

TEST(CommandLineTest, ClassOptionIsSeenInBothForms) {
  using Args = std::vector<std::string_view>;
  EXPECT_TRUE(names_program_class(Args{"--class", "Foo"}));
  EXPECT_TRUE(names_program_class(Args{"--class=Foo"}));
  EXPECT_FALSE(names_program_class(Args{"--classy"}));
  EXPECT_FALSE(names_program_class(Args{}));
}

}  // namespace
}  // namespace drovik
