#pragma once
// The one rule for reading text files the command-line tools and the user own
// (enrollment records, config.json, desktop.json, shell profiles, the collector log).
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "records/json.h"
#include "records/result.h"

namespace drovik {

// Larger files are refused rather than read: none of ours comes near this, and a
// link to an endless device must not be read until memory runs out.
inline constexpr std::size_t kMaxTextFileBytes = 4 << 20;

// Opens a file for reading without waiting on it (a FIFO or a device in its
// place must not hold the caller up) and keeps it only when it is a regular
// file (or a folder, whose first read fails). -1 when the file does not exist; the error is the bare reason
// ("not a regular file" or the operating system's text).
Result<int> open_regular_file(const std::filesystem::path& path);

// None when the file does not exist; its text when it is valid UTF-8; otherwise
// "cannot read {path}: {error}" (a special file and one larger than
// kMaxTextFileBytes included) or "{path} is not UTF-8 text, left alone".
Result<std::optional<std::string>> read_text_file(const std::filesystem::path& path);

}  // namespace drovik
