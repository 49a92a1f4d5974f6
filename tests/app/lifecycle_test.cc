/*
 * Checks when Lifecycle lets a window close, a menu item or a restart exit the program, and when
 * it hides the window and waits until Activity is neither busy nor running work. App wires the
 * pieces as the program does: when the last busy reason goes away, Activity calls back into
 * on_exit_request and only then asks the window to exit. RecordingWindow logs every shell call, so
 * each case compares the full call sequence. Its lock is needed because work can end on another
 * thread.
 */
#include "app/lifecycle.h"

#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace drovik {
namespace {

// Records what the lifecycle asks of the window shell.
class RecordingWindow : public WindowPort {
 public:
  // Locked like the other members, since the other-thread case reaches the window from the worker
  // thread.
  bool has_main_window() override {
    std::lock_guard lock(mutex_);
    return exists_;
  }
  void hide_main_window() override { record("hide"); }
  void present_main_window() override { record("present"); }
  void exit_program(int code) override { record("exit " + std::to_string(code)); }

  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  void set_exists(bool exists) {
    std::lock_guard lock(mutex_);
    exists_ = exists;
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  // Starts true, so hide and present reach the shell; the drop_window step clears it.
  bool exists_ = true;
  std::vector<std::string> calls_;
};

// The pieces wired as the application wires them: the end-of-work rule asks the
// window shell to exit, which comes back as an exit request.
struct App {
  RecordingWindow window;
  // The callback only touches lifecycle when it runs, which is after App is built. lifecycle is
  // declared after activity and window because its constructor takes references to both.
  Activity activity{[this](int code) {
    if (lifecycle.on_exit_request(ExitRequest::quit)) window.exit_program(code);
  }};
  Lifecycle lifecycle{activity, window};
  // Destroying a Work ends it, so pop_front ends the oldest running work.
  std::deque<Activity::Work> works;

  // The window's close button: a close that goes on closes the last window,
  // which raises an exit request.
  void close() {
    // The window is marked gone before the exit request, as when the last window has closed.
    if (lifecycle.on_close_request() == CloseAnswer::close_window) {
      window.record("closed");
      window.set_exists(false);
      if (lifecycle.on_exit_request(ExitRequest::quit)) window.exit_program(0);
    }
  }
  // Restart is recorded only when Lifecycle lets the exit go on; a busy case shows it hides the
  // window first and is still carried out.
  void restart() {
    if (lifecycle.on_exit_request(ExitRequest::restart)) window.record("restart");
  }
};

enum class Do { close, quit, open, other_item, busy, idle, begin, end, restart, drop_window };

struct LifecycleCase {
  const char* name;
  std::vector<Do> steps;
  std::vector<std::string> calls;
};

// Cases worth noting: a second quit while busy exits at once, but a quit after a held close only
// hides again. Open cancels a held exit, and a later quit is held anew. With two works, exit waits
// for both to end.
TEST(LifecycleTest, StateTable) {
  const std::vector<LifecycleCase> cases = {
      {"close when idle", {Do::close}, {"closed", "exit 0"}},
      {"quit when idle", {Do::quit}, {"exit 0"}},
      {"close while busy hides", {Do::busy, Do::close}, {"hide"}},
      {"close while busy, then not busy: exit", {Do::busy, Do::close, Do::idle}, {"hide", "exit 0"}},
      {"quit while busy, then not busy: exit", {Do::busy, Do::quit, Do::idle}, {"hide", "exit 0"}},
      {"close while work runs: exit when it ends", {Do::begin, Do::close, Do::end}, {"hide", "exit 0"}},
      {"two works: exit after the second",
       {Do::begin, Do::begin, Do::quit, Do::end},
       {"hide"}},
      {"two works, both ended", {Do::begin, Do::begin, Do::quit, Do::end, Do::end}, {"hide", "exit 0"}},
      {"held close, then quit: held once more", {Do::busy, Do::close, Do::quit}, {"hide", "hide"}},
      {"held close, then quit, then not busy", {Do::busy, Do::close, Do::quit, Do::idle}, {"hide", "hide", "exit 0"}},
      {"quit twice while busy exits at once", {Do::busy, Do::quit, Do::quit}, {"hide", "exit 0"}},
      {"open after a held close cancels the exit", {Do::busy, Do::close, Do::open, Do::idle}, {"hide", "present"}},
      {"open after a held quit cancels the exit", {Do::begin, Do::quit, Do::open, Do::end}, {"hide", "present"}},
      {"after open, a close when idle closes",
       {Do::busy, Do::close, Do::open, Do::idle, Do::close},
       {"hide", "present", "closed", "exit 0"}},
      {"after open, a new quit is held again",
       {Do::busy, Do::quit, Do::open, Do::quit, Do::idle},
       {"hide", "present", "hide", "exit 0"}},
      {"open when idle shows the window", {Do::open}, {"present"}},
      {"unknown menu item does nothing", {Do::busy, Do::other_item, Do::idle}, {}},
      {"restart while busy is carried out", {Do::busy, Do::restart}, {"hide", "restart"}},
      {"restart when idle", {Do::restart}, {"restart"}},
      {"no main window: held quit skips the hide", {Do::drop_window, Do::busy, Do::quit, Do::idle}, {"exit 0"}},
      {"no main window: open skips the window", {Do::drop_window, Do::open}, {}},
      {"busy on and off exits nothing", {Do::busy, Do::idle}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new App per case, with SCOPED_TRACE naming the case on any failure.
    App app;
    for (Do step : c.steps) {
      switch (step) {
        case Do::close: app.close(); break;
        case Do::quit: app.lifecycle.on_menu_item("quit"); break;
        case Do::open: app.lifecycle.on_menu_item("open"); break;
        // Any item other than quit and open does nothing, even when the busy flag clears
        // afterwards.
        case Do::other_item: app.lifecycle.on_menu_item("about"); break;
        case Do::busy: app.activity.set_busy(true); break;
        case Do::idle: app.activity.set_busy(false); break;
        case Do::begin: app.works.push_back(app.activity.begin_work()); break;
        case Do::end: app.works.pop_front(); break;
        case Do::restart: app.restart(); break;
        case Do::drop_window: app.window.set_exists(false); break;
      }
    }
    EXPECT_EQ(app.window.calls(), c.calls);
  }
}

// The work is ended on a worker thread after the close was held; joining before the check makes
// sure the exit it triggers has been recorded.
TEST(LifecycleTest, WorkEndingOnAnotherThreadExitsTheProgram) {
  App app;
  auto work = app.activity.begin_work();
  app.close();
  std::thread worker([w = std::move(work)]() mutable { w.end(); });
  worker.join();
  EXPECT_EQ(app.window.calls(), (std::vector<std::string>{"hide", "exit 0"}));
}

}  // namespace
}  // namespace drovik
