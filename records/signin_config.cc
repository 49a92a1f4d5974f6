#include "records/signin_config.h"

#include <cstdlib>

#include "records/build_settings.h"
#include "records/text.h"
#include "records/text_file.h"

namespace drovik {
namespace {

std::optional<std::string> string_key(const Json& document, const char* key) {
  if (!document.is_object()) return std::nullopt;
  auto it = document.find(key);
  if (it == document.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}


std::string trim_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

fs::path signin_config_path(const Env& env) { return config_dir(env) / "config.json"; }

SignInConfig read_signin_config(const Env& env) {
  fs::path path = signin_config_path(env);
  // Missing, unreadable, special, oversized or not UTF-8: the empty document.
  auto text = read_text_file(path);
  return signin_config_from_text(path, text && *text ? std::string_view(**text) : std::string_view());
}

SignInConfig signin_config_from_text(const fs::path& path, std::string_view text) {
  Json document = parse_json_or_discarded(text);
  if (document.is_discarded()) document = Json::object();

  SignInConfig config;
  config.path = display(path);

  // The variable wins over the file even when empty, so a developer can point the
  // app at a local service without touching the tool's own file.
  const char* override_url = std::getenv("DROVIK_API_URL");
  if (override_url && is_utf8(override_url)) {
    config.api_url = override_url;
  } else {
    config.api_url = string_key(document, "apiUrl").value_or(std::string(kDefaultApiUrl));
  }
  config.api_url = trim_trailing_slashes(std::move(config.api_url));
  config.app_url = string_key(document, "appUrl").value_or(std::string(kDefaultAppUrl));
  config.org_slug = string_key(document, "orgSlug");
  config.workspace_slug = string_key(document, "workspaceSlug");
  if (auto token = string_key(document, "token"); token && !token->empty()) config.token = std::move(token);
  config.logged_in = config.token.has_value();
  return config;
}

SignInConfig read_signin_config() { return read_signin_config(read_env()); }

}  // namespace drovik
