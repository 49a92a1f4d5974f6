#pragma once
// What a close request, an exit request and the tray's items do. The decisions are
// the busy gate's; this turns its answers into window steps through `WindowPort`.
#include <string_view>

#include "base/activity.h"

namespace drovik {

// The window-shell steps the lifecycle needs; the platform implements them and
// tests record them. Every step may fail silently.
class WindowPort {
 public:
  virtual ~WindowPort() = default;
  virtual bool has_main_window() = 0;
  virtual void hide_main_window() = 0;
  // Show, unminimize and focus, in that order.
  virtual void present_main_window() = 0;
  // Ends the event loop; the program then exits with `code`.
  virtual void exit_program(int code) = 0;
};

enum class ExitRequest { quit, restart };
enum class CloseAnswer { keep_window, close_window };

class Lifecycle {
 public:
  Lifecycle(Activity& activity, WindowPort& window) : activity_(activity), window_(window) {}

  // A close request for the main window. On close_window the window may close;
  // the caller then raises an exit request, since it was the last window.
  CloseAnswer on_close_request();
  // Returns true when the program goes on to exit (a restart always does).
  bool on_exit_request(ExitRequest request);
  // "open", "quit", anything else ignored.
  void on_menu_item(std::string_view id);

 private:
  Activity& activity_;
  WindowPort& window_;
};

}  // namespace drovik
