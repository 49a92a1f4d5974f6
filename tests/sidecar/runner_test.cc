/*
 * Runs shell scripts as the bundle's drovik through run_sidecar and kill_sidecar. Each run checks
 * the argument list, starts the tool, turns stdout and stderr into line events on an EventChannel,
 * and ends with a terminated event holding the exit code, or null after a signal. RecordingChannel
 * keeps every event. GatedChannel takes a set number of events and then blocks senders, to test
 * back-pressure. The fixture's Running table, Activity work count and TaskRunner are shared by all
 * runs and must be back at zero afterwards. The /proc checks need Linux.
 */
#include "sidecar/runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <thread>

#include "records/env.h"
#include "platform/page_outbox.h"
#include "records/text.h"
#include "sidecar/line_splitter.h"
#include "tests/support/temp_home.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records what a run sends, as the page would receive it.
class RecordingChannel : public EventChannel {
 public:
  // With gone set, the channel acts as a page that has already left: every send fails and end
  // records nothing.
  explicit RecordingChannel(bool gone = false) : gone_(gone) {}

  // Never blocks, so the stop token is not needed. A send after end is refused, so nothing can
  // appear after terminated.
  bool send(OrderedJson message, std::stop_token) override {
    std::lock_guard lock(mutex_);
    if (gone_ || ended_) return false;
    events_.push_back(std::move(message));
    changed_.notify_all();
    return true;
  }
  // The last message is kept only on the first end of a page that is still there; a later end only
  // leaves ended_ set.
  void end(std::optional<OrderedJson> last) override {
    std::lock_guard lock(mutex_);
    if (!gone_ && !ended_ && last) events_.push_back(std::move(*last));
    ended_ = true;
    changed_.notify_all();
  }

  // Waits (up to a bound that only guards against a hung run) until `done` holds.
  bool wait_until(const std::function<bool(const std::vector<OrderedJson>&, bool ended)>& done) {
    std::unique_lock lock(mutex_);
    // Returns false after 60 seconds, so callers that ASSERT on it fail instead of hanging.
    return changed_.wait_for(lock, 60s, [&] { return done(events_, ended_); });
  }
  bool wait_for_end() {
    return wait_until([](const auto&, bool ended) { return ended; });
  }
  bool wait_for_line(const std::string& text) {
    return wait_until([&](const std::vector<OrderedJson>& events, bool) {
      for (const auto& event : events) {
        // A terminated event holds an object under "data", which never equals the text, so only
        // line events can match.
        if (event["data"] == text) return true;
      }
      return false;
    });
  }
  std::vector<OrderedJson> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The data of every event of one kind, in order.
  std::vector<std::string> lines(std::string_view kind) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& event : events_) {
      if (event["event"] == kind) out.push_back(event["data"].get<std::string>());
    }
    return out;
  }
  bool ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<OrderedJson> events_;
  bool ended_ = false;
  bool gone_;
};

// A page that takes `allowed` events and then makes senders wait until the
// test lets it take more, or leaves. It keeps what the tests look at: the
// stdout lines' sizes and the text of the first few.
class GatedChannel : public EventChannel {
 public:
  explicit GatedChannel(std::size_t allowed) : allowed_(allowed) {}

  // Once taken_ reaches allowed_, the sender counts itself in waiting_ so tests can see it
  // blocked. It then waits until the allowance grows, the page leaves, or the runner requests a
  // stop through the token. After waking it checks again, so a stop with no room returns false and
  // the message is dropped.
  bool send(OrderedJson message, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    if (!gone_ && taken_ >= allowed_) {
      ++waiting_;
      changed_.notify_all();
      changed_.wait(lock, stop, [&] { return gone_ || taken_ < allowed_; });
      --waiting_;
    }
    if (gone_ || ended_ || taken_ >= allowed_) return false;
    take(std::move(message));
    return true;
  }
  // end ignores the allowance: the last message is taken even past allowed_.
  void end(std::optional<OrderedJson> last) override {
    std::lock_guard lock(mutex_);
    if (!gone_ && !ended_ && last) take(std::move(*last));
    ended_ = true;
    changed_.notify_all();
  }

