/*
 * Implements the busy gate: a mutex guards the count of native work, the page's busy flag and the
 * pending exit kind. Work handles end their count when destroyed. When the last work ends, or busy
 * clears, while an exit is pending, the exit callback runs with code 0 outside the lock.
 */
#include "base/activity.h"

#include <utility>

namespace drovik {

Activity::Activity(std::function<void(int)> request_exit) : request_exit_(std::move(request_exit)) {}

// Moving transfers ownership and leaves the source inactive, so only one handle ends the work.
Activity::Work::Work(Work&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}

Activity::Work& Activity::Work::operator=(Work&& other) noexcept {
  if (this != &other) {
    // Ends the work this handle already held before it takes the other's.
    end();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

Activity::Work::~Work() { end(); }

void Activity::Work::end() {
  // The exchange makes end idempotent: a second call, or the destructor after end, does nothing.
  if (auto* owner = std::exchange(owner_, nullptr)) owner->end_work();
}

Activity::Work Activity::begin_work() {
  std::lock_guard lock(mutex_);
  ++state_.work_in_progress;
  return Work(this);
}

void Activity::end_work() {
  {
    std::lock_guard lock(mutex_);
    unsigned before = state_.work_in_progress;
    // The zero check keeps a stray end from wrapping the unsigned count.
    if (before > 0) --state_.work_in_progress;
    // Goes on only when the count was at most 1 before, an exit is pending and the page is not
    // busy.
    if (before > 1 || !state_.exit_requested || state_.busy) return;
  }
  // The callback runs outside the lock, so it can call back into Activity without deadlocking on
  // mutex_.
  if (request_exit_) request_exit_(0);
}

void Activity::set_busy(bool busy) {
  {
    std::lock_guard lock(mutex_);
    state_.busy = busy;
    // Busy turning false releases a pending exit when no work remains.
    if (!state_.exit_requested || state_.work_in_progress != 0 || busy) return;
  }
  if (request_exit_) request_exit_(0);
}

HoldAnswer Activity::hold_exit(ExitKind kind) {
  std::lock_guard lock(mutex_);
  bool occupied = state_.work_in_progress > 0 || state_.busy;
  if (!occupied) return HoldAnswer::go_on;
  // A pending close can be upgraded to quit; any other exit that is already pending is not held
  // twice, so a repeated request goes on.
  if (!state_.exit_requested || (kind == ExitKind::quit && *state_.exit_requested == ExitKind::close)) {
    state_.exit_requested = kind;
    return HoldAnswer::hold;
  }
  return HoldAnswer::go_on;
}

void Activity::clear_exit_request() {
  std::lock_guard lock(mutex_);
  // Clearing the request lets the next exit made while occupied be held again.
  state_.exit_requested.reset();
}

Activity::Snapshot Activity::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

}  // namespace drovik
