/*
 * Sends single HTTP requests through cpp-httplib to a base address that may carry a path prefix.
 * split separates that address into origin and prefix; exchange builds a new client for the
 * origin, applies one timeout to connecting, reading and writing, adds the bearer and User-Agent
 * headers, and lets a caller-supplied function send the request. The three public request helpers
 * differ only in that function, and answer_error and url_encode format text for callers.
 */
#include "devkit/http.h"

#include <httplib.h>

namespace drovik::devkit {
namespace {

struct Target {
  std::string origin;  // scheme://host:port
  std::string prefix;  // path below the origin, without a trailing "/"
};

Result<Target> split(std::string_view base) {
  auto scheme_end = base.find("://");
  if (scheme_end == std::string_view::npos) return fail("\"" + std::string(base) + "\" is not an http address");
  auto path_start = base.find('/', scheme_end + 3);
  Target t;
  t.origin = std::string(base.substr(0, path_start));
  if (path_start != std::string_view::npos) t.prefix = std::string(base.substr(path_start));
  while (!t.prefix.empty() && t.prefix.back() == '/') t.prefix.pop_back();
  return t;
}

template <class Send>
Result<HttpAnswer> exchange(std::string_view base, std::string_view path, std::string_view bearer, int timeout_ms,
                            Send send) {
  auto target = split(base);
  if (!target) return fail(target.error());
  httplib::Client client(target->origin);
  // The millisecond timeout is split into seconds and microseconds: 2500 gives 2 s and 500000 µs,
  // and the default 10000 gives 10 s and 0.
  auto seconds = timeout_ms / 1000;
  auto micros = (timeout_ms % 1000) * 1000;
  client.set_connection_timeout(seconds, micros);
  client.set_read_timeout(seconds, micros);
  client.set_write_timeout(seconds, micros);
  httplib::Headers headers;
  // An empty bearer sends no Authorization header.
  if (!bearer.empty()) headers.emplace("Authorization", "Bearer " + std::string(bearer));
  headers.emplace("User-Agent", "drovik-devkit");
  auto result = send(client, target->prefix + std::string(path), headers);
  // Only a failed exchange becomes an error; any HTTP status, 4xx and 5xx included, comes back as
  // an answer.
  if (!result) {
    return fail("cannot reach " + target->origin + ": " + httplib::to_string(result.error()));
  }
  return HttpAnswer{result->status, result->body};
}

}  // namespace

Result<HttpAnswer> http_post_json(std::string_view base, std::string_view path, const Json& body,
                                  std::string_view bearer, int timeout_ms) {
  std::string text = body.dump();
  return exchange(base, path, bearer, timeout_ms, [&](httplib::Client& c, const std::string& p, const auto& h) {
    return c.Post(p, h, text, "application/json; charset=utf-8");
  });
}

Result<HttpAnswer> http_get(std::string_view base, std::string_view path, std::string_view bearer, int timeout_ms) {
  return exchange(base, path, bearer, timeout_ms,
                  [&](httplib::Client& c, const std::string& p, const auto& h) { return c.Get(p, h); });
}

Result<HttpAnswer> http_post_form(std::string_view base, std::string_view path, std::string_view form,
                                  int timeout_ms) {
  std::string text(form);
  // Form posts never carry a bearer.
  return exchange(base, path, "", timeout_ms, [&](httplib::Client& c, const std::string& p, const auto& h) {
    return c.Post(p, h, text, "application/x-www-form-urlencoded");
  });
}

std::string answer_error(std::string_view what, const HttpAnswer& answer) {
  std::string body = answer.body;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  // Trailing line breaks of the body were dropped so the message ends on the body's text.
  return std::string(what) + " answered " + std::to_string(answer.status) + ": " + body;
}

std::string url_encode(std::string_view text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Letters, digits and - _ . ~ pass unchanged; every other byte becomes '%' and two uppercase
    // hex digits, high nibble first, so a space (0x20) becomes %20.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

}  // namespace drovik::devkit
