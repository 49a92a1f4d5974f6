// Contract tests of the local development service: the two user routes, the
// web-app pages and the signed update feed.
#include <sodium.h>

#include "tests/devkit/devkit_harness.h"

namespace drovik::testing::devkit {
namespace {

using ::testing::HasSubstr;

// Exercises the local service over HTTP by running curl: curl() has the status code printed after
// a newline and splits it back off, post() adds a JSON body and an optional bearer token, and
// unbase64 decodes the feed's signature and key for minisign. DevkitService starts one
// LocalService per test, while the DevkitServiceOptions tests start their own with command-line
// options.
struct Http {
  std::string status;
  std::string body;
};

Http curl(const std::vector<std::string>& args) {
  // The body goes to stdout, and -w prints a newline and the status code after it.
  std::vector<std::string> all = {"-s", "-o", "/dev/stdout", "-w", "\n%{http_code}"};
  all.insert(all.end(), args.begin(), args.end());
  auto ran = run("/usr/bin/curl", all);
  // Splitting at the last newline keeps a body with its own newlines whole; with no newline the
  // status is empty and all output counts as body.
  auto cut = ran.out.rfind('\n');
  if (cut == std::string::npos) return {"", ran.out};
  return {ran.out.substr(cut + 1), ran.out.substr(0, cut)};
}

Http post(const std::string& url, const std::string& token, const std::string& body) {
  std::vector<std::string> args = {"-X", "POST", "-H", "Content-Type: application/json", "-d", body, url};
  // An empty token sends no Authorization header, which the missing-token case relies on.
  if (!token.empty()) args.insert(args.begin(), {"-H", "Authorization: Bearer " + token});
  return curl(args);
}

std::string unbase64(const std::string& text) {
  // Decoded base64 is never longer than its text, so the text's size is room enough.
  std::string out(text.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.c_str(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return "";
  out.resize(len);
  return out;
}

class DevkitService : public ::testing::Test {
 protected:
  void SetUp() override {
    DEVKIT_REQUIRE_BIN();
    ASSERT_TRUE(service.ok());
  }
  LocalService service;
};

TEST_F(DevkitService, PrintsTheAddressesToUse) {
  EXPECT_TRUE(service.api_url().starts_with("http://127.0.0.1:"));
  EXPECT_EQ(service.value("DROVIK_APP_URL"), service.api_url());
  EXPECT_EQ(service.value("DROVIK_UPDATE_MANIFEST"), service.api_url() + "/updater/latest.json");
  EXPECT_EQ(service.value("DROVIK_UPDATE_PUBKEY").size(), 152u);
  EXPECT_FALSE(service.token().empty());
}

TEST_F(DevkitService, UserRoutesNeedAValidToken) {
  struct Case {
    std::string path, body, token, status;
  };
  // A missing token, one the service never issued and a malformed one all get 401; a valid token
  // with an unknown org gets 404.
  const Case cases[] = {
      {"/v1/user/organizations", "{}", service.token(), "200"},
      {"/v1/user/organizations", "{}", "", "401"},
      {"/v1/user/organizations", "{}", "dvk_not_issued", "401"},
      {"/v1/user/workspaces", R"({"orgSlug":"acme"})", service.token(), "200"},
      {"/v1/user/workspaces", R"({"orgSlug":"acme"})", "bad", "401"},
      {"/v1/user/workspaces", R"({"orgSlug":"nobody"})", service.token(), "404"},
  };
  for (const auto& c : cases) {
    auto answer = post(service.api_url() + c.path, c.token, c.body);
    EXPECT_EQ(answer.status, c.status) << c.path << " " << c.token << ": " << answer.body;
  }
  // These parses throw on a body that is not JSON, unlike the non-throwing ones elsewhere.
  Json orgs = Json::parse(post(service.api_url() + "/v1/user/organizations", service.token(), "{}").body);
  ASSERT_TRUE(orgs["organizations"].is_array());
  ASSERT_FALSE(orgs["organizations"].empty());
  for (const auto& o : orgs["organizations"])
    for (const char* key : {"id", "slug", "name"}) EXPECT_TRUE(o[key].is_string()) << key;
  Json ws = Json::parse(post(service.api_url() + "/v1/user/workspaces", service.token(), R"({"orgSlug":"acme"})").body);
  ASSERT_TRUE(ws["workspaces"].is_array());
  for (const auto& w : ws["workspaces"])
    for (const char* key : {"slug", "name"}) EXPECT_TRUE(w[key].is_string()) << key;
}

TEST(DevkitServiceOptions, AcceptsAGivenToken) {
  DEVKIT_REQUIRE_BIN();
  LocalService service({"--token", "dvk_fixed_for_test"});
  ASSERT_TRUE(service.ok());
  EXPECT_EQ(service.token(), "dvk_fixed_for_test");
  EXPECT_EQ(post(service.api_url() + "/v1/user/organizations", "dvk_fixed_for_test", "{}").status, "200");
}

TEST_F(DevkitService, WorkspacePagesOpen) {
  EXPECT_EQ(curl({service.api_url() + "/acme/platform"}).status, "200");
  auto runs = curl({service.api_url() + "/acme/platform/runs"});
  EXPECT_EQ(runs.status, "200");
  EXPECT_THAT(runs.body, HasSubstr("Runs"));
  EXPECT_EQ(curl({service.api_url() + "/acme/nowhere"}).status, "404");
}

TEST_F(DevkitService, SignInPageEscapesTheSessionItEchoes) {
  // The session parameter decodes to a quote, a closing angle bracket and a script tag, and the
  // page must not echo the tag unescaped.
  auto page = curl({service.api_url() + "/signin?session=%22%3E%3Cscript%3E"});
  EXPECT_EQ(page.status, "200");
  EXPECT_THAT(page.body, ::testing::Not(HasSubstr("<script>")));
}

TEST_F(DevkitService, UpdateFeedIsSignedByTheDevelopmentKey) {
  auto manifest_answer = curl({service.value("DROVIK_UPDATE_MANIFEST")});
  ASSERT_EQ(manifest_answer.status, "200");
  Json manifest = Json::parse(manifest_answer.body, nullptr, false);
  ASSERT_TRUE(manifest.is_object());
  EXPECT_EQ(manifest["version"], "2.1.6");
  EXPECT_TRUE(manifest["pub_date"].is_string());
  const Json& entry = manifest["platforms"]["linux-x86_64"];
  ASSERT_TRUE(entry["url"].is_string() && entry["signature"].is_string()) << manifest.dump();

  TempHome scratch;
  auto artifact = scratch.path() / "artifact";
  // -sf turns an HTTP error into a non-zero exit, so a bad artifact URL fails here.
  ASSERT_EQ(run("/usr/bin/curl", {"-sf", "-o", artifact.string(), entry["url"]}).code, 0);
  // The signature and key are base64 in the feed and service output, so both are decoded into
  // files minisign can read.
  auto sig = scratch.write("artifact.minisig", unbase64(entry["signature"]));
  auto pub = scratch.write("key.pub", unbase64(service.value("DROVIK_UPDATE_PUBKEY")));
  auto verified = run("/usr/bin/minisign", {"-V", "-p", pub.string(), "-m", artifact.string(), "-x", sig.string()});
  EXPECT_EQ(verified.code, 0) << verified.out << verified.err;

  // A changed download no longer verifies.
  scratch.write("artifact", read_file(artifact) + "tampered");
  auto tampered = run("/usr/bin/minisign", {"-V", "-p", pub.string(), "-m", artifact.string(), "-x", sig.string()});
  EXPECT_NE(tampered.code, 0);
}

TEST(DevkitServiceOptions, UpdateVersionNoneOffersTheRunningVersion) {
  DEVKIT_REQUIRE_BIN();
  // With none, the feed offers 2.1.5, where the default feed offers 2.1.6.
  LocalService service({"--update-version", "none"});
  ASSERT_TRUE(service.ok());
  Json manifest = Json::parse(curl({service.value("DROVIK_UPDATE_MANIFEST")}).body, nullptr, false);
  EXPECT_EQ(manifest["version"], "2.1.5");
}

}  // namespace
}  // namespace drovik::testing::devkit
