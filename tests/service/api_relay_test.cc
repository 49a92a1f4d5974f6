/*
 * Tests api_post against a local HttpServer. It reads the token and base URL from the sign-in
 * config, with DROVIK_API_URL taking priority, and relays only two exact user routes as POSTs
 * carrying a bearer token, a fixed user agent and a JSON body. A 2xx JSON answer is returned as a
 * value. Other statuses give "status: body" cut to 300 characters, and transport, header and
 * decoding failures give the client's text. Each test writes config.json into a TempHome, calls
 * api_post and then checks server->seen or request_count to see what reached the server.
 */
#include "service/api_relay.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/http_server.h"
#include "tests/support/temp_home.h"

namespace drovik {
namespace {

using testing::HttpServer;
using testing::SilentServer;
using testing::TempHome;

// Writes a config.json with the given token and apiUrl.
void sign_in(TempHome& home, const std::string& api_url, const std::string& token = "tok-123") {
  Json config = {{"token", token}, {"apiUrl", api_url}};
  home.write(".config/drovik/config.json", config.dump());
}

// The service: both routes answer with what the handler decides.
std::unique_ptr<HttpServer> service(int status, std::string body, std::string type = "application/json") {
  // Captures by value so the handler keeps its own status, body and type. An empty body sets no
  // content.
  return std::make_unique<HttpServer>([=](httplib::Server& server) {
    auto handler = [=](const httplib::Request&, httplib::Response& response) {
      response.status = status;
      if (!body.empty()) response.set_content(body, type.c_str());
    };
    server.Post("/v1/user/organizations", handler);
    server.Post("/v1/user/workspaces", handler);
  });
}

// Gives "(none)" for a missing header so that a failed comparison prints readably.
std::string header(const testing::SeenRequest& request, const std::string& name) {
  auto it = request.headers.find(name);
  return it == request.headers.end() ? "(none)" : it->second;
}

TEST(ApiRelayTest, BothRoutesCarryTokenAgentAndIndentedBody) {
  TempHome home;
  auto server = service(200, R"({"organizations":[{"id":"o1","slug":"acme","name":"Acme"}]})");
  sign_in(home, server->base_url() + "/");  // the trailing "/" is trimmed away

  auto orgs = api_post("/v1/user/organizations", Json::object());
  ASSERT_TRUE(orgs.has_value()) << orgs.error();
  EXPECT_EQ((*orgs)["organizations"][0]["slug"], "acme");

  auto spaces = api_post("/v1/user/workspaces", Json{{"orgSlug", "acme"}});
  ASSERT_TRUE(spaces.has_value()) << spaces.error();

  auto seen = server->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/user/organizations");
  // An empty object is sent as "{}", while a non-empty one is indented by two spaces.
  EXPECT_EQ(seen[0].body, "{}");
  EXPECT_EQ(seen[1].path, "/v1/user/workspaces");
  EXPECT_EQ(seen[1].body, "{\n  \"orgSlug\": \"acme\"\n}");
  for (const auto& request : seen) {
    EXPECT_EQ(header(request, "Authorization"), "Bearer tok-123");
    EXPECT_EQ(header(request, "User-Agent"), "drovik-desktop");
    EXPECT_EQ(header(request, "Content-Type"), "application/json; charset=utf-8");
  }
}

TEST(ApiRelayTest, OnlyTheTwoRoutesAreRelayed) {
  TempHome home;
  auto server = service(200, "{}");
  sign_in(home, server->base_url());
  // Each route differs from an allowed route by a trailing slash, a query, letter case, a missing
  // or doubled leading slash, a fragment, a different path, being empty, or a prefix that, joined
  // to the base, would read as a different host.
  const std::string refused[] = {
      "/v1/user/organizations/",
      "/v1/user/workspaces?org=acme",
      "/v1/user/Workspaces",
      "v1/user/organizations",
      "//v1/user/organizations",
      "/v1/user/organizations#x",
      "/v1/admin/hosts",
      "",
      "@evil.example/v1/user/organizations",
  };
  for (const std::string& path : refused) {
    auto answer = api_post(path, Json::object());
    ASSERT_FALSE(answer.has_value()) << path;
    EXPECT_EQ(answer.error(), path + " is not a user-scoped route");
  }
  // Refused routes are rejected before any connection is made.
  EXPECT_EQ(server->request_count(), 0u);
}

TEST(ApiRelayTest, NoTokenNoRequest) {
  // The cases are: no file, no token, an empty token and a numeric token. "URL" is replaced by the
  // server's base so that only the token is missing.
  const char* configs[] = {nullptr, R"({"apiUrl":"URL"})", R"({"apiUrl":"URL","token":""})",
                           R"({"apiUrl":"URL","token":7})"};
  for (const char* config : configs) {
    TempHome home;
    auto server = service(200, "{}");
    if (config) {
      std::string text = config;
      text.replace(text.find("URL"), 3, server->base_url());
      home.write(".config/drovik/config.json", text);
    }
    // The override gives a reachable base, so the only reason to send nothing is the missing
    // token.
    home.set_env("DROVIK_API_URL", server->base_url());
    auto answer = api_post("/v1/user/organizations", Json::object());
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "not signed in");
    EXPECT_EQ(server->request_count(), 0u);
  }
}

TEST(ApiRelayTest, EnvironmentOverridesTheConfiguredBase) {
  TempHome home;
  auto server = service(200, R"({"workspaces":[]})");
  // The configured port 1 is never used because the override wins, and its trailing "//" is
  // trimmed.
  sign_in(home, "http://127.0.0.1:1");
  home.set_env("DROVIK_API_URL", server->base_url() + "//");
  auto answer = api_post("/v1/user/workspaces", Json{{"orgSlug", "a"}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, Json::parse(R"({"workspaces":[]})"));
}

TEST(ApiRelayTest, ErrorStatuses) {
  struct Row {
    const char* title;
    int status;
    std::string body;
    std::string expected;
  };
  // Each "é" is two bytes, so the cap of 300 characters keeps 600 bytes rather than cutting a
  // character in half.
  const std::string long_ascii(1000, 'e');
  std::string long_accented;
  for (int i = 0; i < 1000; ++i) long_accented += "é";
  std::string first_300_accented;
  for (int i = 0; i < 300; ++i) first_300_accented += "é";
  const Row rows[] = {
      {"401 json", 401, R"({"error":"token expired"})", R"(401: {"error":"token expired"})"},
      {"500 long", 500, long_ascii, "500: " + std::string(300, 'e')},
      {"500 characters not bytes", 500, long_accented, "500: " + first_300_accented},
      {"404 empty", 404, "", "404: "},
      {"302 is not followed", 302, "moved", "302: moved"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.title);
    TempHome home;
    auto server = service(row.status, row.body, "text/plain");
    sign_in(home, server->base_url());
    auto answer = api_post("/v1/user/organizations", Json::object());
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), row.expected);
  }
}

