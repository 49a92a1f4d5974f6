/* A notification server for tests: owns org.freedesktop.Notifications on the
 * session bus and writes every call it gets as one JSON line to a file. It
 * stands in for the file manager too (org.freedesktop.FileManager1.ShowItems),
 * recorded the same way.
 *
 *   e2e-notification-recorder LOG   prints "ready" once it owns the name
 *
 * Besides the standard interface it offers dev.drovik.e2e.Recorder.Invoke(u id,
 * s action), which emits ActionInvoked from the server's own connection, as a
 * notification server does when the user clicks a notification.
 */
#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Introspection data for both interfaces served at /org/freedesktop/Notifications: on_bus
   registers each interface of this node, and every call goes to on_call. The eight Notify
   arguments are in the same order as the tuple format that on_call unpacks, so a change here needs
   the same change there. */
static const char* kXml =
    "<node>"
    " <interface name='org.freedesktop.Notifications'>"
    "  <method name='Notify'>"
    "   <arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
    "   <arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
    "   <arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
    "  </method>"
    "  <method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "  <method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "  <method name='GetServerInformation'>"
    "   <arg type='s' direction='out'/><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "   <arg type='s' direction='out'/>"
    "  </method>"
    "  <signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
    "  <signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
    " </interface>"
    " <interface name='dev.drovik.e2e.Recorder'>"
    "  <method name='Invoke'><arg type='u' direction='in'/><arg type='s' direction='in'/></method>"
    " </interface>"
    "</node>";

/* One interface only, which is why on_file_manager_bus registers interfaces[0] alone. */
static const char* kFileManagerXml =
    "<node>"
    " <interface name='org.freedesktop.FileManager1'>"
    "  <method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
    " </interface>"
    "</node>";

/* Opened by main before either name is requested, so every callback can write to it. */
static FILE* log_file;
/* Fresh ids run 1, 2, 3 and so on. A Notify with a non-zero replaces_id reuses that id and leaves
   this counter alone. */
static guint32 next_id = 1;

static void put_json_string(GString* out, const char* text) {
  g_string_append_c(out, '"');
  for (const unsigned char* p = (const unsigned char*)text; *p; ++p) {
    if (*p == '"' || *p == '\\') {
      g_string_append_c(out, '\\');
      g_string_append_c(out, (char)*p);
    } else if (*p < 0x20) {
      g_string_append_printf(out, "\\u%04x", *p);
    } else {
      g_string_append_c(out, (char)*p);
    }
  }
  g_string_append_c(out, '"');
}

/* The flush runs before the caller gets its reply, so by the time a D-Bus call returns its line is
   already in the file. */
static void write_line(GString* line) {
  fputs(line->str, log_file);
  fputc('\n', log_file);
  fflush(log_file);
}

/* Dispatches first on the interface (FileManager1, then Recorder); anything else is taken as the
   Notifications interface and chosen by method name. All three interfaces share this handler
   through one vtable. */
