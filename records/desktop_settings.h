#pragma once
// desktop.json: the app's own settings, the mark that it created ~/.config, and
// the install journal, in one JSON object whose keys stay in byte order.
// Changing a key is: lock_records(), load, change, save.
#include <filesystem>
#include <string>
#include <string_view>

#include "records/json.h"
#include "records/result.h"

namespace drovik {

// home/.config/drovik/desktop.json
std::filesystem::path desktop_settings_path(const std::filesystem::path& home_dir);

// The stored object; an empty object when the file is missing, unreadable, not
// UTF-8, not JSON or not an object.
Json load_desktop_settings(const std::filesystem::path& home_dir);
// The same from the file's UTF-8 text.
Json desktop_settings_from_text(std::string_view text);

// Writes the whole object back. Marks "configDirCreated" when ~/.config does not
// exist yet (the caller's object is left as it was).
[[nodiscard]] Status save_desktop_settings(const std::filesystem::path& home_dir, const Json& settings);

// The file text: two-space indentation, keys in byte order, no final newline.
std::string desktop_settings_text(const Json& settings);

}  // namespace drovik
