#pragma once
// Path comparisons by whole components: "a/b/" equals "a/b", and "/x/bin2" does
// not lie inside "/x/bin".
#include <filesystem>

namespace drovik {

// Whether `a` and `b` name the same path, component by component (no file system access).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// Whether `inner` is `outer` or lies inside it (no file system access).
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace drovik
