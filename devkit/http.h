#pragma once
// A plain HTTP client for the stand-ins: loopback addresses only need http://.
#include <string>
#include <string_view>

#include "records/json.h"
#include "records/result.h"

namespace drovik::devkit {

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// `base` is an address such as "http://127.0.0.1:4711" or with a path prefix;
// `path` is appended to it. Transport failures are errors; HTTP error
// statuses are answers.
Result<HttpAnswer> http_post_json(std::string_view base, std::string_view path, const Json& body,
                                  std::string_view bearer, int timeout_ms = 10000);
Result<HttpAnswer> http_get(std::string_view base, std::string_view path, std::string_view bearer,
                            int timeout_ms = 10000);
// POST of an HTML form (application/x-www-form-urlencoded).
Result<HttpAnswer> http_post_form(std::string_view base, std::string_view path, std::string_view form,
                                  int timeout_ms = 10000);

// "Drovik answered 401: {body}" style text for an unexpected status.
std::string answer_error(std::string_view what, const HttpAnswer& answer);

std::string url_encode(std::string_view text);

}  // namespace drovik::devkit
