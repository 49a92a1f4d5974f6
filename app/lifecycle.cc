/*
 * Turns the busy gate's answers into window steps: a held close or exit hides the window instead,
 * and the tray items reopen or quit the program.
 */
#include "app/lifecycle.h"

namespace drovik {

CloseAnswer Lifecycle::on_close_request() {
  if (activity_.hold_exit(ExitKind::close) == HoldAnswer::hold) {
    if (window_.has_main_window()) window_.hide_main_window();
    return CloseAnswer::keep_window;
  }
  return CloseAnswer::close_window;
}

bool Lifecycle::on_exit_request(ExitRequest request) {
  if (activity_.hold_exit(ExitKind::quit) == HoldAnswer::go_on) return true;
  if (window_.has_main_window()) window_.hide_main_window();
  // A restart is never cancelled, even when the gate asked to hold it.
  return request == ExitRequest::restart;
}

void Lifecycle::on_menu_item(std::string_view id) {
  if (id == "open") {
    // Opening clears the gate's exit request before the window is shown again.
    activity_.clear_exit_request();
    if (window_.has_main_window()) window_.present_main_window();
  } else if (id == "quit") {
    // Quit passes through the same gate as any exit request, so a held quit only hides the window.
    if (on_exit_request(ExitRequest::quit)) window_.exit_program(0);
  }
}

}  // namespace drovik
