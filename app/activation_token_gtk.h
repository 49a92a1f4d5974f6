#pragma once
// Activation tokens a StatusNotifier host hands the tray item before it acts on
// a click (`ProvideXdgActivationToken` of org.kde.StatusNotifierItem). On Wayland
// a window may only take the focus with such a token; the indicator library does
// not know the method, so it is caught on the session bus before the library
// sees it, and answered here.
#include <gio/gio.h>

#include <chrono>
#include <mutex>
#include <string>

namespace drovik::gtk {

class ActivationTokens {
 public:
  ActivationTokens() = default;
  ActivationTokens(const ActivationTokens&) = delete;
  ActivationTokens& operator=(const ActivationTokens&) = delete;

  // Main thread, once; without a session bus there is nothing to catch.
  void listen();

  // Main thread: the token handed over for the click being answered now, and
  // forgets it; empty when none came in the last few seconds.
  std::string take();

 private:
  static GDBusMessage* on_message(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                                  gpointer self);

  // Written on GDBus's worker thread, read on the main thread.
  std::mutex mutex_;
  std::string token_;
  std::chrono::steady_clock::time_point received_;
};

}  // namespace drovik::gtk
