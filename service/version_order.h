#pragma once
// Semantic versions ("2.1.5", "2.2.0-rc.1+build.7") and their precedence:
// pre-releases sort below the release they precede; build metadata is ignored.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drovik {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers; empty for a release
};

// None for anything that is not a whole semantic version (a leading "v" is allowed).
std::optional<SemVer> parse_semver(std::string_view text);
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);
// Whether `offered` is strictly newer than `running`; false when either does not parse.
bool is_newer_version(std::string_view offered, std::string_view running);

}  // namespace drovik
