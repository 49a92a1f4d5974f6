#pragma once
// What the page may ask the opener for: which addresses go to the browser and
// which paths may be opened with their default application.
#include <filesystem>
#include <string_view>

#include "records/result.h"

namespace drovik {

// Only http:, https:, mailto: and tel: addresses.
[[nodiscard]] Status check_open_url(std::string_view address);

// Only paths inside home/.config/drovik, at any depth. Returns the path to open:
// the lexically normal form, with symbolic links resolved when it exists, so a
// link inside the folder cannot lead the opener outside it.
[[nodiscard]] Result<std::filesystem::path> check_open_path(const std::filesystem::path& requested,
                                                            const std::filesystem::path& home_dir);

// Reveal takes any absolute path: it only shows an item, it never runs one.
[[nodiscard]] Status check_reveal_path(const std::filesystem::path& requested);

}  // namespace drovik
