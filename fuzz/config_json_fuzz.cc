// config.json as the command-line tool or anyone else may have left it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "records/signin_config.h"
#include "records/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The reader hands over UTF-8 text only.
  if (!drovik::is_utf8(text)) return 0;
  drovik::SignInConfig config = drovik::signin_config_from_text("/fuzz/.config/drovik/config.json", text);
  if (config.logged_in != config.token.has_value()) __builtin_trap();
  if (config.token && config.token->empty()) __builtin_trap();
  if (!config.api_url.empty() && config.api_url.back() == '/') __builtin_trap();
  return 0;
}
