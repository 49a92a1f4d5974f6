// desktop.json as found on disk: loading, and writing back what was loaded.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "records/desktop_settings.h"
#include "records/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!drovik::is_utf8(text)) return 0;
  drovik::Json settings = drovik::desktop_settings_from_text(text);
  if (!settings.is_object()) __builtin_trap();
  // What is saved reads back as the same object.
  if (drovik::desktop_settings_from_text(drovik::desktop_settings_text(settings)) != settings) __builtin_trap();
  return 0;
}
