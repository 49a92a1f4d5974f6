#include "app/shell_gtk.h"

#include <sys/wait.h>

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "app/color_scheme.h"
#include "app/icon_set.h"
#include "app/shortcuts_gtk.h"
#include "app/window_fit.h"
#include "platform/app_scheme.h"
#include "platform/app_scheme_gtk.h"
#include "records/env.h"

namespace drovik::gtk {
namespace {

constexpr char kApplicationId[] = "dev.drovik.Desktop";
constexpr char kTitle[] = "Drovik";
// The scheme the web view will report to the page, from the same settings.
ColorScheme scheme_at_start() {
  gboolean prefer_dark = FALSE;
  gchar* theme_name = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
               &theme_name, nullptr);
  std::string name = theme_name ? theme_name : "";
  g_free(theme_name);
  const char* variable = g_getenv("GTK_THEME");
  return color_scheme_of(prefer_dark, name,
                         variable ? std::optional<std::string_view>(variable) : std::nullopt);
}

bool on_wayland() {
#ifdef GDK_WINDOWING_WAYLAND
  return GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default());
#else
  return false;
#endif
}

GdkPixbuf* icon_picture(GBytes* png) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(png);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
  g_object_unref(stream);
  return pixbuf;
}

// The monitor the window opens on: the primary one, else the first.
GdkMonitor* start_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  return monitor ? monitor : gdk_display_get_monitor(display, 0);
}

WindowSize default_size() {
  GdkMonitor* monitor = start_monitor();
  if (!monitor) return fit_default_size({0, 0});
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return fit_default_size({area.width, area.height});
}

void version_numbers(guint64& major, guint64& minor, guint64& micro) {
  unsigned parts[3] = {0, 0, 0};
  std::string text(kAppVersion);
  std::sscanf(text.c_str(), "%u.%u.%u", &parts[0], &parts[1], &parts[2]);
  major = parts[0];
  minor = parts[1];
  micro = parts[2];
}

}  // namespace

DesktopShell::DesktopShell(Options options) : options_(options) {}

int DesktopShell::run(const char* argv0) {
  // The window's X11 class is the application id, as the desktop entry's name and
  // StartupWMClass are, so docks and menus group the window with its launcher.
  // Parsing the (empty) toolkit options sets a class derived from the program
  // name; ours replaces it before the display is opened, which is when GDK
  // takes it.
  gtk_parse_args(nullptr, nullptr);
  if (!options_.keep_program_class) gdk_set_program_class(kApplicationId);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("error while building the Drovik desktop app: cannot open the display\n", stderr);
    return 1;
  }
  // GTK 3 gives a Wayland toplevel the program name as its app id; there it is
  // the desktop entry's id too. X11 keeps the program name as its instance name.
  if (on_wayland()) g_set_prgname(kApplicationId);
  app_ = gtk_application_new(kApplicationId, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
  // Only the program name: the app takes no arguments, and GApplication must
  // not treat anything else as files to open.
  char* args[] = {const_cast<char*>(argv0), nullptr};
  int status = g_application_run(G_APPLICATION(app_), 1, args);
  return status != 0 ? status : exit_code_;
}

void DesktopShell::on_activate(GtkApplication*, gpointer data) {
  auto* self = static_cast<DesktopShell*>(data);
  if (self->activated_) return;
  self->activated_ = true;
  // The loop ends only when the lifecycle says so, not when the last window goes.
  g_application_hold(G_APPLICATION(self->app_));
  for (int pid : self->orphans_) {
    // One that has already ended is reaped here; GLib reaps the others as they end.
    if (waitpid(pid, nullptr, WNOHANG) == 0) g_child_watch_add(pid, [](GPid, gint, gpointer) {}, nullptr);
  }
  self->build_window();
  // The tray and the launch thread follow the window in an idle turn, so the
  // loop first answers the web process's requests for the page.
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* shell = static_cast<DesktopShell*>(data);
        shell->build_tray();
        if (shell->on_ready_) shell->on_ready_();
        return G_SOURCE_REMOVE;
      },
      self);
}

