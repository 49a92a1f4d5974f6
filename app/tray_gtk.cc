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

// The indicator shows a GtkStatusIcon while no StatusNotifier host is there.
// That icon lives in an XEmbed tray, which only X11 has: elsewhere it cannot
// show anything and GTK logs criticals building it, so there is no stand-in.
struct DrovikIndicator {
  AppIndicator parent;
};
struct DrovikIndicatorClass {
  AppIndicatorClass parent_class;
};

G_DEFINE_TYPE(DrovikIndicator, drovik_indicator, APP_INDICATOR_TYPE)

GtkStatusIcon* (*status_icon_stand_in)(AppIndicator*) = nullptr;

// By type name: Xlib's headers, which GDK's X11 one pulls in, define words
// like Status that clash with ours.
bool on_x11() {
  GType x11_display = g_type_from_name("GdkX11Display");
  return x11_display && G_TYPE_CHECK_INSTANCE_TYPE(gdk_display_get_default(), x11_display);
}

GtkStatusIcon* fallback_where_it_shows(AppIndicator* indicator) {
  if (on_x11() && status_icon_stand_in) return status_icon_stand_in(indicator);
  return nullptr;
}

void drovik_indicator_class_init(DrovikIndicatorClass* klass) {
  auto* indicator_class = APP_INDICATOR_CLASS(klass);
  status_icon_stand_in = indicator_class->fallback;
  indicator_class->fallback = fallback_where_it_shows;
}

void drovik_indicator_init(DrovikIndicator*) {}

AppIndicator* new_indicator(const std::string& icon_dir) {
  return APP_INDICATOR(g_object_new(drovik_indicator_get_type(), "id", kIndicatorId, "category", "ApplicationStatus",
                                    "icon-name", kIconName, "icon-theme-path",
                                    icon_dir.empty() ? nullptr : icon_dir.c_str(), nullptr));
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
  // Kept for the badged pictures; the caller lets go of its own reference.
  icon_png_ = icon_png ? g_bytes_ref(icon_png) : nullptr;
  AppIndicator* indicator = new_indicator(icon_dir);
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
