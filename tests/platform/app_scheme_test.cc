/*
 * Checks how app-scheme addresses map to bundled files and how the app origin is recognized. Also
 * checks content types chosen by extension and the headers sent with every answer.
 * resource_for_uri returns a path under /app/drovik/frontend, or nothing for an address it
 * refuses. content_type_for and response_headers give the type and header list for an answer.
 */
#include "platform/app_scheme.h"

#include <gtest/gtest.h>

namespace drovik {
namespace {

TEST(AppSchemeTest, ResourcesForAddresses) {
  struct Case {
    const char* uri;
    std::optional<std::string> resource;
  };
  // The rules: scheme and host compare without regard to case, and an empty path means index.html.
  // Query and fragment are dropped, and percent escapes are decoded. Refused are any . or ..
  // segment (even when spelled with escapes), a decoded NUL, a bad or cut-off escape, and any host
  // but app.
  const Case cases[] = {
      {"drovik://app/index.html", "/app/drovik/frontend/index.html"},
      {"drovik://app/", "/app/drovik/frontend/index.html"},
      {"drovik://app", "/app/drovik/frontend/index.html"},
      {"drovik://app/assets/index.js", "/app/drovik/frontend/assets/index.js"},
      {"drovik://app/index.html?x=1#top", "/app/drovik/frontend/index.html"},
      {"drovik://app/assets/space%20grotesk.woff2", "/app/drovik/frontend/assets/space grotesk.woff2"},
      {"DROVIK://APP/index.html", "/app/drovik/frontend/index.html"},
      {"drovik://app/../secret", std::nullopt},
      {"drovik://app/assets/%2e%2e/x", std::nullopt},
      {"drovik://app/./index.html", std::nullopt},
      {"drovik://app/a%00b", std::nullopt},
      {"drovik://app/bad%zz", std::nullopt},
      {"drovik://app/trailing%2", std::nullopt},
      {"drovik://application/index.html", std::nullopt},
      {"drovik://other/index.html", std::nullopt},
      {"https://app/index.html", std::nullopt},
      {"about:blank", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resource_for_uri(c.uri), c.resource) << c.uri;
  }
}

TEST(AppSchemeTest, OnlyTheAppOriginIsOurs) {
  EXPECT_TRUE(is_app_uri("drovik://app/index.html"));
  EXPECT_TRUE(is_app_uri("drovik://app/index.html#/status"));
  // The host must be exactly app: a longer host that merely starts with app is refused, as is the
  // empty string.
  EXPECT_FALSE(is_app_uri("drovik://app.evil.example/index.html"));
  EXPECT_FALSE(is_app_uri("https://drovik.dev/"));
  EXPECT_FALSE(is_app_uri("about:blank"));
  EXPECT_FALSE(is_app_uri(""));
}

TEST(AppSchemeTest, ContentTypes) {
  struct Case {
    const char* name;
    const char* type;
  };
  // The type follows the extension without regard to case, and text types carry a utf-8 charset. A
  // name with no known extension falls back to application/octet-stream.
  const Case cases[] = {
      {"/app/drovik/frontend/index.html", "text/html; charset=utf-8"},
      {"/app/drovik/frontend/assets/index.js", "text/javascript; charset=utf-8"},
      {"/app/drovik/frontend/assets/index.css", "text/css; charset=utf-8"},
      {"/a/geist-latin-wght-normal.woff2", "font/woff2"},
      {"/a/logo.svg", "image/svg+xml"},
      {"/a/icon.png", "image/png"},
      {"/a/ICON.PNG", "image/png"},
      {"/a/data.json", "application/json"},
      {"/a/README", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(content_type_for(c.name), c.type) << c.name;
}

TEST(AppSchemeTest, EveryAnswerCarriesThePolicy) {
  auto headers = response_headers("text/html; charset=utf-8");
  ASSERT_FALSE(headers.empty());
  // Content-Type must come first. The has lambda then compares name and value exactly, so the
  // order of the later headers does not matter.
  EXPECT_EQ(headers.front(), (std::pair<std::string, std::string>{"Content-Type", "text/html; charset=utf-8"}));
  auto has = [&](const std::string& name, const std::string& value) {
    for (const auto& header : headers) {
      if (header.first == name && header.second == value) return true;
    }
    return false;
  };
  // Only the app's own origin is allowed, with inline styles and data: images as the exceptions.
  // ipc: is the one place connections may go.
  EXPECT_TRUE(has("Content-Security-Policy",
                  "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' data:; "
                  "connect-src ipc:"));
  EXPECT_TRUE(has("X-Content-Type-Options", "nosniff"));
}

}  // namespace
}  // namespace drovik
