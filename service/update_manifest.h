#pragma once
// The release manifest published at /updater/latest.json: the offered version,
// its notes and date, and one download with its signature per build.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "records/result.h"

namespace drovik {

inline constexpr std::size_t kManifestMaxBytes = 1 << 20;
inline constexpr int kManifestMaxDepth = 16;
inline constexpr std::string_view kInvalidManifest = "Could not fetch a valid release JSON from the remote";

// How this copy was installed; decides which platform entry applies and how an
// update replaces it.
enum class InstallKind { none, deb, appimage };
std::string_view to_string(InstallKind kind);

struct PlatformEntry {
  std::string url;
  std::string signature;  // base64 of a minisign signature file
};

struct Manifest {
  std::string version;
  std::string notes;
  std::optional<std::string> pub_date;
  std::map<std::string, PlatformEntry> platforms;
};

// Parses the manifest text. Errors: kInvalidManifest for anything that is not a
// manifest object, "invalid value for `pub_date`: …" for a date that does not parse.
Result<Manifest> parse_manifest(std::string_view text);
// The entry for this build: "linux-x86_64-{kind}" first (when there is a kind),
// then "linux-x86_64"; else "the platform `…` was not found in the response
// `platforms` object".
Result<PlatformEntry> platform_entry(const Manifest& manifest, InstallKind kind);
// Whether `text` is an RFC 3339 date and time ("2026-12-01T09:30:00Z").
bool is_rfc3339(std::string_view text);

}  // namespace drovik
