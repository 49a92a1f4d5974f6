/*
 * Tests Activity, which counts open work tokens and a busy flag and answers each close or quit
 * request with hold or go on. A held request is kept, and the exit callback fires once no work is
 * open and busy is false. The Decisions table drives one Activity call per step and checks the
 * exit count after every step. It then checks the final snapshot. The remaining tests cover moving
 * and destroying Work tokens, which thread runs the callback, and exact counting under concurrent
 * begin/end.
 */
#include "base/activity.h"

#include <atomic>
#include <deque>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace drovik {
namespace {

// Each op maps to exactly one Activity call in the switch of the Decisions test; begin and end act
// on work tokens rather than on Activity directly.
enum class Op { begin, end, busy, idle, hold_close, hold_quit, clear };

struct Step {
  Op op;
  // Compared against the return of hold_exit, so only hold_close and hold_quit steps need it; an
  // unset answer on those steps would expect nullopt.
  std::optional<HoldAnswer> answer = std::nullopt;  // for the hold steps
  // Cumulative: the number of exit callbacks seen from the first step through this one, not just
  // during this step.
  int exits_after = 0;                              // exit requests made so far
};

// The last three fields are the expected snapshot after all steps: open work count, busy flag and
// the pending exit kind, if any.
struct ActivityCase {
  const char* name;
  std::vector<Step> steps;
  unsigned work;
  bool busy;
  std::optional<ExitKind> exit_requested;
};

// Short aliases keep each table row on one line.
constexpr auto hold = HoldAnswer::hold;
constexpr auto go_on = HoldAnswer::go_on;

TEST(ActivityTest, Decisions) {
  // Note the asymmetry the table pins down: a quit after a held close is held and replaces the
  // pending kind, but a close after a held quit goes on and the pending kind stays quit.
  const std::vector<ActivityCase> cases = {
      {"free gate lets a close go on", {{Op::hold_close, go_on}}, 0, false, std::nullopt},
      {"free gate lets a quit go on", {{Op::hold_quit, go_on}}, 0, false, std::nullopt},
      {"busy true then false with nothing pending", {{Op::busy}, {Op::idle}}, 0, false, std::nullopt},
      {"not busy with nothing pending", {{Op::idle}}, 0, false, std::nullopt},
      {"work holds a close", {{Op::begin}, {Op::hold_close, hold}}, 1, false, ExitKind::close},
      {"busy holds a quit", {{Op::busy}, {Op::hold_quit, hold}}, 0, true, ExitKind::quit},
      {"second quit goes on", {{Op::busy}, {Op::hold_quit, hold}, {Op::hold_quit, go_on}}, 0, true, ExitKind::quit},
      {"second close goes on", {{Op::busy}, {Op::hold_close, hold}, {Op::hold_close, go_on}}, 0, true, ExitKind::close},
      {"quit after a held close is held again",
       {{Op::busy}, {Op::hold_close, hold}, {Op::hold_quit, hold}}, 0, true, ExitKind::quit},
      {"close after a held quit goes on",
       {{Op::busy}, {Op::hold_quit, hold}, {Op::hold_close, go_on}}, 0, true, ExitKind::quit},
      {"held exit, then not busy: exit", {{Op::busy}, {Op::hold_close, hold}, {Op::idle, {}, 1}}, 0, false,
       ExitKind::close},
      {"held exit, busy again: nothing", {{Op::busy}, {Op::hold_close, hold}, {Op::busy}}, 0, true, ExitKind::close},
      {"held exit while work runs: exit when it ends",
       {{Op::begin}, {Op::hold_quit, hold}, {Op::end, {}, 1}}, 0, false, ExitKind::quit},
      {"two works and a held exit: exit after the second",
       {{Op::begin}, {Op::begin}, {Op::hold_quit, hold}, {Op::end, {}, 0}, {Op::end, {}, 1}}, 0, false,
       ExitKind::quit},
      {"work ends while busy: wait for not busy",
       {{Op::begin}, {Op::busy}, {Op::hold_close, hold}, {Op::end, {}, 0}, {Op::idle, {}, 1}}, 0, false,
       ExitKind::close},
      {"not busy while work runs: wait for the work",
       {{Op::begin}, {Op::busy}, {Op::hold_close, hold}, {Op::idle, {}, 0}, {Op::end, {}, 1}}, 0, false,
       ExitKind::close},
      {"cleared request: no exit when busy ends",
       {{Op::busy}, {Op::hold_close, hold}, {Op::clear}, {Op::idle, {}, 0}}, 0, false, std::nullopt},
      {"cleared request: no exit when work ends",
       {{Op::begin}, {Op::hold_quit, hold}, {Op::clear}, {Op::end, {}, 0}}, 0, false, std::nullopt},
      {"cleared request: a new close is held again",
       {{Op::busy}, {Op::hold_quit, hold}, {Op::clear}, {Op::hold_close, hold}}, 0, true, ExitKind::close},
      {"work ends with nothing pending", {{Op::begin}, {Op::end}}, 0, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int exits = 0;
    std::vector<int> codes;
    // Records every exit code; after the steps each recorded code must be 0.
    Activity activity([&](int code) {
      ++exits;
      codes.push_back(code);
    });
    // A deque so that Op::end pops the oldest token; popping destroys it, which ends its work, as
    // TokenDestructionEndsTheWork shows.
    std::deque<Activity::Work> works;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = c.steps[i];
      switch (step.op) {
        case Op::begin: works.push_back(activity.begin_work()); break;
        case Op::end: works.pop_front(); break;
        case Op::busy: activity.set_busy(true); break;
        case Op::idle: activity.set_busy(false); break;
        case Op::hold_close: EXPECT_EQ(activity.hold_exit(ExitKind::close), step.answer); break;
        case Op::hold_quit: EXPECT_EQ(activity.hold_exit(ExitKind::quit), step.answer); break;
        case Op::clear: activity.clear_exit_request(); break;
      }
      // Checked after each step, so an exit that fires one step early or late fails at that step.
      EXPECT_EQ(exits, step.exits_after);
    }
    auto state = activity.snapshot();
    EXPECT_EQ(state.work_in_progress, c.work);
    EXPECT_EQ(state.busy, c.busy);
    EXPECT_EQ(state.exit_requested, c.exit_requested);
    for (int code : codes) EXPECT_EQ(code, 0);
  }
}

// Ending a token twice, ending a moved-from token, or assigning over a live token must each lower
// the count at most once.
TEST(ActivityTest, MovedWorkEndsOnce) {
  int exits = 0;
  Activity activity([&](int) { ++exits; });
  Activity::Work first = activity.begin_work();
  Activity::Work keeper = activity.begin_work();
  activity.set_busy(true);
  ASSERT_EQ(activity.hold_exit(ExitKind::quit), HoldAnswer::hold);
  // Two works are still open, so dropping busy alone must not exit.
  activity.set_busy(false);

  Activity::Work moved(std::move(first));
  EXPECT_FALSE(first.active());
  EXPECT_TRUE(moved.active());
  first.end();  // a moved-from token ends nothing
  EXPECT_EQ(activity.snapshot().work_in_progress, 2u);

  moved.end();
  // The second end is a no-op: the count drops from 2 to 1, not to 0.
  moved.end();
  EXPECT_EQ(activity.snapshot().work_in_progress, 1u);
  EXPECT_EQ(exits, 0);

  Activity::Work assigned;
  EXPECT_FALSE(assigned.active());
  assigned = std::move(keeper);
  EXPECT_EQ(activity.snapshot().work_in_progress, 1u);
  assigned = Activity::Work();  // assigning over a live token ends it
  EXPECT_EQ(activity.snapshot().work_in_progress, 0u);
  // The last open work ended while a quit was held and busy was false, so exactly one exit fired.
  EXPECT_EQ(exits, 1);
}

TEST(ActivityTest, TokenDestructionEndsTheWork) {
  Activity activity([](int) {});
  {
    auto work = activity.begin_work();
    EXPECT_EQ(activity.snapshot().work_in_progress, 1u);
  }
  EXPECT_EQ(activity.snapshot().work_in_progress, 0u);
}

// The exit callback runs on whichever thread ends the last work, not on the thread that held the
// exit.
TEST(ActivityTest, WorkEndedOnAnotherThreadRequestsExitThere) {
  std::atomic<int> exits = 0;
  std::thread::id exit_thread;
  Activity activity([&](int) {
    exit_thread = std::this_thread::get_id();
    ++exits;
  });
  auto work = activity.begin_work();
  ASSERT_EQ(activity.hold_exit(ExitKind::close), HoldAnswer::hold);
  std::thread::id worker_id;
  // The token is moved into the lambda, so the work ends inside the worker thread.
  std::thread worker([&, w = std::move(work)]() mutable {
    worker_id = std::this_thread::get_id();
    w.end();
  });
  worker.join();
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(exit_thread, worker_id);
  EXPECT_EQ(activity.snapshot().work_in_progress, 0u);
}

// Eight threads each begin and end 200 works, 1600 pairs in all; the guard keeps the count at
// least 1, so the held quit must not fire until it ends.
TEST(ActivityTest, ConcurrentWorkIsCountedExactly) {
  std::atomic<int> exits = 0;
  Activity activity([&](int) { ++exits; });
  auto guard = activity.begin_work();
  ASSERT_EQ(activity.hold_exit(ExitKind::quit), HoldAnswer::hold);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // Each token is destroyed at the end of its iteration, ending its work at once.
      for (int i = 0; i < 200; ++i) auto work = activity.begin_work();
    });
  }
  for (auto& thread : threads) thread.join();
  // Back to exactly 1 shows no increment or decrement was lost.
  EXPECT_EQ(activity.snapshot().work_in_progress, 1u);
  EXPECT_EQ(exits, 0);
  guard.end();
  EXPECT_EQ(exits, 1);
}

}  // namespace
}  // namespace drovik
