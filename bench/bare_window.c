/* The baseline for the window benchmarks: the least a GTK 3 + WebKitGTK 4.1 program
 * needs to show the built front end. It serves the files of a folder (the front end
 * the build embedded in the app) over its own scheme and answers every bridge message
 * through a reply-capable handler named like the app's, so the same page runs unchanged.
 * Like the app, it lets WebKitWebDriver drive it when DROVIK_AUTOMATION=1.
 *
 *   bare_window DIST_DIR [ANSWERS_DIR]
 *
 * ANSWERS_DIR may hold canned answers, one file <command>.json each: the page then
 * settles as it does in the app instead of waiting on a null machine state (its
 * "reading" animation would keep a core busy and skew every figure). Like the app
 * started with DROVIK_BENCH_MARKS=1, it writes the page's start-up marks (the
 * page_marks message) to standard error.
 */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

#define SCHEME "bare"
#define APP_NAME "drovik-bare-window"

static GtkWidget* window;
static WebKitWebView* view;
static GHashTable* answers; /* command name -> JSON text */

static void load_answers(const char* dir) {
  answers = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  if (dir == NULL) return;
  GDir* folder = g_dir_open(dir, 0, NULL);
  if (folder == NULL) return;
  const char* name;
  while ((name = g_dir_read_name(folder)) != NULL) {
    if (!g_str_has_suffix(name, ".json")) continue;
    char* path = g_build_filename(dir, name, NULL);
    char* text = NULL;
    if (g_file_get_contents(path, &text, NULL, NULL)) {
      g_hash_table_insert(answers, g_strndup(name, strlen(name) - strlen(".json")), text);
    }
    g_free(path);
  }
  g_dir_close(folder);
}

static const char* content_type(const char* path) {
  static const struct {
    const char* suffix;
    const char* type;
  } types[] = {
      {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"}, {".woff2", "font/woff2"},
      {".svg", "image/svg+xml"}, {".png", "image/png"}, {".json", "application/json"},
  };
  for (size_t i = 0; i < G_N_ELEMENTS(types); i++) {
    if (g_str_has_suffix(path, types[i].suffix)) return types[i].type;
  }
  return "application/octet-stream";
}

static void serve(WebKitURISchemeRequest* request, gpointer root) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (path == NULL || *path == '\0' || strcmp(path, "/") == 0) path = "/index.html";
  GError* error = NULL;
  if (strstr(path, "..") != NULL) {
    error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  char* file = g_build_filename((const char*)root, path, NULL);
  char* contents = NULL;
  gsize length = 0;
  if (!g_file_get_contents(file, &contents, &length, &error)) {
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    g_free(file);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(contents, (gssize)length, g_free);
  webkit_uri_scheme_request_finish(request, stream, (gint64)length, content_type(file));
  g_object_unref(stream);
  g_free(file);
}

/* The command name of a bridge message: the page posts the JSON text of
 * {"cmd": ..., "args": ...}, which JSON.stringify always starts the same way; an
 * object message (older pages) carries it as a property. NULL when neither. */
static char* command_name(JSCValue* message, const char* text) {
  if (text != NULL) {
    static const char prefix[] = "{\"cmd\":\"";
    if (!g_str_has_prefix(text, prefix)) return NULL;
    const char* start = text + strlen(prefix);
    const char* end = strchr(start, '"');
    return end != NULL ? g_strndup(start, (gsize)(end - start)) : NULL;
  }
  if (!jsc_value_is_object(message)) return NULL;
  JSCValue* command = jsc_value_object_get_property(message, "cmd");
  char* name = jsc_value_is_string(command) ? jsc_value_to_string(command) : NULL;
  g_object_unref(command);
  return name;
}

/* The app writes the page's start-up marks to standard error for the start-up
 * benchmark; so does the bare window, in the same form. */
static void write_marks(JSCContext* context, JSCValue* message, const char* text) {
  JSCValue* parsed = text != NULL ? jsc_value_new_from_json(context, text) : g_object_ref(message);
  if (parsed == NULL) return;
  JSCValue* args = jsc_value_object_get_property(parsed, "args");
  if (jsc_value_is_object(args)) {
    JSCValue* first = jsc_value_object_get_property(args, "first_frame");
    JSCValue* drawn = jsc_value_object_get_property(args, "state_drawn");
    if (jsc_value_is_number(first) && jsc_value_is_number(drawn)) {
      char a[G_ASCII_DTOSTR_BUF_SIZE], b[G_ASCII_DTOSTR_BUF_SIZE];
      fprintf(stderr, "drovik-bench-marks {\"first_frame\":%s,\"state_drawn\":%s}\n",
              g_ascii_dtostr(a, sizeof a, jsc_value_to_double(first)),
              g_ascii_dtostr(b, sizeof b, jsc_value_to_double(drawn)));
    }
    g_object_unref(first);
    g_object_unref(drawn);
  }
  g_object_unref(args);
  g_object_unref(parsed);
}

static gboolean on_message(WebKitUserContentManager* manager, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  (void)manager;
  (void)data;
  JSCContext* context = jsc_value_get_context(message);
  JSCValue* result = NULL;
  char* text = jsc_value_is_string(message) ? jsc_value_to_string(message) : NULL;
  char* name = command_name(message, text);
  if (name != NULL) {
    if (strcmp(name, "page_marks") == 0) write_marks(context, message, text);
    const char* canned = g_hash_table_lookup(answers, name);
    if (canned != NULL) result = jsc_value_new_from_json(context, canned);
  }
  g_free(name);
  g_free(text);
  if (result == NULL) result = jsc_value_new_null(context);
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
  return TRUE;
}

static WebKitWebView* on_create_web_view(WebKitAutomationSession* session, gpointer data) {
  (void)session;
  (void)data;
  return view;
}

static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session, gpointer data) {
  (void)context;
  (void)data;
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, APP_NAME);
  webkit_application_info_set_version(info, 1, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), NULL);
}

static void on_view_close(WebKitWebView* closed, gpointer data) {
  (void)closed;
  (void)data;
  gtk_main_quit();
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 2 && argc != 3) {
    g_printerr("usage: %s DIST_DIR [ANSWERS_DIR]\n", argv[0]);
    return 64;
  }
  load_answers(argc == 3 ? argv[2] : NULL);
  char* root = g_canonicalize_filename(argv[1], NULL);
  gboolean automation = g_strcmp0(g_getenv("DROVIK_AUTOMATION"), "1") == 0;

  // Ephemeral like the app's, so neither side pays for on-disk caches the other skips.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, SCHEME, serve, root, NULL);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), SCHEME);
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), NULL);
  }

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "drovik", NULL);
  g_signal_connect(manager, "script-message-with-reply-received::drovik", G_CALLBACK(on_message), NULL);

  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager,
                                      "is-controlled-by-automation", automation, NULL));
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), NULL);

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Drovik bare window");
  gtk_window_set_default_size(GTK_WINDOW(window), 600, 760);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, SCHEME "://app/index.html");

  gtk_main();
  g_free(root);
  return 0;
}
