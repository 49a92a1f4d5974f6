#pragma once
// Fixed values of this build: the service's public origins, used when neither the
// environment nor config.json names another. HTTPS origins, no path, no trailing "/".
#include <string_view>

namespace drovik {

inline constexpr std::string_view kDefaultApiUrl = "https://api.drovik.dev";
inline constexpr std::string_view kDefaultAppUrl = "https://app.drovik.dev";

}  // namespace drovik
