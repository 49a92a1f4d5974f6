#include "app/diagnostics_gtk.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace drovik::gtk {
namespace {

std::string version(unsigned major, unsigned minor, unsigned micro) {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(micro);
}

// The StatusNotifier watcher is what tray hosts own; without one the indicator
// falls back to an old-style icon that most panels no longer show.
std::optional<bool> tray_host_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return std::nullopt;
  GVariant* answer = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000,
      nullptr, nullptr);
  g_object_unref(bus);
  if (!answer) return std::nullopt;
  gboolean owned = FALSE;
  g_variant_get(answer, "(b)", &owned);
  g_variant_unref(answer);
  return owned == TRUE;
}

}  // namespace

DisplayFacts display_facts() {
  DisplayFacts facts;
  facts.gtk_version = version(gtk_get_major_version(), gtk_get_minor_version(), gtk_get_micro_version());
  facts.webkit_version = version(webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version());
  facts.tray_host = tray_host_present();
  return facts;
}

void copy_to_clipboard(std::string text) {
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* held = static_cast<std::string*>(data);
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_set_text(clipboard, held->data(), static_cast<gint>(held->size()));
        // Stays with a clipboard manager, if one runs, after the program ends.
        gtk_clipboard_set_can_store(clipboard, nullptr, 0);
        delete held;
        return G_SOURCE_REMOVE;
      },
      new std::string(std::move(text)));
}

}  // namespace drovik::gtk
