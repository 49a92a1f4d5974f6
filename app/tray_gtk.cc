#include "app/tray_gtk.h"

#include <libayatana-appindicator/app-indicator.h>

#include <array>
#include <filesystem>
#include <string>

#include "app/tray_icon.h"

namespace drovik::gtk {
namespace {

constexpr char kIndicatorId[] = "drovik-desktop";
constexpr char kIconName[] = "drovik-desktop-tray";
constexpr char kTitle[] = "Drovik";

struct MenuEntry {
  const char* id;
  const char* text;
};
constexpr std::array<MenuEntry, 2> kMenu = {{{"open", "Open Drovik"}, {"quit", "Quit Drovik"}}};

// The folder the indicator reads the icon from: the user's runtime folder, or
// the program's cache folder when that one cannot be written (a `su` session
// keeping another user's runtime folder); empty when neither takes it.
std::string write_icon(GBytes* icon_png) {
  if (!icon_png) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(icon_png, &size));
  const std::filesystem::path folders[] = {
      std::filesystem::path(g_get_user_runtime_dir()) / "drovik-desktop",
      std::filesystem::path(g_get_user_cache_dir()) / "drovik-desktop",
  };
  auto folder = write_tray_icon(std::string_view(data, size), folders, std::string(kIconName) + ".png");
  return folder ? folder->string() : std::string();
}

}  // namespace

bool Tray::build(GBytes* icon_png, OnItem on_item) {
  on_item_ = std::move(on_item);
  menu_ = gtk_menu_new();
  for (const MenuEntry& entry : kMenu) {
    GtkWidget* item = gtk_menu_item_new_with_label(entry.text);
    g_object_set_data(G_OBJECT(item), "drovik-item-id", const_cast<char*>(entry.id));
    g_signal_connect(item, "activate", G_CALLBACK(on_activate), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
  }
  gtk_widget_show_all(menu_);

  std::string icon_dir = write_icon(icon_png);
  icon_dir_ = icon_dir;
  icon_name_ = kIconName;
  icon_png_ = icon_png;
  AppIndicator* indicator =
      icon_dir.empty()
          ? app_indicator_new(kIndicatorId, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS)
          : app_indicator_new_with_path(kIndicatorId, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                        icon_dir.c_str());
  if (!indicator) return false;
  indicator_ = G_OBJECT(indicator);
  app_indicator_set_title(indicator, kTitle);
  app_indicator_set_menu(indicator, GTK_MENU(menu_));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  if (light_ != HealthLight::unknown) show_light(light_);
  return true;
}

void Tray::on_activate(GtkMenuItem* item, gpointer data) {
  auto* self = static_cast<Tray*>(data);
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "drovik-item-id"));
  if (id && self->on_item_) self->on_item_(id);
}

}  // namespace drovik::gtk
