#pragma once
// Ctrl+W and Ctrl+Q. They take the paths of the title bar's close button and of
// the tray's "Quit Drovik", so the busy gate holds them back the same way.
#include <gtk/gtk.h>

#include <functional>

namespace drovik::gtk {

// Adds `win.close` (Ctrl+W: the window's own close request, as the title bar
// sends it) and `app.quit` (Ctrl+Q: `quit`) with their accelerators. The
// accelerators are the window's, so they act before the web view sees the keys.
void install_shortcuts(GtkApplication* app, GtkWindow* window, std::function<void()> quit);

}  // namespace drovik::gtk
