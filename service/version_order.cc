/*
 * Parses version strings into SemVer and orders them by semantic-version precedence. parse_semver
 * strips one leading "v", checks and drops build metadata after the first '+', splits pre-release
 * identifiers after the first '-', and requires exactly three numeric core fields without leading
 * zeros. compare_semver orders the core numbers, then the pre-release lists. is_newer_version
 * combines the two and answers false whenever either side does not parse.
 */
#include "service/version_order.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace drovik {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '-'; });
}

// Rejects leading zeros such as "01" but keeps "0"; from_chars fails on a value above 2^64-1, so
// such a field also gives none.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Keeps empty parts: "1..2" gives three parts with an empty middle one, which the per-part checks
// then reject. An empty input gives one empty part.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  // The 256-byte cap is checked before any splitting.
  if (text.size() > 256) return std::nullopt;
  if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
  // Build metadata is checked but not kept, so "1.0.0+a" and "1.0.0+b" parse equal. It is cut off
  // before the dash search, so a '-' inside it is never read as a pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto part : split(text.substr(plus + 1), '.')) {
      if (!identifier_chars(part)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  std::string_view core = text;
  SemVer version;
  // Only the first dash splits: "1.0.0-rc-1.2" gives pre ["rc-1", "2"].
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    for (auto part : split(text.substr(dash + 1), '.')) {
      if (!identifier_chars(part)) return std::nullopt;
      if (all_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
      version.pre.emplace_back(part);
    }
  }
  auto numbers = split(core, '.');
  if (numbers.size() != 3) return std::nullopt;
  auto major = number(numbers[0]), minor = number(numbers[1]), patch = number(numbers[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release outranks any of its pre-releases.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  // Example: rc.2 against rc.10. "rc" ties, then both are numeric, and length 1 against 2 makes
  // rc.2 smaller. A numeric identifier sorts below an alphanumeric one.
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    bool x_num = all_digits(x), y_num = all_digits(y);
    if (x_num && y_num) {
      // Compare numerically without overflow: shorter is smaller (no leading zeros).
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      if (auto c = x <=> y; c != 0) return c;
    } else if (x_num != y_num) {
      return x_num ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  // All shared identifiers tie, so the longer list is greater: 1.0.0-alpha is below 1.0.0-alpha.1.
  return a.pre.size() <=> b.pre.size();
}

bool is_newer_version(std::string_view offered, std::string_view running) {
  auto a = parse_semver(offered);
  auto b = parse_semver(running);
  return a && b && compare_semver(*a, *b) == std::strong_ordering::greater;
}

}  // namespace drovik
