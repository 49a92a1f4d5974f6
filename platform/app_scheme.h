#pragma once
// How the app's own scheme maps addresses onto the embedded front-end files, and
// the headers every answer carries.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drovik {

inline constexpr std::string_view kAppScheme = "drovik";
// The page's origin; every file of the front end lives under it.
inline constexpr std::string_view kAppOrigin = "drovik://app";
inline constexpr std::string_view kStartPage = "drovik://app/index.html";
inline constexpr std::string_view kResourcePrefix = "/app/drovik/frontend";

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' data:; connect-src ipc:";

// Whether an address is a page or file of the app's own origin.
bool is_app_uri(std::string_view uri);

// The embedded resource path for an address of the app's origin ("/" is the
// index page); none for any other address or a path that tries to climb out.
std::optional<std::string> resource_for_uri(std::string_view uri);

// The Content-Type header value for a file name, by its extension.
std::string content_type_for(std::string_view name);

// Headers for an answer of the app scheme, the content type first.
std::vector<std::pair<std::string, std::string>> response_headers(std::string_view content_type);

}  // namespace drovik
