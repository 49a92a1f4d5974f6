// The collector log's last window, as any bytes the collector (or anyone able to
// write its log) left there. The first two bytes pick the options.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "records/text.h"
#include "state/collector_control.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool cut = (data[0] & 1) != 0;
  const std::uint64_t lines = (data[0] & 2) != 0 ? UINT64_MAX : data[1];
  std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  std::string tail = drovik::tail_lines(bytes, cut, lines);
  if (!drovik::is_utf8(tail)) __builtin_trap();
  if (!tail.empty() && tail.back() == '\n' && bytes.find('\n') == std::string_view::npos) __builtin_trap();
  std::size_t count = tail.empty() ? 0 : 1;
  for (char c : tail) count += c == '\n';
  if (count > lines && !tail.empty()) __builtin_trap();
  if (count > drovik::kLogTailMaxLines) __builtin_trap();
  return 0;
}
