/*
 * Checks the gates in front of opening an address or a file and revealing a file. Addresses pass
 * by scheme. Paths must stay inside .config/drovik under the given home after .. and links are
 * resolved. Reveal only wants an absolute path. Each check answers either the accepted value or an
 * error message that names the request.
 */
#include "app/opener_scope.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/temp_home.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;

// Allowed are http and https with a host, with a scheme in any case, plus mailto and tel with
// something after the colon. Refused are other schemes, https with no slashes, an empty or
// slash-only host, no scheme at all, the empty string and an embedded newline.
TEST(OpenerScopeTest, AddressesByScheme) {
  struct Case {
    const char* address;
    bool allowed;
  };
  const Case cases[] = {
      {"https://app.drovik.dev/acme/main", true},
      {"http://localhost:3000/", true},
      {"HTTPS://EXAMPLE.COM", true},
      {"mailto:support@drovik.dev", true},
      {"tel:+15551234567", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"drovik://app/index.html", false},
      {"ftp://example.com/x", false},
      {"smb://server/share", false},
      {"https:example.com", false},
      {"https://", false},
      {"https:///etc/passwd", false},
      {"mailto:", false},
      {"example.com", false},
      {"", false},
      {"https://example.com/\nx", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_open_url(c.address).has_value(), c.allowed) << c.address;
  }
}

TEST(OpenerScopeTest, RefusalNamesTheAddress) {
  auto refused = check_open_url("file:///etc/passwd");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "refused to open file:///etc/passwd: only web, mail (mailto:) and telephone (tel:) addresses can be opened");
}

// The folder itself and a .. that lands back inside are allowed. Sibling folders whose names start
// with drovik are refused, so the check compares whole path components, not a string prefix.
// Relative paths are refused even when they would fall inside if read from home.
TEST(OpenerScopeTest, PathsInsideTheConfigFolderOnly) {
  TempHome home;
  const fs::path root = home.path() / ".config" / "drovik";
  struct Case {
    fs::path requested;
    bool allowed;
  };
  const Case cases[] = {
      {root / "config.json", true},
      {root / "lumbo" / "lumbod.log", true},
      {root / "a" / "b" / "c" / "d.txt", true},
      {root, true},
      {root / "", true},
      {root / "x" / ".." / "desktop.json", true},
      {root / ".." / "other.json", false},
      {root / ".." / ".." / ".bashrc", false},
      {home.path() / ".config" / "drovik-evil" / "x", false},
      {home.path() / ".config" / "drovikx", false},
      {home.path() / ".config", false},
      {"/etc/passwd", false},
      {"config.json", false},
      {".config/drovik/config.json", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_open_path(c.requested, home.path()).has_value(), c.allowed) << c.requested;
  }
}

// The file need not exist; the answer is the path with x/.. removed.
TEST(OpenerScopeTest, AnswersTheNormalFormOfAMissingPath) {
  TempHome home;
  auto path = check_open_path(home.path() / ".config/drovik/x/../log.txt", home.path());
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, home.path() / ".config/drovik/log.txt");
}

// A link inside the folder that points outside is refused, so links are resolved before the
// comparison; the error names the requested link, not its target.
TEST(OpenerScopeTest, LinkLeadingOutsideIsRefused) {
  TempHome home;
  auto secret = home.write("secret.txt", "x");
  home.write(".config/drovik/keep", "");
  const fs::path link = home.path() / ".config/drovik/innocent.txt";
  fs::create_symlink(secret, link);
  auto refused = check_open_path(link, home.path());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("refused to open " + link.string()), std::string::npos) << refused.error();
}

// The answer is the canonical target rather than the link.
TEST(OpenerScopeTest, LinkStayingInsideOpensItsTarget) {
  TempHome home;
  auto target = home.write(".config/drovik/lumbo/lumbod.log", "line\n");
  const fs::path link = home.path() / ".config/drovik/latest.log";
  fs::create_symlink(target, link);
  auto path = check_open_path(link, home.path());
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, fs::canonical(target));
}

// The config folder is itself a link to a folder outside .config, so the root is resolved too, and
// the answer lies outside the home's .config.
TEST(OpenerScopeTest, ConfigFolderThatIsALinkStillCounts) {
  TempHome home;
  auto elsewhere = home.write("dotfiles/drovik/config.json", "{}");
  fs::create_directories(home.path() / ".config");
  fs::create_directory_symlink(elsewhere.parent_path(), home.path() / ".config/drovik");
  auto path = check_open_path(home.path() / ".config/drovik/config.json", home.path());
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, fs::canonical(elsewhere));
}

// Only absoluteness is checked here; the error wording for a relative name is fixed exactly.
TEST(OpenerScopeTest, RevealWantsAnAbsolutePath) {
  EXPECT_TRUE(check_reveal_path("/home/someone/.local/share/lumbo/lumbod.log"));
  auto refused = check_reveal_path("lumbod.log");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cannot reveal lumbod.log: not an absolute path");
}

}  // namespace
}  // namespace drovik
