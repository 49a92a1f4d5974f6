/*
 * Tests restart_lumbo_service against a systemctl script put first on PATH that logs every call.
 * The tests check the is-active-then-restart order, the outcome strings, and the error text for a
 * failing exit, a signal and a missing binary. One test runs the same action through Dispatcher
 * and checks that it holds an Activity work unit until the handed-on work is ended. The rest test
 * log_tail on the collector log and tail_lines directly: line caps, CRLF and invalid UTF-8
 * handling, the kLogTailWindow byte window whose first line is dropped, sparse logs, and
 * non-regular files.
 */
#include "state/collector_control.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <filesystem>
#include <thread>

#include "base/activity.h"
#include "app/commands.h"
#include "records/text.h"
#include "tests/support/temp_home.h"

namespace drovik {
namespace {

using testing::TempHome;
namespace fs = std::filesystem;

// Puts a stand-in `systemctl` first on PATH. It logs its arguments and answers
// is-active and restart as the scenario says.
void stand_in_systemctl(TempHome& home, int is_active_code, const std::string& restart_script) {
  auto bin = home.path() / "fake-bin";
  // The script appends "$*" as one log line per call. It branches on $2 because $1 is "--user" in
  // every expected call, and any other subcommand exits 99.
  auto script = home.write(bin / "systemctl",
                           "#!/bin/sh\n"
                           "echo \"$*\" >> \"" + (home.path() / "systemctl.log").string() + "\"\n"
                           "case \"$2\" in\n"
                           "  is-active) echo inactive; exit " + std::to_string(is_active_code) + " ;;\n"
                           "  restart) " + restart_script + " ;;\n"
                           "esac\n"
                           "exit 99\n");
  fs::permissions(script, fs::perms::owner_all);
  // /usr/bin and /bin stay on PATH so that restart scripts can still use touch, sleep and kill.
  home.set_env("PATH", bin.string() + ":/usr/bin:/bin");
}

std::string calls(TempHome& home) { return testing::read_file(home.path() / "systemctl.log"); }

TEST(RestartCollectorTest, ActiveUnitIsRestarted) {
  TempHome home;
  // Exit 0 from is-active counts as active, so a restart call must follow.
  stand_in_systemctl(home, 0, "exit 0");
  auto outcome = restart_lumbo_service();
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(to_string(*outcome), "restarted");
  EXPECT_EQ(calls(home), "--user is-active lumbod.service\n--user restart lumbod.service\n");
}

TEST(RestartCollectorTest, InactiveUnitIsNotRestarted) {
  TempHome home;
  // A nonzero is-active exit means no restart is attempted, so the log holds a single line.
  stand_in_systemctl(home, 3, "exit 0");
  auto outcome = restart_lumbo_service();
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(to_string(*outcome), "not_running");
  EXPECT_EQ(calls(home), "--user is-active lumbod.service\n");
}

TEST(RestartCollectorTest, FailedRestartCarriesStatusAndMessage) {
  TempHome home;
  // The expected message shows stderr trimmed: the leading spaces and the trailing blank lines are
  // gone.
  stand_in_systemctl(home, 0, "printf '  Failed to restart lumbod.service: Unit lumbod.service not found.\\n\\n' >&2; exit 5");
  auto outcome = restart_lumbo_service();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(),
            "systemctl --user restart lumbod.service failed (exit status: 5): "
            "Failed to restart lumbod.service: Unit lumbod.service not found.");
}

TEST(RestartCollectorTest, RestartKilledBySignal) {
  TempHome home;
  // $$ is the script's own shell, so systemctl dies by SIGKILL. The error names signal 9 and ends
  // with an empty message after the colon.
  stand_in_systemctl(home, 0, "kill -KILL $$");
  auto outcome = restart_lumbo_service();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "systemctl --user restart lumbod.service failed (signal: 9 (SIGKILL)): ");
}

TEST(RestartCollectorTest, NoSystemctlAtAll) {
  TempHome home;
  fs::create_directories(home.path() / "empty-bin");
  // PATH holds only an empty directory, so launching systemctl fails with ENOENT before any call
  // is logged.
  home.set_env("PATH", (home.path() / "empty-bin").string());
  auto outcome = restart_lumbo_service();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "cannot run systemctl: No such file or directory");
}

