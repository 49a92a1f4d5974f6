/*
 * Checks check_tool_command against a table of argument lists, each paired with either the exact
 * rejection text it must produce or, when the list is accepted, whether the run counts as work.
 * The cases are grouped by the command row they exercise, plus groups for unknown commands, the
 * slug check and how rejected values are quoted. The single test walks every case and traces its
 * arguments so a failure shows which list broke. An accepted list is judged only on
 * counts_as_work; a rejected one on its whole error string.
 */
#include "sidecar/allowlist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace drovik {
namespace {

// One argument list and the answer check_tool_command must give for it.
struct Case {
  // The arguments after the tool name. The rejection text shows them joined by single spaces after
  // "drovik ", so the empty list still leaves a trailing space, as in "`drovik `".
  std::vector<std::string> args;
  // Empty when the list is accepted; otherwise the whole rejection text.
  std::string rejection;
  // Checked only when the list is accepted; rejection rows leave it false and the test never reads
  // it.
  bool counts_as_work = false;
};

// Sixty-four characters is the longest --org value accepted here, and slug65 is rejected, so the
// pair pins the length bound from both sides.
const std::string slug64(64, 'a');
const std::string slug65(65, 'a');

// Across the accepted rows, status, detect, verify, login and credential login count as no work,
// while enroll, reassign, unenroll and logout count as work. Each case is checked on its own, so
// the row order only groups them for the reader.
std::vector<Case> cases() {
  return {
      // Row 1 to 3: read-only commands that need --json.
      {{"agent", "status", "--json"}, "", false},
      {{"agent", "status"}, "Drovik does not run `drovik agent status`: --json is missing"},
      {{"agent", "status", "--json", "--json"},
       "Drovik does not run `drovik agent status --json --json`: --json is given twice"},
      {{"agent", "status", "--JSON"}, "Drovik does not run `drovik agent status --JSON`: --JSON is not a flag it passes"},
      {{"agent", "status", "json"}, "Drovik does not run `drovik agent status json`: json is not a flag it passes"},
      {{"agent", "detect", "--json"}, "", false},
      {{"agent", "detect"}, "Drovik does not run `drovik agent detect`: --json is missing"},
      {{"agent", "verify", "--json", "--harness", "nimbra"}, "", false},
      {{"agent", "verify", "--harness", "claude-desktop", "--json"}, "", false},
      {{"agent", "verify", "--json"}, "Drovik does not run `drovik agent verify --json`: --harness is missing"},
      // Required flags are reported in the row's order, not the order given.
      {{"agent", "verify"}, "Drovik does not run `drovik agent verify`: --harness is missing"},
      {{"agent", "verify", "--harness", "codex,cursor", "--json"},
       "Drovik does not run `drovik agent verify --harness codex,cursor --json`: \"codex,cursor\" is not a value "
       "--harness takes"},
      // A valued flag swallows the next argument, even a flag.
      {{"agent", "verify", "--harness", "--json"},
       "Drovik does not run `drovik agent verify --harness --json`: \"--json\" is not a value --harness takes"},
      {{"agent", "verify", "--json", "--harness"},
       "Drovik does not run `drovik agent verify --json --harness`: --harness has no value"},

      // Commands that are not in the table, or not matched exactly.
      {{}, "Drovik does not run `drovik `: not a command the app sends"},
      {{"agent"}, "Drovik does not run `drovik agent`: not a command the app sends"},
      {{"status"}, "Drovik does not run `drovik status`: not a command the app sends"},
      {{"Agent", "status", "--json"}, "Drovik does not run `drovik Agent status --json`: not a command the app sends"},
      {{"agent", "list"}, "Drovik does not run `drovik agent list`: not a command the app sends"},
      {{"", "agent", "status", "--json"}, "Drovik does not run `drovik  agent status --json`: not a command the app sends"},
      {{"--json", "agent", "status"}, "Drovik does not run `drovik --json agent status`: not a command the app sends"},

      // Row 4: agent enroll.
      {{"agent", "enroll"}, "", true},
      {{"agent", "enroll", "--org", "acme", "--workspace", "main", "--harness", "claude-code,codex"}, "", true},
      {{"agent", "enroll", "--harness", "codex,cursor,codex"}, "", true},
      {{"agent", "enroll", "--harness", "claude-code,codex,cursor,nimbra,claude-desktop"}, "", true},
      {{"agent", "enroll", "--harness", "codex,"},
       "Drovik does not run `drovik agent enroll --harness codex,`: \"codex,\" is not a value --harness takes"},
      {{"agent", "enroll", "--harness", ",codex"},
       "Drovik does not run `drovik agent enroll --harness ,codex`: \",codex\" is not a value --harness takes"},
      {{"agent", "enroll", "--harness", "codex,,cursor"},
       "Drovik does not run `drovik agent enroll --harness codex,,cursor`: \"codex,,cursor\" is not a value --harness "
       "takes"},
      {{"agent", "enroll", "--harness", "codex, cursor"},
       "Drovik does not run `drovik agent enroll --harness codex, cursor`: \"codex, cursor\" is not a value --harness "
       "takes"},
      {{"agent", "enroll", "--harness", ""},
       "Drovik does not run `drovik agent enroll --harness `: \"\" is not a value --harness takes"},
      {{"agent", "enroll", "--harness", "Codex"},
       "Drovik does not run `drovik agent enroll --harness Codex`: \"Codex\" is not a value --harness takes"},
      {{"agent", "enroll", "--org", "--workspace", "acme"},
       "Drovik does not run `drovik agent enroll --org --workspace acme`: \"--workspace\" is not a value --org takes"},
      {{"agent", "enroll", "--org"}, "Drovik does not run `drovik agent enroll --org`: --org has no value"},
      {{"agent", "enroll", "--org", "a", "--org", "b"},
       "Drovik does not run `drovik agent enroll --org a --org b`: --org is given twice"},
      {{"agent", "enroll", "--json"}, "Drovik does not run `drovik agent enroll --json`: --json is not a flag it passes"},
      {{"agent", "enroll", "acme"}, "Drovik does not run `drovik agent enroll acme`: acme is not a flag it passes"},
      {{"agent", "enroll", "--org=acme"},
       "Drovik does not run `drovik agent enroll --org=acme`: --org=acme is not a flag it passes"},
      {{"agent", "enroll", "--default"},
       "Drovik does not run `drovik agent enroll --default`: --default is not a flag it passes"},

      // The slug check.
      {{"agent", "enroll", "--org", slug64}, "", true},
      {{"agent", "enroll", "--org", "A.b-c_9"}, "", true},
      {{"agent", "enroll", "--org", "9"}, "", true},
      {{"agent", "enroll", "--org", slug65},
       "Drovik does not run `drovik agent enroll --org " + slug65 + "`: \"" + slug65 + "\" is not a value --org takes"},
      {{"agent", "enroll", "--org", "-acme"},
       "Drovik does not run `drovik agent enroll --org -acme`: \"-acme\" is not a value --org takes"},
      {{"agent", "enroll", "--org", ".acme"},
       "Drovik does not run `drovik agent enroll --org .acme`: \".acme\" is not a value --org takes"},
      {{"agent", "enroll", "--workspace", "_acme"},
       "Drovik does not run `drovik agent enroll --workspace _acme`: \"_acme\" is not a value --workspace takes"},
      {{"agent", "enroll", "--org", "ac me"},
       "Drovik does not run `drovik agent enroll --org ac me`: \"ac me\" is not a value --org takes"},
      {{"agent", "enroll", "--org", "acme/x"},
       "Drovik does not run `drovik agent enroll --org acme/x`: \"acme/x\" is not a value --org takes"},
      {{"agent", "enroll", "--org", "caf\xC3\xA9"},
       "Drovik does not run `drovik agent enroll --org caf\xC3\xA9`: \"caf\xC3\xA9\" is not a value --org takes"},
      // How a rejected value is quoted: quotes, backslashes and control characters escaped.
      {{"agent", "enroll", "--org", "a\"b\\c"},
       "Drovik does not run `drovik agent enroll --org a\"b\\c`: \"a\\\"b\\\\c\" is not a value --org takes"},
      {{"agent", "enroll", "--org", "a\nb\tc\rd"},
       "Drovik does not run `drovik agent enroll --org a\nb\tc\rd`: \"a\\nb\\tc\\rd\" is not a value --org takes"},
      {{"agent", "enroll", "--org", std::string("x\0y\x1b\x7f", 5)},
       "Drovik does not run `drovik agent enroll --org " + std::string("x\0y\x1b\x7f", 5) +
           "`: \"x\\0y\\u{1b}\\u{7f}\" is not a value --org takes"},
      {{"agent", "enroll", "--org", "\xC2\x85"},
       "Drovik does not run `drovik agent enroll --org \xC2\x85`: \"\\u{85}\" is not a value --org takes"},
      {{"agent", "enroll", "--org", "$(rm -rf ~)"},
       "Drovik does not run `drovik agent enroll --org $(rm -rf ~)`: \"$(rm -rf ~)\" is not a value --org takes"},

      // Row 5: agent reassign.
      {{"agent", "reassign", "--default"}, "", true},
      {{"agent", "reassign", "--org", "acme", "--workspace", "w", "--harness", "codex", "--default"}, "", true},
      {{"agent", "reassign", "--default", "--default"},
       "Drovik does not run `drovik agent reassign --default --default`: --default is given twice"},

      // Row 6: agent unenroll.
      {{"agent", "unenroll"}, "", true},
      {{"agent", "unenroll", "--all", "--purge"}, "", true},
      {{"agent", "unenroll", "--harness", "claude-desktop", "--purge"}, "", true},
      {{"agent", "unenroll", "--harness", "codex,cursor"},
       "Drovik does not run `drovik agent unenroll --harness codex,cursor`: \"codex,cursor\" is not a value --harness "
       "takes"},

      // Row 7: login.
      {{"login", "--browser"}, "", false},
      {{"login", "--browser", "--signup"}, "", false},
      {{"login", "--signup", "--browser"}, "", false},
      {{"login", "--signup"}, "Drovik does not run `drovik login --signup`: --browser is missing"},
      {{"login"}, "Drovik does not run `drovik login`: --browser is missing"},

      // Row 8: credential login; searched after "login", which it does not start with.
      {{"credential", "login", "--harness", "codex"}, "", false},
      {{"credential", "login", "--harness", "claude-code"}, "", false},
      {{"credential", "login", "--harness", "cursor"},
       "Drovik does not run `drovik credential login --harness cursor`: \"cursor\" is not a value --harness takes"},
      {{"credential", "login"}, "Drovik does not run `drovik credential login`: --harness is missing"},
      {{"credential"}, "Drovik does not run `drovik credential`: not a command the app sends"},

      // Row 9: logout takes no flags at all.
      {{"logout"}, "", true},
      {{"logout", "--all"}, "Drovik does not run `drovik logout --all`: --all is not a flag it passes"},
      {{"logout", ""}, "Drovik does not run `drovik logout `:  is not a flag it passes"},
  };
}

// Runs each case through check_tool_command once, naming the case by its bracketed arguments in
// any failure.
TEST(SidecarAllowlist, ChecksEveryCase) {
  for (const Case& c : cases()) {
    std::string shown;
    // Brackets make empty arguments visible: {"logout", ""} traces as [logout][], which a plain
    // space join would hide.
    for (const auto& arg : c.args) shown += "[" + arg + "]";
    SCOPED_TRACE(shown);
    // The result holds a value with counts_as_work on acceptance, and error() with the message on
    // rejection.
    auto result = check_tool_command(c.args);
    if (c.rejection.empty()) {
      // ASSERT returns from the whole test at the first unexpected rejection, printing the
      // rejection text, so later cases are not run on a broken table.
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(result->counts_as_work, c.counts_as_work);
    } else {
      // Stops the test before error() is read from a result that holds a value.
      ASSERT_FALSE(result.has_value());
      // The comparison covers the whole string, so wording, quoting and the order in which missing
      // flags are named all count.
      EXPECT_EQ(result.error(), c.rejection);
    }
  }
}

}  // namespace
}  // namespace drovik
