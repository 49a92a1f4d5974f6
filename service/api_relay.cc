/*
 * Checks the route against the two allowed paths and reads the sign-in configuration afresh on
 * each call. It then posts the JSON body with the bearer token to the configured API address. A
 * 2xx answer is parsed as JSON. Any other status becomes an error carrying the status and a
 * character-bounded excerpt of the body, decoded lossily.
 */
#include "service/api_relay.h"

#include <string>

#include "platform/http.h"
#include "records/signin_config.h"
#include "records/text.h"
#include "records/text_file.h"

namespace drovik {
namespace {

constexpr std::size_t kExcerptCharacters = 300;

// The first `count` characters of valid UTF-8 text, cut on a character boundary.
std::string first_characters(const std::string& text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only lead bytes count as characters, so a cut never splits one; for "héllo" and a count of
    // 2, the cut falls at the first "l", giving the 3 bytes "hé".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (seen == count) return text.substr(0, i);
    ++seen;
  }
  return text;
}

}  // namespace

bool is_user_route(std::string_view path) { return path == kOrganizationsRoute || path == kWorkspacesRoute; }

Result<Json> api_post(std::string_view path, const Json& body) {
  if (!is_user_route(path)) return fail(std::string(path) + " is not a user-scoped route");
  const SignInConfig config = read_signin_config();
  if (!config.token) return fail("not signed in");

  HttpRequest request;
  request.method = HttpMethod::post;
  // api_url never ends with "/" and both routes begin with one, so the join has exactly one slash.
  request.url = config.api_url + std::string(path);
  request.headers = {{"Authorization", "Bearer " + *config.token},
                     {"User-Agent", std::string(kApiUserAgent)},
                     {"Content-Type", "application/json; charset=utf-8"}};
  // The replace handler substitutes invalid UTF-8 in strings instead of throwing while
  // serialising.
  request.body = body.dump(2, ' ', false, Json::error_handler_t::replace);
  request.timeout = kApiLimit;
  auto response = http_request(request);
  if (!response) return fail(response.error());

  if (response->status >= 200 && response->status <= 299) {
    auto value = parse_json(response->body);
    if (!value) return fail("error decoding response body: " + value.error());
    return std::move(*value);
  }
  const std::string text = lossy_utf8(response->body);
  return fail(std::to_string(response->status) + ": " + first_characters(text, kExcerptCharacters));
}

}  // namespace drovik
