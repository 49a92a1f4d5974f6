/*
 * Maps addresses of the app's own origin to the names of built-in resources, and gives the content
 * type and headers to serve them with. path_of matches the origin without regard to case and drops
 * the query and fragment. resource_for_uri then percent-decodes the path, rejects NUL bytes and
 * "." or ".." segments, serves index.html for directory paths, and adds kResourcePrefix.
 * content_type_for and response_headers are used independently of the lookup.
 */
#include "platform/app_scheme.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace drovik {
namespace {

// The cast to unsigned char keeps bytes of 0x80 and above valid input for tolower.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts both upper- and lower-case hex digits. An escape cut short at the end fails the whole
// decode: "a%4" gives nothing, while "%2e%2E" gives "..".
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hex_value(text[i + 1]);
    int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// The part of an address after the origin, without query or fragment; none when
// the address is not of the app's origin.
std::optional<std::string_view> path_of(std::string_view uri) {
  std::string_view origin = kAppOrigin;
  // Only the prefix is lowered before comparing, so kAppOrigin has to be stored in lower case for
  // any address to match.
  if (uri.size() < origin.size() || lower_ascii(uri.substr(0, origin.size())) != origin) return std::nullopt;
  std::string_view rest = uri.substr(origin.size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  // The bare origin, or the origin followed directly by "?" or "#", maps to "/".
  if (rest.empty()) return std::string_view("/");
  if (rest.front() != '/') return std::nullopt;  // "drovik://application/..." is another host
  return rest;
}

}  // namespace

bool is_app_uri(std::string_view uri) { return path_of(uri).has_value(); }

std::optional<std::string> resource_for_uri(std::string_view uri) {
  auto path = path_of(uri);
  if (!path) return std::nullopt;
  auto decoded = percent_decode(*path);
  // A decoded NUL is rejected, so "%00" cannot cut a resource name short.
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  std::string file = *decoded;
  // Resource lookups are exact, but a climbing path is never a file of ours.
  std::size_t start = 0;
  // The checks run after decoding, so "%2e%2e" is caught as well. "<=" also visits the empty
  // segment after a final "/"; "/a/../b" splits into "", "a", "..", and is rejected.
  while (start <= file.size()) {
    std::size_t end = file.find('/', start);
    if (end == std::string::npos) end = file.size();
    std::string_view part(file.data() + start, end - start);
    if (part == ".." || part == ".") return std::nullopt;
    start = end + 1;
  }
  // For example, "/docs/" becomes "/docs/index.html" before the prefix is added.
  if (file.ends_with("/")) file += "index.html";
  return std::string(kResourcePrefix) + file;
}

std::string content_type_for(std::string_view name) {
  struct Kind {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr std::array<Kind, 16> kinds = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  // Matching ignores case, so "APP.JS" gets the JavaScript type; an unlisted extension falls back
  // to application/octet-stream.
  std::string lowered = lower_ascii(name);
  for (const Kind& kind : kinds) {
    if (lowered.ends_with(kind.extension)) return std::string(kind.type);
  }
  return "application/octet-stream";
}

// Every response gets the same security policy, and nosniff makes the browser keep the declared
// type rather than guess one.
std::vector<std::pair<std::string, std::string>> response_headers(std::string_view content_type) {
  return {
      {"Content-Type", std::string(content_type)},
      {"Content-Security-Policy", std::string(kContentSecurityPolicy)},
      {"X-Content-Type-Options", "nosniff"},
  };
}

}  // namespace drovik
