#pragma once
// The busy gate: counts native work, holds the page's busy report and a pending exit.
#include <functional>
#include <mutex>
#include <optional>

namespace drovik {

enum class ExitKind { close, quit };
enum class HoldAnswer { hold, go_on };

class Activity {
 public:
  // `request_exit` is called with exit code 0 by the end-of-work rule, after the
  // lock has been released, on whatever thread ended the last work.
  explicit Activity(std::function<void(int)> request_exit);

  // Begin work on construction, end work on destruction; move-only.
  class Work {
   public:
    Work() = default;
    Work(Work&& other) noexcept;
    Work& operator=(Work&& other) noexcept;
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;
    ~Work();
    bool active() const { return owner_ != nullptr; }
    void end();

   private:
    friend class Activity;
    explicit Work(Activity* owner) : owner_(owner) {}
    Activity* owner_ = nullptr;
  };

  [[nodiscard]] Work begin_work();
  void set_busy(bool busy);
  HoldAnswer hold_exit(ExitKind kind);
  void clear_exit_request();

  struct Snapshot {
    unsigned work_in_progress = 0;
    bool busy = false;
    std::optional<ExitKind> exit_requested;
  };
  Snapshot snapshot() const;

 private:
  void end_work();

  std::function<void(int)> request_exit_;
  mutable std::mutex mutex_;
  Snapshot state_;
};

}  // namespace drovik