void DesktopShell::build_window() {
  // Every size carried, so title bars and switchers pick one that fits their scale.
  GList* icons = nullptr;
  for (int size : kIconSizes) {
    GBytes* png = g_resources_lookup_data(icon_resource(size).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!png) continue;
    if (GdkPixbuf* pixbuf = icon_picture(png)) icons = g_list_append(icons, pixbuf);
    g_bytes_unref(png);
  }
  if (icons) gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);

  context_ = webkit_web_context_new_ephemeral();
  register_app_scheme(context_);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                            content, "is-controlled-by-automation",
                                            options_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  view_ = WEBKIT_WEB_VIEW(view);
  g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
  // The page's own background, so no other colour shows before its first paint.
  const Rgb rgb = page_background(scheme_at_start());
  const GdkRGBA background = {rgb.r / 255.0, rgb.g / 255.0, rgb.b / 255.0, 1.0};
  webkit_web_view_set_background_color(view_, &background);
  bridge_.attach(content, view_);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  if (options_.automation) g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);

  GtkWidget* window = gtk_application_window_new(app_);
  window_ = window;
  g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
  GtkCssProvider* css = gtk_css_provider_new();
  char window_css[64];
  std::snprintf(window_css, sizeof window_css, "window { background-color: #%02x%02x%02x; }", rgb.r, rgb.g, rgb.b);
  gtk_css_provider_load_from_data(css, window_css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_window_set_title(GTK_WINDOW(window), kTitle);
  const WindowSize size = default_size();
  gtk_window_set_default_size(GTK_WINDOW(window), size.width, size.height);
  GdkGeometry hints{};
  hints.min_width = kMinimumWindowSize.width;
  hints.min_height = kMinimumWindowSize.height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  gtk_container_add(GTK_CONTAINER(window), view);
  install_shortcuts(app_, GTK_WINDOW(window), [this] {
    if (lifecycle_) lifecycle_->on_menu_item("quit");
  });

  // The X server fills a newly mapped window with its background long before
  // GTK draws the first frame; give it the page's colour too. Only where the
  // toplevel is the content area: under client-side decorations it also holds
  // the title bar and the shadow margin, which GDK would fill with it at every
  // frame (a band of page colour around the window), and Wayland shows nothing
  // before GTK's first frame anyway.
  gtk_widget_realize(window);
  GtkStyleContext* style = gtk_widget_get_style_context(window);
  if (!on_wayland() && !gtk_style_context_has_class(style, "csd") &&
      !gtk_style_context_has_class(style, "solid-csd")) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_rgba(gtk_widget_get_window(window), &background);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  const std::string start_page(kStartPage);
  webkit_web_view_load_uri(view_, start_page.c_str());
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
}

void DesktopShell::build_tray() {
  activation_.listen();
  GdkMonitor* monitor = start_monitor();
  const int scale = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
  GBytes* picture = g_resources_lookup_data(icon_resource(tray_picture_size(scale)).c_str(),
                                            G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  bool built = tray_.build(picture, [this](std::string_view id) {
    if (lifecycle_) lifecycle_->on_menu_item(id);
  });
  if (picture) g_bytes_unref(picture);
  if (!built) {
    std::fputs("error while running the Drovik desktop app: cannot build the tray icon\n", stderr);
    exit_program(1);
  }
}

gboolean DesktopShell::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<DesktopShell*>(data);
  if (!self->lifecycle_) return TRUE;
  switch (self->lifecycle_->on_close_request()) {
    case CloseAnswer::keep_window:
      break;
    case CloseAnswer::close_window:
      // It was the only window, so its closing is an exit request.
      if (self->window_) gtk_widget_destroy(self->window_);
      self->exit_request(ExitRequest::quit);
      break;
  }
  return TRUE;
}

void DesktopShell::exit_request(ExitRequest request) {
  if (!lifecycle_) return;
  if (!lifecycle_->on_exit_request(request)) return;
  switch (request) {
    case ExitRequest::quit:
      break;
    case ExitRequest::restart:
      restart_ = true;
      break;
  }
  exit_program(0);
}

void DesktopShell::post_exit_request() {
  g_idle_add(
      [](gpointer data) -> gboolean {
        static_cast<DesktopShell*>(data)->exit_request(ExitRequest::quit);
        return G_SOURCE_REMOVE;
      },
      this);
}

void DesktopShell::post_restart() {
  g_idle_add(
      [](gpointer data) -> gboolean {
        static_cast<DesktopShell*>(data)->exit_request(ExitRequest::restart);
        return G_SOURCE_REMOVE;
      },
      this);
}

void DesktopShell::hide_main_window() {
  if (window_) gtk_widget_hide(window_);
}

void DesktopShell::present_main_window() {
  if (!window_) return;
  // On Wayland a present without an activation token is only a request for
  // attention (GNOME turns it into a "ready" notice, Weston ignores it), and a
  // minimised window is not even known to be one. With the host's token the
  // present activates the window; without one, a window that is up but not in
  // front is unmapped first, since a toplevel mapped anew is shown.
  const std::string token = activation_.take();
#ifdef GDK_WINDOWING_WAYLAND
  if (on_wayland() && !token.empty()) {
    gdk_wayland_display_set_startup_notification_id(gdk_display_get_default(), token.c_str());
  } else if (on_wayland() && gtk_widget_get_visible(window_) && !gtk_window_is_active(GTK_WINDOW(window_))) {
    gtk_widget_hide(window_);
  }
#endif
  gtk_widget_show(window_);
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_window_present(GTK_WINDOW(window_));
}

void DesktopShell::exit_program(int code) {
  exit_code_ = code;
  if (app_) g_application_quit(G_APPLICATION(app_));
}

gboolean DesktopShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // The page opens outside addresses through the opener, never in its own view.
      if (uri && is_app_uri(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      return FALSE;
  }
  return FALSE;
}

GtkWidget* DesktopShell::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void DesktopShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "drovik-desktop");
  guint64 major, minor, micro;
  version_numbers(major, minor, micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

WebKitWebView* DesktopShell::on_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<DesktopShell*>(data)->view_;
}

void DesktopShell::on_view_close(WebKitWebView*, gpointer data) {
  // The WebDriver session has ended: the app goes with it.
  static_cast<DesktopShell*>(data)->exit_program(0);
}

}  // namespace drovik::gtk
