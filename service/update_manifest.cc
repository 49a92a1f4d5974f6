/*
 * Validates and reads the release manifest. Size, UTF-8 and a nesting scan are checked on the raw
 * text before the JSON parser sees it, and then each required field is type-checked. Every
 * structural fault collapses to the single kInvalidManifest text; only pub_date gets its own
 * message, which quotes a shortened value. platform_entry then picks the build-specific entry for
 * an install kind and falls back to the plain linux-x86_64 one.
 */
#include "service/update_manifest.h"

#include <cctype>

#include "records/json.h"
#include "records/text.h"
#include "service/version_order.h"

namespace drovik {
namespace {

// Deepest nesting of arrays and objects, counted outside strings, so a hostile
// answer cannot drive the parser's recursion.
bool nesting_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // A backslash escapes exactly the next character, so \" does not end the string and brackets
      // inside strings are never counted.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      // Only openings are limited: with a limit of 16, the 17th nested opening returns false.
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  // Bounds are checked first, so short text fails instead of being read past its end.
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2024 and 2000 are leap years and 1900 is not, so February gets 29 days only in
  // leap years.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

std::string shown(std::string_view value) {
  std::string text(value.substr(0, 64));
  // Longer values show their first 64 bytes followed by an ellipsis.
  if (value.size() > 64) text += "…";
  return text;
}

}  // namespace

std::string_view to_string(InstallKind kind) {
  switch (kind) {
    case InstallKind::none: return "";
    case InstallKind::deb: return "deb";
    case InstallKind::appimage: return "appimage";
  }
  return "";
}

bool is_rfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The first four digits are checked and then a length of at least 20, so every index up to 19
  // exists; "2026-12-01T09:30:00Z" is exactly 20 characters.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return false;
  }
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60) {
    return false;
  }
  std::size_t at = 19;
  if (s[at] == '.') {
    std::size_t start = ++at;
    while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) ++at;
    // A fraction needs at least one digit: ".Z" right after the seconds fails.
    if (at == start) return false;
  }
  // "Z" must be the last character.
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) return at + 1 == s.size();
  int offset_hour, offset_minute;
  // A numeric offset must be exactly the last six characters, e.g. "+05:30".
  return at + 6 == s.size() && (s[at] == '+' || s[at] == '-') && digits(s, at + 1, 2, offset_hour) &&
         s[at + 3] == ':' && digits(s, at + 4, 2, offset_minute) && offset_hour <= 23 && offset_minute <= 59;
}

Result<Manifest> parse_manifest(std::string_view text) {
  if (text.size() > kManifestMaxBytes || !is_utf8(text) || !nesting_within(text, kManifestMaxDepth)) {
    return fail(std::string(kInvalidManifest));
  }
  // With exceptions off, a parse error yields a discarded value instead of throwing.
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return fail(std::string(kInvalidManifest));

  Manifest manifest;
  auto version = value.find("version");
  // The version must also parse as a semantic version, or the whole manifest is invalid.
  if (version == value.end() || !version->is_string() || !parse_semver(version->get<std::string>())) {
    return fail(std::string(kInvalidManifest));
  }
  manifest.version = version->get<std::string>();

  // Absent or null notes leave the notes empty; any other non-string rejects the manifest.
  if (auto notes = value.find("notes"); notes != value.end() && !notes->is_null()) {
    if (!notes->is_string()) return fail(std::string(kInvalidManifest));
    manifest.notes = notes->get<std::string>();
  }

  auto platforms = value.find("platforms");
  if (platforms == value.end() || !platforms->is_object()) return fail(std::string(kInvalidManifest));
  for (const auto& [key, entry] : platforms->items()) {
    if (!entry.is_object()) return fail(std::string(kInvalidManifest));
    auto url = entry.find("url");
    auto signature = entry.find("signature");
    if (url == entry.end() || !url->is_string() || signature == entry.end() || !signature->is_string()) {
      return fail(std::string(kInvalidManifest));
    }
    // One malformed entry rejects the whole manifest, even an entry for another build.
    manifest.platforms[key] = {url->get<std::string>(), signature->get<std::string>()};
  }

  if (auto date = value.find("pub_date"); date != value.end() && !date->is_null()) {
    if (!date->is_string()) {
      return fail("invalid value for `pub_date`: expected an RFC 3339 date and time, got " + shown(date->dump()));
    }
    const std::string& stamp = date->get_ref<const std::string&>();
    if (!is_rfc3339(stamp)) {
      return fail("invalid value for `pub_date`: expected an RFC 3339 date and time, got \"" + shown(stamp) + "\"");
    }
    manifest.pub_date = stamp;
  }
  return manifest;
}

Result<PlatformEntry> platform_entry(const Manifest& manifest, InstallKind kind) {
  const std::string plain = "linux-x86_64";
  if (kind != InstallKind::none) {
    // For a deb install, "linux-x86_64-deb" is looked up before "linux-x86_64".
    auto it = manifest.platforms.find(plain + "-" + std::string(to_string(kind)));
    if (it != manifest.platforms.end()) return it->second;
  }
  auto it = manifest.platforms.find(plain);
  if (it != manifest.platforms.end()) return it->second;
  return fail("the platform `" + plain + "` was not found in the response `platforms` object");
}

}  // namespace drovik
