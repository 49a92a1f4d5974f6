#pragma once
// One HTTP exchange over libcurl: GET or POST with custom headers, a single time
// limit over the whole exchange, and error statuses returned as answers.
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "records/result.h"

namespace drovik {

enum class HttpMethod { get, post };

struct HttpRequest {
  HttpMethod method = HttpMethod::get;
  std::string url;  // http or https only
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with POST
  std::chrono::milliseconds timeout{15000};  // resolving, connecting, sending and receiving
  std::size_t max_body = 0;  // 0: no cap; a longer body fails the exchange
  bool use_proxy = true;     // the proxy variables of the environment apply
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Fails with libcurl's error text (or the reason a header was refused); any
// status the server sends, 4xx and 5xx included, is an answer.
Result<HttpResponse> http_request(const HttpRequest& request);

}  // namespace drovik
