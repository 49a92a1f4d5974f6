#pragma once
// The window shell: the GTK application, the main window with its web view on
// the embedded front end, the tray, and the lifecycle wiring between them.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <vector>

#include "app/activation_token_gtk.h"
#include "app/lifecycle.h"
#include "app/tray_gtk.h"
#include "platform/bridge_gtk.h"

namespace drovik::gtk {

class DesktopShell final : public WindowPort {
 public:
  struct Options {
    // WebDriver drives the window: the view is built for automation and a
    // session's end closes the app.
    bool automation = false;
    // GTK's --class was given: it names the window's class instead of the application id.
    bool keep_program_class = false;
  };

  explicit DesktopShell(Options options);
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  // Wiring, before run(); everything given outlives the loop.
  Bridge& bridge() { return bridge_; }
  void set_lifecycle(Lifecycle* lifecycle) { lifecycle_ = lifecycle; }
  // Processes to reap once the loop runs; they have no other parent.
  void reap_when_done(std::vector<int> pids) { orphans_ = std::move(pids); }
  // Runs on the main thread once the window and the tray are up.
  void set_on_ready(std::function<void()> on_ready) { on_ready_ = std::move(on_ready); }

  // Runs the event loop until the program exits; returns the exit code.
  int run(const char* argv0);
  bool restart_requested() const { return restart_; }

  // Any thread: raise an exit request, or a restart, on the main loop.
  void post_exit_request();
  void post_restart();

  // Main thread: what the health notifier needs.
  GApplication* application() { return app_ ? G_APPLICATION(app_) : nullptr; }
  bool main_window_focused() {
    return window_ && gtk_widget_get_visible(window_) && gtk_window_is_active(GTK_WINDOW(window_));
  }
  Tray* tray() { return &tray_; }

  // WindowPort; main thread.
  bool has_main_window() override { return window_ != nullptr; }
  void hide_main_window() override;
  void present_main_window() override;
  void exit_program(int code) override;

 private:
  static void on_activate(GtkApplication* app, gpointer self);
  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
  static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_create_web_view(WebKitAutomationSession* session, gpointer self);
  static void on_view_close(WebKitWebView* view, gpointer self);

  void build_window();
  void build_tray();
  void exit_request(ExitRequest request);

  Options options_;
  Bridge bridge_;
  Tray tray_;
  ActivationTokens activation_;
  Lifecycle* lifecycle_ = nullptr;
  std::function<void()> on_ready_;
  std::vector<int> orphans_;
  GtkApplication* app_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  GtkWidget* window_ = nullptr;   // weak: cleared when destroyed
  WebKitWebView* view_ = nullptr;  // weak
  bool activated_ = false;
  bool restart_ = false;
  int exit_code_ = 0;
};

}  // namespace drovik::gtk