  // Raising the allowance wakes every blocked sender at once.
  void allow_all() {
    std::lock_guard lock(mutex_);
    allowed_ = SIZE_MAX;
    changed_.notify_all();
  }
  // Wakes blocked senders; from then on every send fails and end takes nothing.
  void leave() {
    std::lock_guard lock(mutex_);
    gone_ = true;
    changed_.notify_all();
  }

  // Waits (bounded only against a hang) until `done` holds.
  bool wait_until(const std::function<bool()>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, done);
  }
  bool wait_for_a_waiting_sender() {
    return wait_until([&] { return waiting_ > 0; });
  }
  bool wait_for_end() {
    return wait_until([&] { return ended_; });
  }

  std::size_t taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
  }
  std::vector<std::size_t> sizes() const {
    std::lock_guard lock(mutex_);
    return sizes_;
  }
  std::vector<std::string> first_lines() const {
    std::lock_guard lock(mutex_);
    return first_;
  }
  // Whether the stdout lines were 1, 2, 3, ... (as `seq` writes them).
  bool counted_in_order() const {
    std::lock_guard lock(mutex_);
    return in_order_;
  }
  std::optional<OrderedJson> last() const {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  // Only stdout events count toward sizes and order. in_order_ compares each line with its 1-based
  // position, so the third stdout line must be "3".
  void take(OrderedJson message) {
    ++taken_;
    if (message["event"] == "stdout") {
      const auto& data = message["data"].get_ref<const std::string&>();
      sizes_.push_back(data.size());
      if (first_.size() < 4) first_.push_back(data);
      if (data != std::to_string(sizes_.size())) in_order_ = false;
    }
    last_ = std::move(message);
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  // condition_variable_any because the wait in send takes a stop_token, which plain
  // condition_variable does not accept.
  std::condition_variable_any changed_;
  std::size_t allowed_;
  std::size_t taken_ = 0;
  std::size_t waiting_ = 0;
  bool gone_ = false;
  bool ended_ = false;
  bool in_order_ = true;
  std::vector<std::size_t> sizes_;
  std::vector<std::string> first_;
  std::optional<OrderedJson> last_;
};

// The first field of /proc/<pid>/syscall: the number of the system call the
// process is in while it sleeps ("running" while it runs).
std::string current_syscall(pid_t pid) {
  std::string text = testing::read_file("/proc/" + std::to_string(pid) + "/syscall");
  // Keeps the text before the first space, the system call number or "running".
  return text.substr(0, text.find(' '));
}

// Bytes the process has written so far, from /proc/<pid>/io.
std::size_t bytes_written(pid_t pid) {
  std::string text = testing::read_file("/proc/" + std::to_string(pid) + "/io");
  auto at = text.find("wchar: ");
  // A missing field gives SIZE_MAX so the upper-bound check fails. stoul reads the digits after
  // "wchar: " and stops at the line break.
  return at == std::string::npos ? SIZE_MAX : std::stoul(text.substr(at + 7));
}

class SidecarRunner : public ::testing::Test {
 protected:
  // Kills every run this test started. Ids that already ended are no-ops, as the second kill in
  // KillEndsTheRunAndReleasesTheWork shows.
  void TearDown() override {
    // A failed test must not leave a tool running for the task runner to wait on.
    for (std::uint32_t id : ids_) (void)kill_sidecar(id, running_);
  }

  // Places a shell script as the bundle's `drovik`.
  void write_tool(const std::string& body) {
    // Adds the shebang so the script runs directly, with owner permissions so it can be executed.
    fs::path tool = home_.write(bundle_ / "drovik", "#!/bin/sh\n" + body + "\n");
    fs::permissions(tool, fs::perms::owner_all);
  }

  // Fills in the fixture's bundle when the config names none, and keeps the id for TearDown only
  // when the run started.
  Result<std::uint32_t> run(std::vector<std::string> args, std::shared_ptr<EventChannel> channel,
                            RunnerConfig config = {}) {
    if (!config.bundle_dir) config.bundle_dir = bundle_;
    auto id = run_sidecar(args, std::move(channel), SidecarServices{running_, activity_, tasks_}, config);
    if (id) ids_.push_back(*id);
    return id;
  }

  unsigned work() const { return activity_.snapshot().work_in_progress; }

  // For a run whose channel tells nothing: waits until its end has been handled.
  bool wait_until_idle() {
    for (int i = 0; i < 6000; ++i) {
      if (running_.size() == 0 && work() == 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Returns false on a timeout, or when more exits happened than expected.
  bool wait_for_exits(int count) {
    for (int i = 0; i < 6000; ++i) {
      if (exits_ >= count) return exits_ == count;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  testing::TempHome home_;
  // Declared after home_, so home_ is already built when its path is read, because members are
  // initialised in declaration order.
  fs::path bundle_ = home_.path() / "bundle";
  std::atomic<int> exits_{0};
  std::function<void()> on_exit_;
  // Called when a held exit goes ahead. It checks for code 0 and runs on_exit_ before counting, so
  // wait_for_exits only returns after on_exit_ has captured its state.
  Activity activity_{[this](int code) {
    EXPECT_EQ(code, 0);
    if (on_exit_) on_exit_();
    ++exits_;
  }};
  Running running_;
  std::vector<std::uint32_t> ids_;
  TaskRunner tasks_;  // last, so it waits for forwarding tasks before the rest goes
};

OrderedJson terminated(std::optional<int> code) { return terminated_event(code); }

TEST_F(SidecarRunner, EventsAreCompactJsonWithEventThenData) {
  // Compact output with "event" before "data", which is the order OrderedJson keeps.
  EXPECT_EQ(line_event("stdout", "a \"b\"").dump(), R"({"event":"stdout","data":"a \"b\""})");
  EXPECT_EQ(terminated_event(3).dump(), R"({"event":"terminated","data":{"code":3}})");
  EXPECT_EQ(terminated_event(std::nullopt).dump(), R"({"event":"terminated","data":{"code":null}})");
}

TEST_F(SidecarRunner, SplitsLinesAndReportsTheExitCode) {
  struct Case {
    std::string name;
    std::string output;  // written by the tool to the stream under test
    std::vector<std::string> lines;
    std::string ending;
    std::optional<int> code;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  std::vector<Case> cases = {
      {"crlf", "a\r\nb\n", {"a", "b"}, "exit 0", 0},
      {"last line without a break", "x\ny", {"x", "y"}, "exit 0", 0},
      {"empty lines kept", "\n\nz\n\n", {"", "", "z", ""}, "exit 0", 0},
      {"every trailing cr trimmed", "a\r\r\n\r\n", {"a", ""}, "exit 0", 0},
      {"inner cr kept", "mid\rdle\n", {"mid\rdle"}, "exit 0", 0},
      {"lone cr at the end", "tail\r", {"tail"}, "exit 0", 0},
      {"invalid utf-8", "ok\xFF\n\xE2\x82\nend\xC3", {"ok" + fffd, fffd, "end" + fffd}, "exit 0", 0},
      {"valid utf-8 kept", "caf\xC3\xA9 \xF0\x9F\x9A\x80\n", {"caf\xC3\xA9 \xF0\x9F\x9A\x80"}, "exit 0", 0},
      {"no output", "", {}, "exit 0", 0},
      {"exit code", "failed\n", {"failed"}, "exit 7", 7},
      {"ended by a signal", "dying\n", {"dying"}, "kill -KILL $$", std::nullopt},
  };
  // Each case runs once per stream. The tool cats the payload file so the exact bytes, invalid
  // ones included, reach the runner.
  for (const char* stream : {"stdout", "stderr"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(stream) + ": " + c.name);
      fs::path payload = home_.write("payload", c.output);
      write_tool(std::string("cat '") + payload.string() + "'" + (stream == std::string("stderr") ? " >&2" : "") +
                 "\n" + c.ending);
      auto channel = std::make_shared<RecordingChannel>();
      // agent status --json is accepted and counts as no work, so these runs leave the work count
      // alone.
      auto id = run({"agent", "status", "--json"}, channel);
      ASSERT_TRUE(id.has_value()) << id.error();
      EXPECT_GT(*id, 0u);
      ASSERT_TRUE(channel->wait_for_end());

      std::vector<OrderedJson> expected;
      for (const auto& line : c.lines) expected.push_back(line_event(stream, line));
      expected.push_back(terminated(c.code));
      EXPECT_EQ(channel->events(), expected);
    }
  }
  // Every run above has ended, so the table and work count must be back at zero.
  EXPECT_TRUE(wait_until_idle());
}

TEST_F(SidecarRunner, PassesArgumentsAndEnvironmentWithoutAShell) {
  write_tool(
      "echo \"bin:$LUMBO_BIN_DIR\"\n"
      "echo \"sidecar:$DROVIK_DESKTOP_SIDECAR\"\n"
      "for a in \"$@\"; do echo \"arg:$a\"; done\n"
      "if [ -p /dev/stdin ]; then echo 'stdin:pipe'; fi");
  auto channel = std::make_shared<RecordingChannel>();
  // codex,cursor passes as one argument and acme.io passes the slug check. Each word comes out as
  // its own arg line because no shell splits the list.
  auto id = run({"agent", "enroll", "--org", "acme.io", "--harness", "codex,cursor"}, channel);
  ASSERT_TRUE(id.has_value()) << id.error();
  ASSERT_TRUE(channel->wait_for_end());
  EXPECT_EQ(channel->lines("stdout"),
            (std::vector<std::string>{"bin:" + display(tools_copy_dir(read_env())), "sidecar:1", "arg:agent",
                                      "arg:enroll", "arg:--org", "arg:acme.io", "arg:--harness", "arg:codex,cursor",
                                      "stdin:pipe"}));
  EXPECT_EQ(channel->events().back(), terminated(0));
}

TEST_F(SidecarRunner, BurstOfLinesArrivesCompleteAndInOrderBeforeTheEnd) {
  // Both streams write 100000 lines at the same time, and each stream must keep its own order.
  // 200001 events means every line plus one terminated.
  write_tool("seq 1 100000 >&2 &\nseq 1 100000\nwait");
  auto channel = std::make_shared<RecordingChannel>();
  auto id = run({"agent", "detect", "--json"}, channel);
  ASSERT_TRUE(id.has_value()) << id.error();
  ASSERT_TRUE(channel->wait_for_end());

  auto events = channel->events();
  ASSERT_EQ(events.size(), 200001u);
  EXPECT_EQ(events.back(), terminated(0));
  for (const char* stream : {"stdout", "stderr"}) {
    auto lines = channel->lines(stream);
    ASSERT_EQ(lines.size(), 100000u) << stream;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      ASSERT_EQ(lines[i], std::to_string(i + 1)) << stream;
    }
  }
}

// login --browser counts as no work; the unenroll run alongside counts, so work is 1 with both
// running.
TEST_F(SidecarRunner, KillEndsTheRunAndReleasesTheWork) {
  write_tool("echo started\nexec sleep 60");
  auto channel = std::make_shared<RecordingChannel>();
  auto id = run({"login", "--browser"}, channel);
  ASSERT_TRUE(id.has_value()) << id.error();
  ASSERT_TRUE(channel->wait_for_line("started"));
  EXPECT_EQ(running_.size(), 1u);

  // A counted run alongside, killed the same way.
  auto counted_channel = std::make_shared<RecordingChannel>();
  auto counted = run({"agent", "unenroll", "--all"}, counted_channel);
  ASSERT_TRUE(counted.has_value()) << counted.error();
  ASSERT_TRUE(counted_channel->wait_for_line("started"));
  EXPECT_EQ(work(), 1u);

  EXPECT_TRUE(kill_sidecar(*id, running_).has_value());
  EXPECT_TRUE(kill_sidecar(*counted, running_).has_value());
  // kill_sidecar removes the entries at once, before the channels have seen the end.
  EXPECT_EQ(running_.size(), 0u);
  ASSERT_TRUE(channel->wait_for_end());
  ASSERT_TRUE(counted_channel->wait_for_end());
  // A killed tool ends by a signal, so terminated carries a null code.
  EXPECT_EQ(channel->events(), (std::vector<OrderedJson>{line_event("stdout", "started"), terminated(std::nullopt)}));
  EXPECT_EQ(counted_channel->events().back(), terminated(std::nullopt));
  EXPECT_TRUE(wait_until_idle());

  // Killing again, or an id that never ran, does nothing.
  EXPECT_TRUE(kill_sidecar(*id, running_).has_value());
  EXPECT_TRUE(kill_sidecar(*counted, running_).has_value());
  EXPECT_TRUE(kill_sidecar(0xFFFFFFF0u, running_).has_value());
  EXPECT_EQ(work(), 0u);
  // No exit was held, so the Activity callback never ran.
  EXPECT_EQ(exits_, 0);
}

TEST_F(SidecarRunner, HeldExitGoesAheadOnlyAfterTerminatedWasSent) {
  fs::path go = home_.path() / "go";
  write_tool("echo started\nwhile [ ! -e '" + go.string() + "' ]; do sleep 0.01; done\necho finishing\nexit 0");
  auto channel = std::make_shared<RecordingChannel>();
  std::vector<OrderedJson> seen_at_exit;
  // Takes a copy of the events at the moment the held exit goes ahead, to prove terminated was
  // already sent.
  on_exit_ = [&] { seen_at_exit = channel->events(); };

  auto id = run({"agent", "enroll", "--org", "acme"}, channel);
  ASSERT_TRUE(id.has_value()) << id.error();
  ASSERT_TRUE(channel->wait_for_line("started"));
  // A counted run is in progress, so the close is held rather than allowed.
  EXPECT_EQ(activity_.hold_exit(ExitKind::close), HoldAnswer::hold);
  EXPECT_EQ(exits_, 0);

  // Creating the file ends the tool's wait loop, so it prints "finishing" and exits 0.
  home_.write(go, "");
  ASSERT_TRUE(channel->wait_for_end());
  ASSERT_TRUE(wait_until_idle());
  // The held exit goes ahead on the thread that ended the work, just after the count drops.
  ASSERT_TRUE(wait_for_exits(1));
  EXPECT_EQ(seen_at_exit, (std::vector<OrderedJson>{line_event("stdout", "started"),
                                                    line_event("stdout", "finishing"), terminated(0)}));
}

// A tool that cannot start returns the system's error text, and leaves no work counted, no running
// entry, no events and no exit.
TEST_F(SidecarRunner, ToolThatCannotStartFailsAndLeavesTheGateAlone) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string error;
  };
  std::string tool = display(bundle_ / "drovik");
  std::vector<Case> cases = {
      {"missing", [] {}, "cannot run " + tool + ": No such file or directory"},
      {"not executable",
       [&] {
         home_.write(bundle_ / "drovik", "#!/bin/sh\necho ran\n");
         fs::permissions(bundle_ / "drovik", fs::perms::owner_read | fs::perms::owner_write);
       },
       "cannot run " + tool + ": Permission denied"},
      {"a folder", [&] { fs::create_directories(bundle_ / "drovik"); }, "cannot run " + tool + ": Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty bundle folder so the previous case's setup does not carry
    // over.
    fs::remove_all(bundle_);
    fs::create_directories(bundle_);
    c.setup();
    auto channel = std::make_shared<RecordingChannel>();
    auto id = run({"agent", "enroll"}, channel);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error(), c.error);
    EXPECT_EQ(work(), 0u);
    EXPECT_EQ(running_.size(), 0u);
    EXPECT_TRUE(channel->events().empty());
  }
  EXPECT_EQ(exits_, 0);
}

TEST_F(SidecarRunner, RejectedListStartsNothing) {
  fs::path marker = home_.path() / "ran";
  write_tool("touch '" + marker.string() + "'");
  auto channel = std::make_shared<RecordingChannel>();
  // "-rf" is refused because a slug may not start with '-'. The marker file proves the tool never
  // ran.
  auto id = run({"agent", "enroll", "--org", "-rf"}, channel);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error(), "Drovik does not run `drovik agent enroll --org -rf`: \"-rf\" is not a value --org takes");
  EXPECT_EQ(work(), 0u);
  EXPECT_EQ(running_.size(), 0u);
  EXPECT_TRUE(channel->events().empty());
  EXPECT_FALSE(fs::exists(marker));
}

// The tool exits 3 while background children keep its output open. "late" comes 0.2 s later and
// must still arrive inside the 3 s drain_grace. The sleep 300 child never closes the output, so
// the end has to come when the grace runs out.
TEST_F(SidecarRunner, ToolEndsWhileItsChildKeepsTheOutputOpen) {
  fs::path pid_file = home_.path() / "grandchild.pid";
  write_tool(
      "echo before\n"
      "(sleep 0.2; echo late) &\n"
      "sleep 300 &\n"
      "echo $! > '" + pid_file.string() + "'\n"
      "exit 3");
  auto channel = std::make_shared<RecordingChannel>();
  RunnerConfig config;
  config.drain_grace = 3s;
  auto id = run({"agent", "enroll"}, channel, config);
  ASSERT_TRUE(id.has_value()) << id.error();
  // Waits for the end before killing the grandchild, so the end is shown to arrive while the
  // output is still open.
  bool ended = channel->wait_for_end();

  pid_t grandchild = std::stoi(testing::read_file(pid_file));
  ::kill(grandchild, SIGKILL);
  ASSERT_TRUE(ended);
  // Lines written shortly after the tool ended still arrive, before its end.
  EXPECT_EQ(channel->events(),
            (std::vector<OrderedJson>{line_event("stdout", "before"), line_event("stdout", "late"), terminated(3)}));
  EXPECT_TRUE(wait_until_idle());
}

// After a kill, a child still holding the output must not keep the run from ending with a null
// code.
TEST_F(SidecarRunner, KilledToolWhoseChildHoldsTheOutputStillEnds) {
  fs::path pid_file = home_.path() / "grandchild.pid";
  write_tool("sleep 300 &\necho $! > '" + pid_file.string() + "'\necho started\nwait");
  auto channel = std::make_shared<RecordingChannel>();
  auto id = run({"agent", "enroll"}, channel);
  ASSERT_TRUE(id.has_value()) << id.error();
  ASSERT_TRUE(channel->wait_for_line("started"));
  ASSERT_TRUE(kill_sidecar(*id, running_).has_value());
  bool ended = channel->wait_for_end();
  ::kill(std::stoi(testing::read_file(pid_file)), SIGKILL);
  ASSERT_TRUE(ended);
  EXPECT_EQ(channel->events().back(), terminated(std::nullopt));
  EXPECT_TRUE(wait_until_idle());
}

TEST_F(SidecarRunner, TwoRunsAtOnceKeepTheirOwnChannels) {
  fs::path go = home_.path() / "go";
  // The tool prints its $$, and the test expects that to equal the run id, so the id is the tool's
  // process id.
  write_tool("echo \"$$ ready\"\nwhile [ ! -e '" + go.string() + "' ]; do sleep 0.01; done\necho \"$$ done\" >&2");
  auto first = std::make_shared<RecordingChannel>();
  auto second = std::make_shared<RecordingChannel>();
  auto first_id = run({"agent", "status", "--json"}, first);
  auto second_id = run({"agent", "enroll"}, second);
  ASSERT_TRUE(first_id.has_value()) << first_id.error();
  ASSERT_TRUE(second_id.has_value()) << second_id.error();
  EXPECT_NE(*first_id, *second_id);
  // Both are under way at the same time before either is let go.
  ASSERT_TRUE(first->wait_for_line(std::to_string(*first_id) + " ready"));
  ASSERT_TRUE(second->wait_for_line(std::to_string(*second_id) + " ready"));
  EXPECT_EQ(running_.size(), 2u);
  // Only agent enroll counts as work, so two running tools give a work count of 1.
  EXPECT_EQ(work(), 1u);

  home_.write(go, "");
  ASSERT_TRUE(first->wait_for_end());
  ASSERT_TRUE(second->wait_for_end());
  for (auto [channel, id] : {std::pair{first, *first_id}, std::pair{second, *second_id}}) {
    std::string prefix = std::to_string(id);
    EXPECT_EQ(channel->events(), (std::vector<OrderedJson>{line_event("stdout", prefix + " ready"),
                                                           line_event("stderr", prefix + " done"), terminated(0)}));
  }
  EXPECT_TRUE(wait_until_idle());
}

// The page is gone from the start: the tool still runs to its end, shown by the done file, and
// nothing is recorded.
TEST_F(SidecarRunner, RunGoesOnToItsEndWhenThePageIsGone) {
  fs::path done = home_.path() / "done";
  write_tool("echo one\necho two >&2\ntouch '" + done.string() + "'");
  auto channel = std::make_shared<RecordingChannel>(/*gone=*/true);
  auto id = run({"logout"}, channel);
  ASSERT_TRUE(id.has_value()) << id.error();
  ASSERT_TRUE(wait_until_idle());
  EXPECT_TRUE(fs::exists(done));
  EXPECT_TRUE(channel->events().empty());
}

TEST_F(SidecarRunner, FullChannelStopsTheToolUntilThePageTakesMore) {
  // About 590 KB of output, far more than a pipe and a read hold.
  write_tool("exec seq 1 100000");
  // Takes 1000 events, then blocks the next sender.
  auto channel = std::make_shared<GatedChannel>(1000);
  auto id = run({"agent", "status", "--json"}, channel);
  ASSERT_TRUE(id.has_value()) << id.error();
  ASSERT_TRUE(channel->wait_for_a_waiting_sender());

  // The runner no longer reads, so the tool sleeps in a write (system call 1
  // on this machine) to its full pipe...
  constexpr std::string_view kWrite = "1";
  // Polls for about 60 seconds until the tool sleeps in a write.
  for (int i = 0; i < 6000 && current_syscall(*id) != kWrite; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(current_syscall(*id), kWrite);
  // ...having written no more than the lines taken, one read of the runner
  // and the pipe's capacity (64 KiB each).
  EXPECT_LT(bytes_written(*id), 256u * 1024);
  // Exactly the allowance was taken; the blocked sender holds the next line.
  EXPECT_EQ(channel->taken(), 1000u);
  EXPECT_EQ(running_.size(), 1u);

  // Room again: the tool goes on, and every line arrives in order.
  channel->allow_all();
  ASSERT_TRUE(channel->wait_for_end());
  EXPECT_EQ(channel->sizes().size(), 100000u);
  EXPECT_TRUE(channel->counted_in_order());
  EXPECT_EQ(channel->last(), terminated(0));
  EXPECT_TRUE(wait_until_idle());
}

// Uses the real PageOutbox. schedule_drain does nothing because this test drains by hand. may_wait
// lets every thread except the test thread block, so the runner's senders can wait while the test
// thread, acting as the main loop, never does.
TEST_F(SidecarRunner, PageChannelHoldsTheToolBackUntilThePageAcknowledges) {
  // The real page channel and outbox; the test thread is the main loop.
  const std::thread::id main = std::this_thread::get_id();
  PageOutbox::Hooks hooks;
  hooks.schedule_drain = [] {};
  hooks.may_wait = [main] { return std::this_thread::get_id() != main; };
  const PageOutbox::Limits limits;
  auto outbox = std::make_shared<PageOutbox>(std::move(hooks), limits);
  write_tool("exec seq 1 100000");
  // Channel number 7, which every message in a batch must carry as "c".
  auto id = run({"agent", "status", "--json"}, open_page_channel(7, outbox));
  ASSERT_TRUE(id.has_value()) << id.error();

  // Polls for about 60 seconds until one sender waits on the outbox and the tool sleeps in a
  // write.
  for (int i = 0; i < 6000 && (outbox->waiting_senders() == 0 || current_syscall(*id) != "1"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(outbox->waiting_senders(), 1u);
  ASSERT_EQ(current_syscall(*id), "1");
  EXPECT_LE(outbox->held_bytes(), limits.window_bytes);
  // About half of the 590 KB the tool means to write: what the window holds as
  // messages, one read of the runner and the pipe's capacity.
  EXPECT_LT(bytes_written(*id), 320u * 1024);

  // The page takes and acknowledges batch after batch until the channel ends.
  std::size_t lines = 0;
  bool in_order = true;
  bool ended = false;
  // idle counts only empty takes, so the loop gives up after about 60 seconds with nothing to
  // take.
  for (int idle = 0; !ended && idle < 6000;) {
    auto batch = outbox->take_batch();
    if (!batch) {
      ++idle;
      std::this_thread::sleep_for(10ms);
      continue;
    }
    // While a batch is out, up to 4096 bytes beyond the window are allowed.
    EXPECT_LE(outbox->held_bytes(), limits.window_bytes + 4096);
    // A batch is a JSON array. Each message has "c", and either "end" or the event under "d".
    for (const Json& message : Json::parse(batch->messages)) {
      ASSERT_EQ(message["c"], 7);
      if (message.contains("end")) {
        ended = true;
      } else if (message["d"]["event"] == "stdout") {
        ++lines;
        in_order = in_order && message["d"]["data"] == std::to_string(lines);
      } else {
        EXPECT_EQ(message["d"], terminated(0));
      }
    }
    // The acknowledgement frees room in the window, which lets a blocked sender go on.
    outbox->acknowledge(batch->number);
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(lines, 100000u);
  EXPECT_TRUE(in_order);
  EXPECT_TRUE(wait_until_idle());
}

TEST_F(SidecarRunner, KillEndsAFloodWhileThePageTakesNothing) {
  // yes writes without end, so the run can only end by the kill.
  write_tool("exec yes flood");
  auto channel = std::make_shared<GatedChannel>(100);
  // Counts as work, which the end must release.
  auto id = run({"agent", "enroll"}, channel);
  ASSERT_TRUE(id.has_value()) << id.error();
  ASSERT_TRUE(channel->wait_for_a_waiting_sender());
  EXPECT_EQ(work(), 1u);

  ASSERT_TRUE(kill_sidecar(*id, running_).has_value());
  ASSERT_TRUE(channel->wait_for_end());
  // Output that no longer fits is dropped; the end arrives all the same.
  EXPECT_EQ(channel->taken(), 101u);
  EXPECT_EQ(channel->last(), terminated(std::nullopt));
  EXPECT_TRUE(wait_until_idle());
  EXPECT_EQ(exits_, 0);
}

// Once the page leaves, every send fails at once, so the runner keeps reading and the tool
// finishes, while taken stays at 100.
TEST_F(SidecarRunner, FloodRunsToItsEndOnceThePageHasLeft) {
  fs::path done = home_.path() / "done";
  write_tool("seq 1 100000\ntouch '" + done.string() + "'");
  auto channel = std::make_shared<GatedChannel>(100);
  auto id = run({"agent", "enroll"}, channel);
  ASSERT_TRUE(id.has_value()) << id.error();
  ASSERT_TRUE(channel->wait_for_a_waiting_sender());
  EXPECT_FALSE(fs::exists(done));

  channel->leave();
  ASSERT_TRUE(wait_until_idle());
  EXPECT_TRUE(fs::exists(done));
  EXPECT_EQ(channel->taken(), 100u);
}

// 16, 32 and 64 MiB of x with no break, then a break and "after". The break lands right after a
// full piece, and the expected pieces + 1 sizes allow no empty line there.
TEST_F(SidecarRunner, LineWithoutABreakArrivesInPiecesOfAFixedSize) {
  for (std::size_t mib : {16u, 32u, 64u}) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    std::size_t bytes = mib << 20;
    write_tool("head -c " + std::to_string(bytes) + " /dev/zero | tr '\\0' x\necho\necho after");
    // The allowance never runs out; this channel is used only for its size records.
    auto channel = std::make_shared<GatedChannel>(SIZE_MAX);
    auto id = run({"agent", "status", "--json"}, channel);
    ASSERT_TRUE(id.has_value()) << id.error();
    ASSERT_TRUE(channel->wait_for_end());

    auto sizes = channel->sizes();
    std::size_t pieces = bytes / LineSplitter::kMaxPiece;
    ASSERT_EQ(sizes.size(), pieces + 1);
    // Counts over every size but the last, which is "after".
    EXPECT_EQ(std::count(sizes.begin(), sizes.end() - 1, LineSplitter::kMaxPiece), static_cast<long>(pieces));
    EXPECT_EQ(channel->first_lines()[0], std::string(LineSplitter::kMaxPiece, 'x'));
    EXPECT_EQ(sizes.back(), 5u);  // "after"
    EXPECT_EQ(channel->last(), terminated(0));
  }
  EXPECT_TRUE(wait_until_idle());
}

}  // namespace
}  // namespace drovik