TEST(ApiRelayTest, SuccessWithoutJsonFailsWithTheClientText) {
  struct Row {
    int status;
    std::string body;
  };
  // An empty body, HTML and trailing text after a value all fail to decode, even with a success
  // status.
  const Row rows[] = {{204, ""}, {200, ""}, {200, "<html>"}, {201, "{} trailing"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    TempHome home;
    auto server = service(row.status, row.body, "text/html");
    sign_in(home, server->base_url());
    auto answer = api_post("/v1/user/organizations", Json::object());
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().starts_with("error decoding response body: ")) << answer.error();
  }
}

TEST(ApiRelayTest, DeeplyNestedAnswerIsRefusedNotCopied) {
  TempHome home;
  // 80,000 levels: copying or printing that value would overflow a worker's stack.
  auto server = service(200, std::string(80000, '[') + std::string(80000, ']'));
  sign_in(home, server->base_url());
  auto answer = api_post("/v1/user/organizations", Json::object());
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "error decoding response body: parse error: nested deeper than " +
                                std::to_string(kMaxJsonDepth) + " levels");
}

TEST(ApiRelayTest, AnyJsonValueIsTheAnswer) {
  TempHome home;
  auto server = service(200, "[1, \"two\", null]");
  sign_in(home, server->base_url());
  auto answer = api_post("/v1/user/organizations", Json::object());
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, Json::parse(R"([1,"two",null])"));
}

TEST(ApiRelayTest, TransportFailures) {
  {
    TempHome home;
    // Nothing listens on the unused port, so the connection is refused.
    sign_in(home, "http://127.0.0.1:" + std::to_string(testing::unused_port()));
    auto answer = api_post("/v1/user/organizations", Json::object());
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().starts_with("Failed to connect to 127.0.0.1")) << answer.error();
  }
  {
    TempHome home;
    // A file URL fails; only a non-empty message is required.
    sign_in(home, "file:///etc");
    auto answer = api_post("/v1/user/organizations", Json::object());
    ASSERT_FALSE(answer.has_value());
    EXPECT_FALSE(answer.error().empty());
  }
  {
    // A token that would smuggle a header of its own is refused before anything is sent.
    TempHome home;
    auto server = service(200, "{}");
    // The CR LF in the token would start a new header line, so the Authorization value is
    // rejected.
    sign_in(home, server->base_url(), "tok\r\nX-Injected: 1");
    auto answer = api_post("/v1/user/organizations", Json::object());
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "invalid value for header Authorization");
    EXPECT_EQ(server->request_count(), 0u);
  }
}

TEST(ApiRelayTest, SilentServerFailsAfterTheLimit) {
  TempHome home;
  SilentServer silent;
  sign_in(home, silent.base_url());
  auto start = std::chrono::steady_clock::now();
  auto answer = api_post("/v1/user/workspaces", Json{{"orgSlug", "a"}});
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(answer.has_value());
  EXPECT_NE(answer.error().find("timed out"), std::string::npos) << answer.error();
  // The bounds expect the request time limit to be near 15 seconds, allowing for scheduling delay.
  EXPECT_GE(elapsed, std::chrono::milliseconds(14900));
  EXPECT_LT(elapsed, std::chrono::seconds(20));
}

}  // namespace
}  // namespace drovik
