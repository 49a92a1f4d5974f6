#pragma once
// Text helpers shared by every subsystem: how paths and bytes reach messages.
#include <filesystem>
#include <string>
#include <string_view>

namespace drovik {

// Bytes as UTF-8, every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// Whether the bytes are valid UTF-8.
bool is_utf8(std::string_view bytes);
// A path's display text: its bytes as UTF-8 with invalid sequences replaced.
std::string display(const std::filesystem::path& path);
// The operating system's text for an errno value.
std::string os_error(int error_number);
// The operating system's text for a std::error_code.
std::string os_error(const std::error_code& error);

}  // namespace drovik
