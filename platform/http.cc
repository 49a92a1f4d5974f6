/*
 * Performs one blocking HTTP exchange through libcurl. Headers are checked first and collected
 * into a curl list, then the easy handle is configured from the request. The body accumulates in a
 * Sink through the write callback, with an optional cap. The result is the status and body, or the
 * first failure met. libcurl's global setup runs once per process, before any handle is made.
 */
#include "platform/http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace drovik {
namespace {

void global_init() {
  // call_once keeps concurrent first callers from running the global init twice.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Header values go to the wire as they stand, so a CR or LF inside one would let
// the value add headers of its own. Only visible ASCII, space and tab pass.
bool valid_header_value(const std::string& value) {
  for (unsigned char c : value) {
    // Tab is the only control character let through; DEL and every byte above 0x7E, such as UTF-8
    // lead bytes, are refused.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

bool valid_header_name(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    // Space and controls are refused, and a colon would end the name early on the wire.
    if (c <= 0x20 || c > 0x7E || c == ':') return false;
  }
  return true;
}

struct Sink {
  std::string body;
  std::size_t max_body = 0;
  bool too_long = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  // A max_body of 0 means no cap. The check runs before appending, so the body never exceeds the
  // cap: with a cap of 100, 80 held and 30 arriving, 110 > 100 sets too_long.
  if (sink->max_body != 0 && sink->body.size() + n > sink->max_body) {
    sink->too_long = true;
    return 0;  // aborts the transfer
  }
  sink->body.append(data, n);
  return n;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

Result<HttpResponse> http_request(const HttpRequest& request) {
  global_init();
  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto add_header = [&](const std::string& line) -> bool {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return false;
    // curl_slist_append returns the same head for a non-empty list, so the old pointer is released
    // rather than freed; the first append replaces a null.
    headers.release();
    headers.reset(next);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    if (!valid_header_name(name)) return fail("invalid header name " + name);
    if (!valid_header_value(value)) return fail("invalid value for header " + name);
    // A refused header returns before any handle exists; the unique_ptr frees the partial list.
    if (!add_header(name + ": " + value)) return fail("out of memory");
  }
  // curl would otherwise hold a larger POST back for a "100 Continue" that many servers never send.
  if (!add_header("Expect:")) return fail("out of memory");

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail("cannot start an HTTP client");
  CURL* c = curl.get();
  // Zeroed so an empty buffer after a failure shows that curl left no text of its own.
  char error_text[CURL_ERROR_SIZE] = {0};
  Sink sink;
  sink.max_body = request.max_body;

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which matters when requests run on worker
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  // The list must stay alive through curl_easy_perform; headers lives until the function returns.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (request.max_body != 0) {
    // A server that announces a larger size is refused before the body arrives; that failure
    // carries libcurl's own text, because too_long stays false.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
  }
  // "*" bypasses any proxy for every host.
  if (!request.use_proxy) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  switch (request.method) {
    case HttpMethod::get:
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
      break;
    case HttpMethod::post:
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      // The body is sent from the request's own buffer, and the explicit size lets bytes after a
      // NUL go out too.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
      break;
  }

  CURLcode code = curl_easy_perform(c);
  // Checked before the code because the callback's abort surfaces as a generic write error; this
  // text names the cap instead.
  if (sink.too_long) {
    return fail("response body is larger than " + std::to_string(request.max_body) + " bytes");
  }
  if (code != CURLE_OK) {
    if (error_text[0] != '\0') return fail(error_text);
    return fail(curl_easy_strerror(code));
  }
  HttpResponse response;
  // Any status is returned as it came, 4xx and 5xx included.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(sink.body);
  return response;
}

}  // namespace drovik
