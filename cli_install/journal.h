#pragma once
// What the installer wrote ("journal") and which paths it created ("created"),
// both kept in desktop.json. Every operation is one load-change-save of that
// file; the caller holds the records lock for its whole run.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/result.h"

namespace drovik {

// Journal kinds.
inline constexpr std::string_view kKindCopy = "copy";
inline constexpr std::string_view kKindLink = "link";
inline constexpr std::string_view kKindProfile = "profile";
inline constexpr std::string_view kKindFish = "fish";

// Adds the entry, replacing one with the same kind and path (the new one goes to
// the end). An identical entry already present writes nothing.
[[nodiscard]] Status record_entry(const std::filesystem::path& home_dir, std::string_view kind,
                                  const std::filesystem::path& path,
                                  const std::optional<std::filesystem::path>& target = std::nullopt);

// Adds paths not yet listed. An empty list writes nothing; otherwise the file is saved.
[[nodiscard]] Status record_created(const std::filesystem::path& home_dir,
                                    const std::vector<std::filesystem::path>& paths);

// The created list's strings in stored order; anything else is ignored.
std::vector<std::string> read_created(const std::filesystem::path& home_dir);

// Keeps only the "copy" entries; writes only when something goes.
[[nodiscard]] Status trim_journal_to_copies(const std::filesystem::path& home_dir);

// After an undo: keeps the created paths that were not removed and are the tools
// root or one of its ancestors, longest text first; drops the key when none remain.
[[nodiscard]] Status settle_created(const std::filesystem::path& home_dir, const std::vector<std::string>& removed,
                                    const std::filesystem::path& tools_root);

// Drops entries without a string kind and path, and "copy" entries whose folder
// is gone; writes only when something goes.
[[nodiscard]] Status prune_copies(const std::filesystem::path& home_dir);

// The created list as the undo processes it: by byte length, longest first,
// stored order among equal lengths.
std::vector<std::string> longest_first(std::vector<std::string> paths);

}  // namespace drovik
