#pragma once
// The opener and the restart for the page, through GIO and the session bus.
#include <functional>

#include "base/shell_actions.h"

namespace drovik::gtk {

class GioShellActions final : public ShellActions {
 public:
  // `restart` raises the restart on the main loop; it is called on the thread
  // that runs the command.
  explicit GioShellActions(std::function<void()> restart) : restart_(std::move(restart)) {}

  // These may block briefly (a file manager being started over D-Bus), so the
  // commands that call them run off the main thread; none touches GTK.
  Status open_url(const std::string& address) override;
  Status open_path(const std::filesystem::path& path) override;
  Status reveal_path(const std::filesystem::path& path) override;
  void restart() override { restart_(); }

 private:
  std::function<void()> restart_;
};

}  // namespace drovik::gtk
