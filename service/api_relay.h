#pragma once
// Relays the page's two user-scoped requests to the service with the signed-in
// user's token, so the page never holds the token.
#include <chrono>
#include <string_view>

#include "records/json.h"
#include "records/result.h"

namespace drovik {

inline constexpr std::string_view kOrganizationsRoute = "/v1/user/organizations";
inline constexpr std::string_view kWorkspacesRoute = "/v1/user/workspaces";
inline constexpr std::chrono::milliseconds kApiLimit{15000};
inline constexpr std::string_view kApiUserAgent = "drovik-desktop";

// Whether `path` is one of the two routes, compared byte for byte.
bool is_user_route(std::string_view path);

// POSTs `body` to the API base + `path`. The parsed 2xx answer, or an error text:
// "{path} is not a user-scoped route", "not signed in", the HTTP client's text,
// or "{status}: {first 300 characters of the body}".
Result<Json> api_post(std::string_view path, const Json& body);

}  // namespace drovik
