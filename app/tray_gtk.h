#pragma once
// The tray icon with its two-item menu.
#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <string_view>

#include "app/health.h"

namespace drovik::gtk {

class Tray {
 public:
  using OnItem = std::function<void(std::string_view id)>;

  Tray() = default;
  ~Tray() {
    if (icon_png_) g_bytes_unref(icon_png_);
  }
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // `icon_png` is the picture to show (app/icon_set.h picks it for the scale);
  // the indicator can only show an icon file, so it is written to a folder of
  // its own first (app/tray_icon.h). Returns false when the indicator cannot be built.
  bool build(GBytes* icon_png, OnItem on_item);
  // The picture for the delivery light (app/tray_badge_gtk.cc); main thread.
  void show_light(HealthLight light);

 private:
  static void on_activate(GtkMenuItem* item, gpointer data);

  OnItem on_item_;
  GObject* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::string icon_dir_;   // where the pictures are written; empty when nowhere took them
  std::string icon_name_;  // the plain picture's name
  GBytes* icon_png_ = nullptr;
  HealthLight light_ = HealthLight::unknown;  // shown once the indicator exists
};

}  // namespace drovik::gtk
