#pragma once
// The one rule for reading text files the command-line tools and the user own
// (enrollment records, config.json, shell profiles).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "records/json.h"
#include "records/result.h"

namespace drovik {

// None when the file does not exist; its text when it is valid UTF-8; otherwise
// "cannot read {path}: {error}" or "{path} is not UTF-8 text, left alone".
Result<std::optional<std::string>> read_text_file(const std::filesystem::path& path);

// Parses one JSON value (trailing text is an error); the error is the parser's
// own message without the library's bracketed prefix.
Result<Json> parse_json(std::string_view text);

}  // namespace drovik
