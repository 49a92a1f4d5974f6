#pragma once
// The sign-in state that the `drovik` tool keeps in config.json. Read afresh on
// every use and never written: a sign-in or sign-out by the tool shows at the next read.
#include <optional>
#include <string>
#include <string_view>

#include "records/env.h"

namespace drovik {

struct SignInConfig {
  std::string path;  // display text of config.json, whether it exists or not
  std::string api_url;  // never ends with "/"
  std::string app_url;  // as found, not trimmed
  std::optional<std::string> org_slug;
  std::optional<std::string> workspace_slug;
  bool logged_in = false;
  std::optional<std::string> token;  // never empty when present
};

// Never fails: a missing or broken file reads as the signed-out configuration
// with the default addresses.
SignInConfig read_signin_config(const Env& env);
SignInConfig read_signin_config();
// The configuration from the file's text (empty or broken text: the signed-out one).
SignInConfig signin_config_from_text(const fs::path& path, std::string_view text);

fs::path signin_config_path(const Env& env);

}  // namespace drovik
