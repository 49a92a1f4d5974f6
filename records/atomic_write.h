#pragma once
// The one way the program replaces a whole file: a temporary file next to the
// target, flushed to disk, then renamed over it, so readers never see a mix.
#include <filesystem>
#include <string_view>

#include "records/result.h"

namespace drovik {

// Replaces the file at `path` with `bytes`. A symbolic link at `path` is followed
// (up to 16 hops) and the file it points at is replaced, so the link stays.
// Errors: "cannot create {folder}: {error}" or "cannot write {target}: {error}".
[[nodiscard]] Status atomic_replace(const std::filesystem::path& path, std::string_view bytes);

}  // namespace drovik
