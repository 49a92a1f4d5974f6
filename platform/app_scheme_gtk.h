#pragma once
// Serves the embedded front end under the app's own scheme.
#include <webkit2/webkit2.h>

namespace drovik::gtk {

// Registers the scheme on `context` and marks it secure, so the page is a secure
// context and its own files count as 'self'.
void register_app_scheme(WebKitWebContext* context);

}  // namespace drovik::gtk