// The bridge command counts as work for the busy gate while systemctl runs, and
// until its answer has been handed on.
TEST(RestartCollectorTest, CommandHoldsTheBusyGate) {
  TempHome home;
  auto marker = home.path() / "restart-started";
  // The marker shows that systemctl has started, and the one-second sleep keeps it running while
  // the work count is checked.
  stand_in_systemctl(home, 0, "touch '" + marker.string() + "'; sleep 1; exit 0");

  class NoShell : public ShellActions {
   public:
    Status open_url(const std::string&) override { return {}; }
    Status open_path(const fs::path&) override { return {}; }
    Status reveal_path(const fs::path&) override { return {}; }
    void restart() override {}
  } shell;
  CliInstallState install(pending_report(read_env()));
  Activity activity([](int) {});
  Running running;
  TaskRunner tasks;
  CommandContext context{install, activity, running, shell, tasks};
  Dispatcher dispatcher{context, Dispatcher::ChannelFactory{[](const Json&) { return false; },
                                                            [](const Json&) { return nullptr; }}};

  // The work handle is carried out of the callback, so the test decides when that work ends.
  struct Answer {
    Result<OrderedJson> result;
    Activity::Work work;
  };
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  dispatcher.dispatch("restart_lumbo_service", Json::object(), [promise](Result<OrderedJson> result, Activity::Work work) {
    promise->set_value({std::move(result), std::move(work)});
  });
  while (!fs::exists(marker)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(activity.snapshot().work_in_progress, 1u);
  Answer answer = future.get();
  // The count is still 1 after the answer arrives, because the work lives on in the handed-on Work
  // until end() is called.
  EXPECT_EQ(activity.snapshot().work_in_progress, 1u);
  answer.work.end();
  EXPECT_EQ(activity.snapshot().work_in_progress, 0u);
  ASSERT_TRUE(answer.result.has_value()) << answer.result.error();
  EXPECT_EQ(*answer.result, "restarted");
}

// --- log tail ---

std::string numbered_lines(int count, const std::string& ending = "\n") {
  std::string text;
  for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + ending;
  return text;
}

// Splits on "\n" without dropping a trailing empty piece: "a\nb" gives {"a","b"} and "a\n" gives
// {"a",""}. Empty text gives no lines.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> lines;
  if (text.empty()) return lines;
  std::size_t start = 0;
  for (;;) {
    auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

TEST(LogTailTest, SmallLogs) {
  struct Row {
    const char* title;
    std::optional<std::string> log;
    std::uint64_t lines;
    std::string expected;
  };
  // Each expected tail loses the final newline and has CRLF turned into LF. A lone CR is kept, and
  // the invalid byte is replaced as the row title says.
  const Row rows[] = {
      {"missing log", std::nullopt, 120, ""},
      {"empty log", "", 120, ""},
      {"ten lines, 120 asked", numbered_lines(10), 120, "line 1\nline 2\nline 3\nline 4\nline 5\nline 6\nline 7\nline 8\nline 9\nline 10"},
      {"ten lines, 3 asked", numbered_lines(10), 3, "line 8\nline 9\nline 10"},
      {"zero asked", numbered_lines(10), 0, ""},
      {"crlf endings", numbered_lines(3, "\r\n"), 120, "line 1\nline 2\nline 3"},
      {"no final newline", "a\nb", 120, "a\nb"},
      {"blank lines kept", "a\n\n\nb\n", 120, "a\n\n\nb"},
      {"lone cr stays", "a\rb\n", 120, "a\rb"},
      {"invalid utf-8 replaced", "caf\xe9\n", 120, "caf\xEF\xBF\xBD"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.title);
    TempHome home;
    Env env = read_env();
    // The missing-log row writes nothing, yet log_tail must still succeed with an empty string.
    if (row.log) home.write(collector_log(env), *row.log);
    auto tail = log_tail(env, row.lines);
    ASSERT_TRUE(tail.has_value()) << tail.error();
    EXPECT_EQ(*tail, row.expected);
  }
}

TEST(LogTailTest, AtMostFiveThousandLines) {
  TempHome home;
  Env env = read_env();
  home.write(collector_log(env), numbered_lines(6000));
  auto tail = log_tail(env, 1000000);
  ASSERT_TRUE(tail.has_value());
  auto lines = split(*tail);
  ASSERT_EQ(lines.size(), 5000u);
  EXPECT_EQ(lines.front(), "line 1001");
  EXPECT_EQ(lines.back(), "line 6000");
}

// A log of `size` bytes made of 99-byte lines plus a final "\n"-terminated
// remainder, so the window boundary falls inside a line.
std::string log_of_size(std::size_t size) {
  // Each line is "entry N " padded with x to 98 bytes plus "\n", 99 bytes in all. The last line is
  // cut by resize and its final byte forced to "\n".
  std::string text;
  int n = 0;
  while (text.size() < size) {
    std::string line = "entry " + std::to_string(n++) + " ";
    line.resize(98, 'x');
    text += line + "\n";
  }
  text.resize(size);
  text.back() = '\n';
  return text;
}

TEST(LogTailTest, ExactWindowKeepsItsFirstLine) {
  TempHome home;
  Env env = read_env();
  // "first line\n" is 11 bytes and "\nend\n" is 5, so the file is exactly one window long and
  // nothing before its first line is cut away.
  std::string text = "first line\n" + std::string(kLogTailWindow - 11 - 5, 'y') + "\nend\n";
  ASSERT_EQ(text.size(), kLogTailWindow);
  home.write(collector_log(env), text);
  auto tail = log_tail(env, 5000);
  ASSERT_TRUE(tail.has_value());
  auto lines = split(*tail);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "first line");
  EXPECT_EQ(lines[2], "end");
}

TEST(LogTailTest, LargerLogDropsTheCutFirstLine) {
  TempHome home;
  Env env = read_env();
  const std::string text = log_of_size(300000);
  home.write(collector_log(env), text);
  auto tail = log_tail(env, 5000);
  ASSERT_TRUE(tail.has_value());

  // What the window holds: the last 262,144 bytes, minus everything up to its first "\n".
  std::string window = text.substr(text.size() - kLogTailWindow);
  std::string expected = window.substr(window.find('\n') + 1);
  expected.pop_back();  // the final newline
  EXPECT_EQ(*tail, expected);
  // A tail starting with "entry " shows that the partial line before the first newline was
  // dropped, not returned.
  EXPECT_TRUE(tail->starts_with("entry "));
}

TEST(LogTailTest, WindowStartingOnALineBoundaryStillDropsOneLine) {
  TempHome home;
  Env env = read_env();
  // 64-byte lines: the window holds exactly 4096 whole lines, and its first one is
  // dropped all the same because the rule cannot know it was not cut.
  std::string text;
  // 5000 × 64 = 320000 bytes. The window holds 262144 / 64 = 4096 lines starting at index 904, and
  // dropping that one leaves 4095 lines starting at 905.
  for (int i = 0; i < 5000; ++i) {
    std::string line = std::to_string(i);
    line.resize(63, '.');
    text += line + "\n";
  }
  home.write(collector_log(env), text);
  auto tail = log_tail(env, 5000);
  ASSERT_TRUE(tail.has_value());
  auto lines = split(*tail);
  ASSERT_EQ(lines.size(), 4095u);
  EXPECT_TRUE(lines.front().starts_with("905."));
  EXPECT_TRUE(lines.back().starts_with("4999."));
}

TEST(LogTailTest, SparseGigabyteLogReadsOnlyTheTail) {
  TempHome home;
  Env env = read_env();
  auto path = home.write(collector_log(env), "");
  const off_t gib = off_t(1) << 30;
  ASSERT_EQ(::truncate(path.c_str(), gib), 0);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  std::string tail_text = numbered_lines(200);
  ASSERT_EQ(::write(fd, tail_text.data(), tail_text.size()), static_cast<ssize_t>(tail_text.size()));
  ::close(fd);

  auto tail = log_tail(env, 120);
  ASSERT_TRUE(tail.has_value());
  auto lines = split(*tail);
  ASSERT_EQ(lines.size(), 120u);
  EXPECT_EQ(lines.front(), "line 81");
  EXPECT_EQ(lines.back(), "line 200");
}

TEST(LogTailTest, UnreadableLog) {
  TempHome home;
  Env env = read_env();
  // A directory at the log path opens but cannot be read, hence the "cannot read" wording.
  fs::create_directories(collector_log(env));
  auto tail = log_tail(env, 10);
  ASSERT_FALSE(tail.has_value());
  EXPECT_EQ(tail.error(), "cannot read " + display(collector_log(env)) + ": Is a directory");

  // LUMBO_HOME now names a plain file, so the log path below it fails to open with ENOTDIR. env is
  // re-read for the new variable to take effect.
  home.set_env("LUMBO_HOME", (home.write("plain", "") ).string());
  env = read_env();
  tail = log_tail(env, 10);
  ASSERT_FALSE(tail.has_value());
  EXPECT_EQ(tail.error(), "cannot open " + display(collector_log(env)) + ": Not a directory");
}

TEST(LogTailTest, SpecialFileInPlaceOfTheLogIsRefusedWithoutWaiting) {
  TempHome home;
  Env env = read_env();
  fs::create_directories(collector_log(env).parent_path());
  // A FIFO with no writer would block a reading open. log_tail must refuse it as not a regular
  // file and return instead.
  ASSERT_EQ(::mkfifo(collector_log(env).c_str(), 0600), 0);
  auto tail = log_tail(env, 10);
  ASSERT_FALSE(tail.has_value());
  EXPECT_EQ(tail.error(), "cannot open " + display(collector_log(env)) + ": not a regular file");

  fs::remove(collector_log(env));
  // A symlink to a character device gets the same refusal as the FIFO.
  fs::create_symlink("/dev/zero", collector_log(env));
  tail = log_tail(env, 10);
  ASSERT_FALSE(tail.has_value());
  EXPECT_EQ(tail.error(), "cannot open " + display(collector_log(env)) + ": not a regular file");
}

TEST(LogTailTest, SplittingBytes) {
  struct Row {
    std::string bytes;
    bool cut;
    std::uint64_t lines;
    std::string want;
  };
  // With cut set, everything up to the first "\n" is dropped, so a single line with no newline
  // yields "". "a\n\n\nb" with 2 lines keeps the last two, "" and "b". A limit of 0 gives "".
  const Row rows[] = {
      {"", false, 10, ""},
      {"a\nb\n", false, 10, "a\nb"},
      {"a\r\nb\r\n", false, 10, "a\nb"},
      {"cut\nb\nc", true, 10, "b\nc"},
      {"only a cut line", true, 10, ""},
      {"a\n\n\nb", false, 2, "\nb"},
      {"x\xffy\n", false, 1, "x\xef\xbf\xbdy"},
      {"a\nb\nc", false, 0, ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(tail_lines(row.bytes, row.cut, row.lines), row.want) << row.bytes;
  }
}

}  // namespace
}  // namespace drovik
