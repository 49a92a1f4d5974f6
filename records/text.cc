#include "records/text.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace drovik {
namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is invalid.
// The maximal invalid prefix rule: an invalid sequence is replaced by one U+FFFD
// per maximal subpart, as the Unicode standard and most decoders do.
std::size_t valid_sequence(std::string_view s, std::size_t& invalid_length) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  invalid_length = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= s.size()) return 0;
    unsigned char b = byte(i);
    unsigned char l = (i == 1) ? lo : 0x80;
    unsigned char h = (i == 1) ? hi : 0xBF;
    if (b < l || b > h) return 0;
    invalid_length = i + 1;
  }
  return need + 1;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t invalid = 1;
    std::size_t n = valid_sequence(bytes, invalid);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      bytes.remove_prefix(std::min(invalid, bytes.size()));
    } else {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
  }
  return out;
}

bool is_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t invalid = 1;
    std::size_t n = valid_sequence(bytes, invalid);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

std::string display(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::string os_error(int error_number) { return std::generic_category().message(error_number); }

std::string os_error(const std::error_code& error) { return error.message(); }

}  // namespace drovik
