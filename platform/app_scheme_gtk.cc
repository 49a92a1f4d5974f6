/*
 * Serves the app's scheme from the embedded GResource bundle. Each request's address is mapped to
 * a resource path and its bytes are streamed back with 200, or a short plain-text body goes back
 * with 404 when the address maps nowhere or the lookup finds nothing. Both answers carry the
 * scheme's full header set. Registration also marks the scheme secure.
 */
#include "platform/app_scheme_gtk.h"

#include <libsoup/soup.h>

#include <string>

#include "platform/app_scheme.h"

namespace drovik::gtk {
namespace {

constexpr char kNotFound[] = "not found";

void answer(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto resource = resource_for_uri(uri ? uri : "");
  GBytes* body = resource ? g_resources_lookup_data(resource->c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr)
                          : nullptr;
  const bool found = body != nullptr;
  // kNotFound lives as long as the program, so static bytes need no copy; subtracting one leaves
  // out the terminating NUL, so the body is the nine visible characters.
  if (!found) body = g_bytes_new_static(kNotFound, sizeof(kNotFound) - 1);

  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, found ? 200 : 404, found ? "OK" : "Not Found");

  // Once headers are given, WebKit ignores a separately set content type; with
  // nosniff a script or style sheet without one is refused outright.
  std::string type = found ? content_type_for(*resource) : "text/plain; charset=utf-8";
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response_headers(type)) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);

  // Only this function's own references are dropped, after the request is finished.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

void on_request(WebKitURISchemeRequest* request, gpointer) { answer(request); }

}  // namespace

void register_app_scheme(WebKitWebContext* context) {
  const std::string scheme(kAppScheme);
  // The handler keeps no state, so no user data or destroy notify is passed.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
}

}  // namespace drovik::gtk
