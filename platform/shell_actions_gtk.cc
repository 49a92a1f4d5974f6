/*
 * Opens URLs and files with their default handler through GIO, turning paths into file URIs first.
 * Revealing first checks that the path exists, then asks the session bus's FileManager1 service to
 * show the item. If that fails, it opens the folder holding the item instead. Each GError becomes
 * message text through take_message, which also frees it.
 */
#include "platform/shell_actions_gtk.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "records/text.h"

namespace drovik::gtk {
namespace {

// The file manager gets a few seconds to come up when the bus has to start it.
constexpr int kShowItemsTimeoutMs = 5000;

// Takes ownership of `error` and frees it; a null error reads "unknown error".
std::string take_message(GError* error) {
  std::string text = error ? lossy_utf8(error->message) : "unknown error";
  if (error) g_error_free(error);
  return text;
}

Status launch_uri(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  return fail(take_message(error));
}

std::string file_uri(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  gchar* uri = g_file_get_uri(file);
  std::string text = uri;
  g_free(uri);
  g_object_unref(file);
  return text;
}

Status show_items(const std::filesystem::path& path) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return fail(take_message(error));
  std::string uri = file_uri(path);
  // The URI list is null-terminated, as the "^as" format needs.
  const gchar* uris[] = {uri.c_str(), nullptr};
  // The second argument is an empty startup id. The call blocks for up to kShowItemsTimeoutMs.
  GVariant* result = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs,
      nullptr, &error);
  // The connection is released right after the call, whether or not it succeeded.
  g_object_unref(bus);
  if (!result) return fail(take_message(error));
  g_variant_unref(result);
  return {};
}

}  // namespace

Status GioShellActions::open_url(const std::string& address) {
  if (auto opened = launch_uri(address); !opened) {
    return fail("cannot open " + lossy_utf8(address) + ": " + opened.error());
  }
  return {};
}

Status GioShellActions::open_path(const std::filesystem::path& path) {
  if (auto opened = launch_uri(file_uri(path)); !opened) {
    return fail("cannot open " + display(path) + ": " + opened.error());
  }
  return {};
}

Status GioShellActions::reveal_path(const std::filesystem::path& path) {
  struct stat st {};
  // lstat lets a dangling link still be revealed, and a missing path fails before any bus call.
  if (::lstat(path.c_str(), &st) != 0) return fail("cannot reveal " + display(path) + ": " + os_error(errno));
  // The bus error text is discarded, and any failure falls through to opening the parent folder.
  if (show_items(path)) return {};
  // No file manager answers on the bus: show the folder that holds the item.
  if (auto opened = launch_uri(file_uri(path.parent_path())); !opened) {
    return fail("cannot reveal " + display(path) + ": " + opened.error());
  }
  return {};
}

}  // namespace drovik::gtk
