#pragma once
// Whether a folder is one of the entries of a PATH value.
#include <filesystem>
#include <string_view>

namespace drovik {

// Splits `path_text` at ':'; `dir` is on it when an entry equals it byte for byte
// or as a path, component by component (so "/a/b/" and "/a//b" match "/a/b").
bool path_has_dir(std::string_view path_text, const std::filesystem::path& dir);

}  // namespace drovik