static void on_call(GDBusConnection* connection, const gchar* sender, const gchar* path, const gchar* interface,
                    const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  (void)sender;
  (void)data;
  /* ShowItems is the only method of this interface, so the method name is not checked. */
  if (strcmp(interface, "org.freedesktop.FileManager1") == 0) {
    GVariantIter* uris;
    const gchar* startup;
    /* The uri array comes out as a new iterator, which must be freed (done after the loop). The
       startup id is borrowed from the parameters and is not logged. */
    g_variant_get(parameters, "(as&s)", &uris, &startup);
    GString* line = g_string_new("{\"method\":\"ShowItems\",\"uris\":[");
    const gchar* uri;
    gboolean first = TRUE;
    while (g_variant_iter_next(uris, "&s", &uri)) {
      if (!first) g_string_append_c(line, ',');
      first = FALSE;
      put_json_string(line, uri);
    }
    g_string_append(line, "]}");
    write_line(line);
    g_string_free(line, TRUE);
    g_variant_iter_free(uris);
    g_dbus_method_invocation_return_value(invocation, NULL);
    return;
  }
  /* Invoke writes nothing to the log. The signal is sent on the path the call came in on, with no
     destination, so every listener on the bus sees it coming from the owner of the name. */
  if (strcmp(interface, "dev.drovik.e2e.Recorder") == 0) {
    guint32 id;
    const gchar* action;
    g_variant_get(parameters, "(u&s)", &id, &action);
    g_dbus_connection_emit_signal(connection, NULL, path, "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", id, action), NULL);
    g_dbus_method_invocation_return_value(invocation, NULL);
    return;
  }
  if (strcmp(method, "Notify") == 0) {
    const gchar *app_name, *icon, *summary, *body;
    guint32 replaces;
    GVariantIter* actions;
    GVariant* hints;
    gint32 timeout;
    /* The "&" strings are borrowed from the parameters, while "@a{sv}" takes a new reference to
       the hints, released after the line is written. The icon and timeout are read but not
       recorded. */
    g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app_name, &replaces, &icon, &summary, &body, &actions, &hints,
                  &timeout);
    /* For example, two fresh calls get 1 and 2; a call with replaces_id 2 then answers 2, and the
       next fresh call gets 3. */
    guint32 id = replaces != 0 ? replaces : next_id++;
    GString* line = g_string_new("{\"method\":\"Notify\",\"id\":");
    g_string_append_printf(line, "%u,\"replaces_id\":%u,\"app_name\":", id, replaces);
    put_json_string(line, app_name);
    g_string_append(line, ",\"summary\":");
    put_json_string(line, summary);
    g_string_append(line, ",\"body\":");
    put_json_string(line, body);
    g_string_append(line, ",\"actions\":[");
    const gchar* action;
    gboolean first = TRUE;
    while (g_variant_iter_next(actions, "&s", &action)) {
      if (!first) g_string_append_c(line, ',');
      first = FALSE;
      put_json_string(line, action);
    }
    g_string_append(line, "],\"desktop_entry\":");
    const gchar* entry = NULL;
    /* The lookup succeeds only for a string-typed desktop-entry hint; a missing hint, or one of
       another type, is logged as null. */
    if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) {
      put_json_string(line, entry);
    } else {
      g_string_append(line, "null");
    }
    g_string_append_c(line, '}');
    write_line(line);
    g_string_free(line, TRUE);
    g_variant_iter_free(actions);
    g_variant_unref(hints);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else if (strcmp(method, "CloseNotification") == 0) {
    guint32 id;
    g_variant_get(parameters, "(u)", &id);
    GString* line = g_string_new("");
    g_string_append_printf(line, "{\"method\":\"CloseNotification\",\"id\":%u}", id);
    write_line(line);
    g_string_free(line, TRUE);
    g_dbus_connection_emit_signal(connection, NULL, path, "org.freedesktop.Notifications", "NotificationClosed",
                                  g_variant_new("(uu)", id, 3), NULL);
    g_dbus_method_invocation_return_value(invocation, NULL);
  } else if (strcmp(method, "GetCapabilities") == 0) {
    /* The terminating NULL marks the end of the array for the "^as" conversion. */
    const gchar* caps[] = {"actions", "body", NULL};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (strcmp(method, "GetServerInformation") == 0) {
    /* Name, vendor, version, and the version of the notification spec that is implemented. */
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(ssss)", "e2e-recorder", "drovik", "1", "1.2"));
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

/* Only method calls are handled, because the interfaces declare no properties. */
static const GDBusInterfaceVTable kVTable = {on_call, NULL, NULL, {0}};

/* Called once the bus connection exists and before the name is granted, so the objects are in
   place when clients first reach the name. Registration errors are not checked. */
static void on_bus(GDBusConnection* connection, const gchar* name, gpointer data) {
  (void)name;
  GDBusNodeInfo* info = data;
  for (int i = 0; info->interfaces[i] != NULL; i++) {
    g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", info->interfaces[i], &kVTable,
                                      NULL, NULL, NULL);
  }
}

/* Counts grants across both names, whichever comes first. */
static int names_owned;

static void on_file_manager_bus(GDBusConnection* connection, const gchar* name, gpointer data) {
  (void)name;
  GDBusNodeInfo* info = data;
  g_dbus_connection_register_object(connection, "/org/freedesktop/FileManager1", info->interfaces[0], &kVTable, NULL,
                                    NULL, NULL);
}

static void on_name(GDBusConnection* connection, const gchar* name, gpointer data) {
  (void)connection;
  (void)name;
  (void)data;
  /* "ready" is printed only when both names are owned. */
  if (++names_owned < 2) return;
  puts("ready");
  fflush(stdout);
}

/* Because of DO_NOT_QUEUE, a name already held by another process fails at once instead of waiting
   in a queue, and the recorder exits with status 1. */
static void on_lost(GDBusConnection* connection, const gchar* name, gpointer data) {
  (void)connection;
  (void)data;
  fprintf(stderr, "lost or could not own %s\n", name);
  exit(1);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s LOG\n", argv[0]);
    return 64;
  }
  /* Append mode keeps the lines from earlier runs in the same file. */
  log_file = fopen(argv[1], "a");
  if (!log_file) {
    perror(argv[1]);
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, NULL);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, on_bus,
                 on_name, on_lost, info, NULL);
  GDBusNodeInfo* file_manager = g_dbus_node_info_new_for_xml(kFileManagerXml, NULL);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                 on_file_manager_bus, on_name, on_lost, file_manager, NULL);
  /* Nothing quits this loop, so the process ends only through on_lost's exit or a signal. */
  GMainLoop* loop = g_main_loop_new(NULL, FALSE);
  g_main_loop_run(loop);
  return 0;
}
