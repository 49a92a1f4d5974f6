#include "app/activation_token_gtk.h"

#include <cstring>

namespace drovik::gtk {
namespace {

constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kProvideToken[] = "ProvideXdgActivationToken";
// Tokens are short; a host sending more is not sending a token.
constexpr std::size_t kMaxTokenBytes = 1024;
// The host sends the token right before the click it belongs to.
constexpr auto kTokenLifetime = std::chrono::seconds(5);

}  // namespace

void ActivationTokens::listen() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  // The connection is the process's shared one, which the indicator uses too; it
  // lives as long as the program, and so does the filter.
  g_dbus_connection_add_filter(bus, on_message, this, nullptr);
  g_object_unref(bus);
}

std::string ActivationTokens::take() {
  std::lock_guard lock(mutex_);
  std::string token;
  if (std::chrono::steady_clock::now() - received_ <= kTokenLifetime) token = std::move(token_);
  token_.clear();
  return token;
}

GDBusMessage* ActivationTokens::on_message(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                                           gpointer data) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
  const char* interface = g_dbus_message_get_interface(message);
  const char* member = g_dbus_message_get_member(message);
  if (!interface || !member || std::strcmp(interface, kItemInterface) != 0 || std::strcmp(member, kProvideToken) != 0) {
    return message;
  }
  GVariant* body = g_dbus_message_get_body(message);
  if (body && g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) {
    gsize length = 0;
    GVariant* value = g_variant_get_child_value(body, 0);
    const char* token = g_variant_get_string(value, &length);
    if (length > 0 && length <= kMaxTokenBytes) {
      auto* self = static_cast<ActivationTokens*>(data);
      std::lock_guard lock(self->mutex_);
      self->token_.assign(token, length);
      self->received_ = std::chrono::steady_clock::now();
    }
    g_variant_unref(value);
  }
  if (!(g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED)) {
    GDBusMessage* reply = g_dbus_message_new_method_reply(message);
    g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(reply);
  }
  g_object_unref(message);
  return nullptr;
}

}  // namespace drovik::gtk
