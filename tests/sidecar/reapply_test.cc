/*
 * Covers the step that moves enrolled hooks to this version's tool copy after an upgrade.
 * hooks_to_move picks the recorded hook commands that need moving. output_tail trims a tool's
 * stdout and stderr for a report. reapply_after_upgrade runs this version's drovik and reports the
 * commands it moved from, whether it failed, and detail text. Each test creates a TempHome before
 * calling read_env, so every path comes from that home.
 */
#include "sidecar/reapply.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "records/env.h"
#include "tests/support/temp_home.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::TempHome;

std::string s(const fs::path& path) { return path.string(); }

// Each record gets its own folder, named by `name`, under the agents folder, holding host.json.
void write_record(TempHome& home, const std::string& name, const std::string& json) {
  home.write(agents_dir(read_env()) / name / "host.json", json);
}

TEST(HooksToMoveTest, OnlyLiveEnrollmentsOnAnOlderCopy) {
  TempHome home;
  const Env env = read_env();
  const std::string old_hook = s(tools_root(env) / "2.0.0/lumbo") + " hook";
  const std::string current_hook = s(tools_copy_dir(env) / "lumbo") + " hook";
  write_record(home, "1", R"({"enrolled_at":"1","host_enrollment_id":"a","hook_command":")" + old_hook + R"("})");
  write_record(home, "2", R"({"enrolled_at":"2","host_enrollment_id":"b","hook_command":")" + current_hook +
                              R"(","wrapper_version":"2.1.5"})");
  write_record(home, "3", R"({"enrolled_at":"3","host_enrollment_id":"c","hook_command":")" + current_hook +
                              R"(","wrapper_version":"2.1.4"})");
  write_record(home, "4", R"({"enrolled_at":"4","host_enrollment_id":"d","hook_command":"/usr/bin/lumbo hook"})");
  write_record(home, "5", R"({"enrolled_at":"5","host_enrollment_id":"e","revoked_at":"x","hook_command":")" +
                              old_hook + R"("})");
  write_record(home, "6", "{broken");
  // Only records 1 and 2 are expected. Record 1 runs an older versioned copy. Record 2 runs the
  // current copy with wrapper_version equal to the version passed. Record 3 (wrapper_version
  // 2.1.4), record 4 (outside the tools root), revoked record 5 and unparsable record 6 are left
  // out.
  EXPECT_THAT(hooks_to_move(env, "2.1.5"), ElementsAre(old_hook, current_hook));
}

TEST(OutputTailTest, LastSixNonBlankLines) {
  // Blank and whitespace-only lines are dropped, stdout comes before stderr, and the last six
  // remain: 1 to 5 and 6 to 8 give 3 to 8, with no trailing break.
  EXPECT_EQ(output_tail("1\n2\n\n3\n  \n4\n5\n", "6\n7\n8\n"), "3\n4\n5\n6\n7\n8");
  EXPECT_EQ(output_tail("only\r\n", ""), "only");
  EXPECT_EQ(output_tail("", ""), "");
  // An invalid byte becomes the three-byte replacement character, and stdout and stderr are joined
  // with a break.
  EXPECT_EQ(output_tail("a\xff", "b"), "a\xEF\xBF\xBD\nb");
}

// One run of reapply_after_upgrade, with or without a tool script, and the start of the detail it
// must give.
struct RunCase {
  const char* name;
  std::optional<std::string> tool;  // script in this version's copy; none: no tool
  // A function rather than a string, because the expected text holds paths that depend on each
  // case's own TempHome.
  std::function<std::string(const Env&)> detail;
  bool failed;
};

TEST(ReapplyTest, RunsTheToolFromThisVersionsCopy) {
  // In the "moved" case the tool prints ten lines and then, on stderr, its first two arguments and
  // two environment values. The detail starts with the last five stdout lines and that stderr
  // line, which is the six-line tail. The tool is expected to see "agent enroll", LUMBO_BIN_DIR
  // set to the copy folder, and DROVIK_DESKTOP_SIDECAR set to 1.
  const std::vector<RunCase> cases = {
      {"moved",
       "#!/bin/sh\nfor i in 1 2 3 4 5 6 7 8 9 10; do echo line $i; done\necho \"$1 $2 $LUMBO_BIN_DIR $DROVIK_DESKTOP_SIDECAR\" >&2\n",
       [](const Env& env) { return "line 6\nline 7\nline 8\nline 9\nline 10\nagent enroll " + s(tools_copy_dir(env)) + " 1"; },
       false},
      {"the tool fails", "#!/bin/sh\necho trying\necho broken >&2\nexit 3\n",
       [](const Env&) {
         return std::string("Drovik could not move the hooks and the collector to this version. They run the copy that "
                            "was working. drovik agent enroll exited exit status: 3:\ntrying\nbroken");
       },
       true},
      {"no tool", std::nullopt,
       [](const Env& env) {
         return "The hooks and the collector still run an older copy, and " + s(tools_copy_dir(env)) +
                " has no drovik to re-apply from.";
       },
       true},
      {"the tool cannot be started", "not a program\n",
       [](const Env& env) {
         return "Drovik could not move the hooks and the collector to this version. cannot run " +
                s(tools_copy_dir(env) / "drovik") + ": ";
       },
       true},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const Env env = read_env();
    const std::string old_hook = s(tools_root(env) / "2.0.0/lumbo") + " hook";
    write_record(home, "1", R"({"host_enrollment_id":"a","hook_command":")" + old_hook + R"("})");
    if (c.tool) {
      auto tool = home.write(tools_copy_dir(env) / "drovik", *c.tool);
      // Read-only permission makes the start fail, which gives "cannot run <path>: " followed by
      // the system's error text.
      fs::permissions(tool, c.name == std::string("the tool cannot be started") ? fs::perms::owner_read
                                                                                : fs::perms::owner_all);
    }
    auto outcome = reapply_after_upgrade(env);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_THAT(outcome->from, ElementsAre(old_hook));
    EXPECT_EQ(outcome->failed, c.failed);
    // StartsWith leaves out what follows the expected start, such as the system error text in the
    // "cannot be started" case.
    EXPECT_THAT(outcome->detail, ::testing::StartsWith(c.detail(env)));
  }
}

// A one-second limit against a tool that sleeps 30 seconds: the detail must say the tool was
// stopped and give the quoted command to finish the move by hand.
TEST(ReapplyTest, TheLimitStopsATool) {
  TempHome home;
  const Env env = read_env();
  write_record(home, "1", R"({"host_enrollment_id":"a","hook_command":")" + s(tools_root(env) / "1.0/lumbo") + R"("})");
  auto tool = home.write(tools_copy_dir(env) / "drovik", "#!/bin/sh\nexec sleep 30\n");
  fs::permissions(tool, fs::perms::owner_all);
  auto outcome = reapply_after_upgrade(env, std::chrono::seconds(1));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->failed);
  EXPECT_EQ(outcome->detail,
            "Drovik could not move the hooks and the collector to this version. drovik agent enroll did not finish "
            "within 1s and was stopped. The hooks and the collector may be part way between versions. Run `\"" +
                s(tools_copy_dir(env) / "drovik") + "\" agent enroll` in a terminal to finish the move.");
}

// With no records there is nothing to move, and the result is empty rather than an outcome marked
// as failed.
TEST(ReapplyTest, NothingToMoveRunsNothing) {
  TempHome home;
  EXPECT_FALSE(reapply_after_upgrade(read_env()).has_value());
}

}  // namespace
}  // namespace drovik
