/*
 * Tests how update manifest text becomes a version, notes, an optional publication date and a map
 * from platform key to a url and signature entry. It also checks which error text each kind of bad
 * input produces, which date strings pass the RFC 3339 check, and how an entry is picked for an
 * install kind. Most malformed input collapses to the single kInvalidManifest text. Only a bad
 * pub_date gets its own prefixed message, which carries the offending value after the prefix.
 * Manifests are built by manifest_with from one fixed base, so each case changes just one part.
 */
#include "service/update_manifest.h"

#include <gtest/gtest.h>

namespace drovik {
namespace {

// A complete platform entry reused under whatever platform key a test needs. The signature is an
// opaque string that parse_manifest only stores.
const std::string kEntry = R"({"url": "https://downloads.example/d.AppImage", "signature": "c2ln"})";

// `extra` is spliced in right after the notes field, so it must begin with a comma. `platforms` is
// inserted verbatim as the value of the "platforms" key.
std::string manifest_with(const std::string& platforms, const std::string& extra = "") {
  return R"({"version": "2.1.6", "notes": "Fixes.")" + extra + R"(, "platforms": )" + platforms + "}";
}

TEST(UpdateManifestTest, ParsesEveryField) {
  auto manifest = parse_manifest(manifest_with(R"({"linux-x86_64": )" + kEntry + "}",
                                               R"(, "pub_date": "2026-12-01T09:30:00Z")"));
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(manifest->version, "2.1.6");
  EXPECT_EQ(manifest->notes, "Fixes.");
  EXPECT_EQ(manifest->pub_date, "2026-12-01T09:30:00Z");
  EXPECT_EQ(manifest->platforms.at("linux-x86_64").url, "https://downloads.example/d.AppImage");
  EXPECT_EQ(manifest->platforms.at("linux-x86_64").signature, "c2ln");
}

// Rows cover a non-object root, a missing or wrongly typed version, a version that is not a
// version number, platforms that are not an object, an entry without a signature or not an object,
// notes of the wrong type, a root of nested arrays and a 0xff byte that is not UTF-8. Each error
// only has to start with the expected text.
TEST(UpdateManifestTest, ErrorTexts) {
  const std::string invalid(kInvalidManifest);
  const std::string linux_entry = R"({"linux-x86_64": )" + kEntry + "}";
  struct Row {
    std::string text;
    std::string error_start;
  } rows[] = {
      {"", invalid},
      {"not json", invalid},
      {"[]", invalid},
      {"\"2.1.6\"", invalid},
      {R"({"platforms": {}})", invalid},
      {R"({"version": 216, "platforms": {}})", invalid},
      {R"({"version": "two", "platforms": {}})", invalid},
      {R"({"version": "2.1.6"})", invalid},
      {R"({"version": "2.1.6", "platforms": []})", invalid},
      {R"({"version": "2.1.6", "platforms": {"linux-x86_64": {"url": "u"}}})", invalid},
      {R"({"version": "2.1.6", "platforms": {"linux-x86_64": "u"}})", invalid},
      {manifest_with(linux_entry, R"(, "notes": 5)"), invalid},
      {std::string(20, '[') + std::string(20, ']'), invalid},
      {"{\"version\": \"2.1.6\xff\", \"platforms\": {}}", invalid},
      {manifest_with(linux_entry, R"(, "pub_date": "yesterday")"), "invalid value for `pub_date`: "},
      {manifest_with(linux_entry, R"(, "pub_date": "2026-02-30T10:00:00Z")"), "invalid value for `pub_date`: "},
      {manifest_with(linux_entry, R"(, "pub_date": "2026-12-01")"), "invalid value for `pub_date`: "},
      {manifest_with(linux_entry, R"(, "pub_date": "2026-12-01T25:00:00Z")"), "invalid value for `pub_date`: "},
      {manifest_with(linux_entry, R"(, "pub_date": 1733045400)"), "invalid value for `pub_date`: "},
  };
  // ASSERT_FALSE ends the test at the first accepted row, so error() is never read from a value.
  for (const Row& row : rows) {
    auto manifest = parse_manifest(row.text);
    ASSERT_FALSE(manifest.has_value()) << row.text;
    EXPECT_TRUE(manifest.error().starts_with(row.error_start)) << row.text << " -> " << manifest.error();
  }
}

// Accepted: fractional seconds, a numeric offset with a colon, a leap day in a leap year, a space
// instead of T, and a lowercase z. Refused: a leap day in a common year, no zone, an offset
// without a colon, month 13, a dot with no digits, and text after the Z.
TEST(UpdateManifestTest, AcceptedDates) {
  for (const char* date : {"2026-12-01T09:30:00Z", "2026-12-01T09:30:00.123Z", "2026-12-01T09:30:00+02:00",
                           "2024-02-29T00:00:00-05:30", "2026-12-01 09:30:00z"}) {
    EXPECT_TRUE(is_rfc3339(date)) << date;
  }
  for (const char* date : {"2025-02-29T00:00:00Z", "2026-12-01T09:30:00", "2026-12-01T09:30:00+0200",
                           "2026-13-01T09:30:00Z", "2026-12-01T09:30:00.Z", "2026-12-01T09:30:00Zx"}) {
    EXPECT_FALSE(is_rfc3339(date)) << date;
  }
}

// The manifest holds a generic Linux key, a deb-specific key and a mac key. A deb install takes
// the -deb entry, while appimage and none fall back to the plain linux-x86_64 key.
TEST(UpdateManifestTest, PlatformLookupPrefersTheInstallKind) {
  auto manifest = parse_manifest(manifest_with(
      R"({"linux-x86_64": {"url": "plain", "signature": "s"}, "linux-x86_64-deb": {"url": "deb", "signature": "s"},)"
      R"( "darwin-aarch64": {"url": "mac", "signature": "s"}})"));
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  struct Row {
    InstallKind kind;
    const char* url;
  } rows[] = {{InstallKind::deb, "deb"}, {InstallKind::appimage, "plain"}, {InstallKind::none, "plain"}};
  for (const Row& row : rows) {
    auto entry = platform_entry(*manifest, row.kind);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->url, row.url) << to_string(row.kind);
  }

  // With only a mac entry present, the lookup fails and the error names the key it searched for.
  auto mac_only = parse_manifest(manifest_with(R"({"darwin-aarch64": )" + kEntry + "}"));
  ASSERT_TRUE(mac_only.has_value());
  auto missing = platform_entry(*mac_only, InstallKind::appimage);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "the platform `linux-x86_64` was not found in the response `platforms` object");
}

}  // namespace
}  // namespace drovik
