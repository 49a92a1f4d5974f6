#pragma once
// Where the tray icon's picture goes. The indicator shows only an icon file, so
// the picture is written into the first folder that takes it.
#include <filesystem>
#include <span>
#include <string_view>

#include "records/result.h"

namespace drovik {

// Creates the folder (mode 0700) and writes `png` as `file_name` into it, trying
// `folders` in order; answers the folder that took it, or the last failure.
Result<std::filesystem::path> write_tray_icon(std::string_view png, std::span<const std::filesystem::path> folders,
                                              std::string_view file_name);

}  // namespace drovik
