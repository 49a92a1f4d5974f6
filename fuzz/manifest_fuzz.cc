// libFuzzer target: the update manifest parser and the platform lookup, fed
// whatever a hostile downloads host could answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/update_manifest.h"
#include "service/version_order.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = drovik::parse_manifest(text);
  if (manifest) {
    for (auto kind : {drovik::InstallKind::none, drovik::InstallKind::deb, drovik::InstallKind::appimage}) {
      (void)drovik::platform_entry(*manifest, kind);
    }
    (void)drovik::is_newer_version(manifest->version, "2.1.5");
  }
  (void)drovik::is_rfc3339(text);
  (void)drovik::parse_semver(text);
  return 0;
}
