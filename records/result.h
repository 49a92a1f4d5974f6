#pragma once
// Failures are values: a result holds the value or the user-facing error text.
#include <expected>
#include <string>
#include <utility>

namespace drovik {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace drovik
