#pragma once
// The tray icon with its two-item menu.
#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <string_view>

namespace drovik::gtk {

class Tray {
 public:
  using OnItem = std::function<void(std::string_view id)>;

  Tray() = default;
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // `icon_png` is the picture to show (app/icon_set.h picks it for the scale);
  // the indicator can only show an icon file, so it is written to a folder of
  // its own first (app/tray_icon.h). Returns false when the indicator cannot be built.
  bool build(GBytes* icon_png, OnItem on_item);

 private:
  static void on_activate(GtkMenuItem* item, gpointer data);

  OnItem on_item_;
  GObject* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
};

}  // namespace drovik::gtk
