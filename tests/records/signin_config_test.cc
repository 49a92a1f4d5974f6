/*
 * Checks read_signin_config against a table of config.json contents and DROVIK_API_URL values,
 * then checks that it rereads the file on each call. It also checks that a directory, a FIFO or an
 * over-nested file in the file's place reads as signed out with default URLs. Together the rows
 * state the rules: only a non-empty string token signs in, and non-string fields count as absent.
 * Trailing slashes are trimmed from the API URL but not the app URL, and any UTF-8 override wins
 * over the file, even an empty one.
 */
#include "records/signin_config.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "records/build_settings.h"
#include "records/text.h"
#include "tests/support/temp_home.h"

namespace drovik {
namespace {

using testing::TempHome;

// Kept as std::string so they fit the Row fields.
const std::string kDefaultApi(kDefaultApiUrl);
const std::string kDefaultApp(kDefaultAppUrl);

// One scenario: the file and environment variable to set up, followed by the fields
// read_signin_config is expected to return.
struct Row {
  const char* name;
  std::optional<std::string> file;          // config.json content; none: no file
  std::optional<std::string> api_override;  // DROVIK_API_URL; none: unset
  std::string api_url;
  std::string app_url;
  std::optional<std::string> org_slug;
  std::optional<std::string> workspace_slug;
  std::optional<std::string> token;
};

// Any file that is not a single UTF-8 JSON object gives defaults and no token. In "override of
// slashes only", trimming "//" leaves an empty API URL.
const Row kRows[] = {
    {"no file", std::nullopt, std::nullopt, kDefaultApi, kDefaultApp, std::nullopt, std::nullopt, std::nullopt},
    {"array", R"([{"token":"t"}])", std::nullopt, kDefaultApi, kDefaultApp, std::nullopt, std::nullopt, std::nullopt},
    {"invalid json", R"({"token":"t",)", std::nullopt, kDefaultApi, kDefaultApp, std::nullopt, std::nullopt,
     std::nullopt},
    {"trailing text", R"({"token":"t"} x)", std::nullopt, kDefaultApi, kDefaultApp, std::nullopt, std::nullopt,
     std::nullopt},
    {"not utf-8", "{\"token\":\"t\",\"orgSlug\":\"caf\xe9\"}", std::nullopt, kDefaultApi, kDefaultApp,
     std::nullopt, std::nullopt, std::nullopt},
    {"signed in",
     R"({"token":"tok","apiUrl":"https://api.example","appUrl":"https://app.example","orgSlug":"acme","workspaceSlug":"main"})",
     std::nullopt, "https://api.example", "https://app.example", "acme", "main", "tok"},
    {"empty token", R"({"token":""})", std::nullopt, kDefaultApi, kDefaultApp, std::nullopt, std::nullopt,
     std::nullopt},
    {"numeric token", R"({"token":12})", std::nullopt, kDefaultApi, kDefaultApp, std::nullopt, std::nullopt,
     std::nullopt},
    {"non-string values are absent", R"({"apiUrl":1,"appUrl":null,"orgSlug":["a"],"workspaceSlug":{}})",
     std::nullopt, kDefaultApi, kDefaultApp, std::nullopt, std::nullopt, std::nullopt},
    {"empty slugs are present", R"({"orgSlug":"","workspaceSlug":""})", std::nullopt, kDefaultApi, kDefaultApp,
     "", "", std::nullopt},
    {"api slashes trimmed, app kept", R"({"apiUrl":"https://api.example//","appUrl":"https://app.example/"})",
     std::nullopt, "https://api.example", "https://app.example/", std::nullopt, std::nullopt, std::nullopt},
    {"extra keys ignored", R"({"token":"t","user":{"id":1},"apiUrl":"http://x"})", std::nullopt, "http://x",
     kDefaultApp, std::nullopt, std::nullopt, "t"},
    {"override wins over file", R"({"apiUrl":"https://file.example"})", "http://127.0.0.1:9/", "http://127.0.0.1:9",
     kDefaultApp, std::nullopt, std::nullopt, std::nullopt},
    {"override without file", std::nullopt, "http://local///", "http://local", kDefaultApp, std::nullopt,
     std::nullopt, std::nullopt},
    {"empty override is used", R"({"apiUrl":"https://file.example"})", "", "", kDefaultApp, std::nullopt,
     std::nullopt, std::nullopt},
    {"override of slashes only", std::nullopt, "//", "", kDefaultApp, std::nullopt, std::nullopt, std::nullopt},
    {"invalid utf-8 override is ignored", R"({"apiUrl":"https://file.example/"})", "http://caf\xe9",
     "https://file.example", kDefaultApp, std::nullopt, std::nullopt, std::nullopt},
};

TEST(SignInConfigTest, Table) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    TempHome home;
    auto path = home.path() / ".config/drovik/config.json";
    if (row.file) home.write(path, *row.file);
    home.set_env("DROVIK_API_URL", row.api_override);

    SignInConfig config = read_signin_config();
    // The path is reported through display even when no file exists.
    EXPECT_EQ(config.path, display(path));
    EXPECT_EQ(config.api_url, row.api_url);
    EXPECT_EQ(config.app_url, row.app_url);
    EXPECT_EQ(config.org_slug, row.org_slug);
    EXPECT_EQ(config.workspace_slug, row.workspace_slug);
    EXPECT_EQ(config.token, row.token);
    // logged_in must match exactly whether a usable token was found.
    EXPECT_EQ(config.logged_in, row.token.has_value());
  }
}

// Results are not cached: writing or clearing the token changes the very next read.
TEST(SignInConfigTest, ReadsAfreshEachTime) {
  TempHome home;
  EXPECT_FALSE(read_signin_config().logged_in);
  home.write(".config/drovik/config.json", R"({"token":"abc"})");
  EXPECT_TRUE(read_signin_config().logged_in);
  home.write(".config/drovik/config.json", R"({})");
  EXPECT_FALSE(read_signin_config().logged_in);
}

TEST(SignInConfigTest, UnreadableFileIsSignedOut) {
  TempHome home;
  // A directory stands where the file should be, so reading fails. That failure must still give
  // defaults and a signed-out state.
  std::filesystem::create_directories(home.path() / ".config/drovik/config.json");
  SignInConfig config = read_signin_config();
  EXPECT_FALSE(config.logged_in);
  EXPECT_EQ(config.api_url, kDefaultApi);
}

TEST(SignInConfigTest, SpecialOrDeepFileIsSignedOut) {
  TempHome home;
  const auto path = home.path() / ".config/drovik/config.json";
  std::filesystem::create_directories(path.parent_path());
  // A FIFO nobody writes to must not hold the read up.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Must return promptly even though the FIFO has no writer.
  SignInConfig config = read_signin_config();
  EXPECT_FALSE(config.logged_in);
  EXPECT_EQ(config.api_url, kDefaultApi);

  std::filesystem::remove(path);
  // 100,000 nested brackets exceed the JSON depth cap, so the file is refused and the token in it
  // is not used.
  home.write(path, R"({"token":"t","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}");
  config = read_signin_config();
  EXPECT_FALSE(config.logged_in);
}

}  // namespace
}  // namespace drovik
