#pragma once
// Whether a folder is one of the entries of a PATH value.
#include <filesystem>
#include <string_view>

namespace drovik {

// An entry matches when it equals the folder byte for byte or component by
// component (a trailing "/" does not matter).
bool path_has_dir(std::string_view path_text, const std::filesystem::path& dir);

}  // namespace drovik
