// Whatever answers on the collector's port: any local process can bind it while
// the collector is down. The first byte picks the status class.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "state/host_values.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int status = data[0] % 2 == 0 ? 200 : 500;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  drovik::Json answer = drovik::collector_answer(status, body);
  if (status != 200 && !answer.is_null()) __builtin_trap();
  // As the state report carries it to the page.
  drovik::OrderedJson shown = drovik::to_ordered(answer);
  (void)shown.dump(-1, ' ', false, drovik::OrderedJson::error_handler_t::replace);
  return 0;
}
