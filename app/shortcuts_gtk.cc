#include "app/shortcuts_gtk.h"

namespace drovik::gtk {
namespace {

void on_close(GSimpleAction*, GVariant*, gpointer window) {
  // The same delete event a window manager's close request produces.
  gtk_window_close(GTK_WINDOW(window));
}

void on_quit(GSimpleAction*, GVariant*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }

}  // namespace

void install_shortcuts(GtkApplication* app, GtkWindow* window, std::function<void()> quit) {
  GSimpleAction* close = g_simple_action_new("close", nullptr);
  g_signal_connect(close, "activate", G_CALLBACK(on_close), window);
  g_action_map_add_action(G_ACTION_MAP(window), G_ACTION(close));
  g_object_unref(close);

  // Lives as long as the application, which lives until the process ends.
  auto* held = new std::function<void()>(std::move(quit));
  GSimpleAction* quit_action = g_simple_action_new("quit", nullptr);
  g_signal_connect(quit_action, "activate", G_CALLBACK(on_quit), held);
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(quit_action));
  g_object_unref(quit_action);

  const char* close_keys[] = {"<Control>w", nullptr};
  const char* quit_keys[] = {"<Control>q", nullptr};
  gtk_application_set_accels_for_action(app, "win.close", close_keys);
  gtk_application_set_accels_for_action(app, "app.quit", quit_keys);
}

}  // namespace drovik::gtk
