#pragma once
// The window shell's side of recording health: turns the page's reports of the
// delivery light into the tray picture and desktop notifications.
#include <gtk/gtk.h>

#include <atomic>
#include <functional>
#include <string>

#include "app/health.h"
#include "app/tray_gtk.h"

namespace drovik::gtk {

class HealthNotifier {
 public:
  struct Hooks {
    std::function<GApplication*()> application;
    std::function<bool()> window_focused;
    std::function<Tray*()> tray;
    std::function<void()> present;  // the tray's "Open Drovik"
  };
  HealthNotifier(Hooks hooks, bool notify) : hooks_(std::move(hooks)), notify_(notify) {}

  // Main thread.
  void report(HealthLight light, const std::string& reason);
  // Any thread: the user's switch, kept here so a report reads no file.
  void set_notify(bool on) { notify_ = on; }

 private:
  void send(std::string_view title, const std::string& reason);
  static void on_open(GSimpleAction* action, GVariant* parameter, gpointer self);

  Hooks hooks_;
  std::atomic<bool> notify_;
  HealthWatch watch_;
  bool action_added_ = false;
};

}  // namespace drovik::gtk
