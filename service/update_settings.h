#pragma once
// The update facility's build settings: where the manifest lives and the public
// key every download must be signed with. Set when the build is configured
// (DROVIK_UPDATE_MANIFEST, DROVIK_UPDATE_PUBKEY, DROVIK_DEVKIT_UPDATES); the key
// is never read at run time.
#include <string_view>

namespace drovik {

extern const std::string_view kUpdateManifestUrl;
extern const std::string_view kUpdatePublicKey;  // base64 of the minisign .pub file; empty: none
extern const std::string_view kDownloadsPageUrl;
// The environment variable that may name another manifest: empty except in a
// development build, so a shipped program has no such variable (nor its name).
extern const std::string_view kUpdateManifestVariable;

}  // namespace drovik
