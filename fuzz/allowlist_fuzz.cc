// The allowlist check on any argument list the page could send: arguments are
// the input split at NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sidecar/allowlist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Starts with one empty argument, and each NUL byte starts another, so "a\0\0b" gives "a", "",
  // "b" and empty input gives a single "".
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  auto checked = drovik::check_tool_command(args);
  // Only a rejection whose message starts with this text is allowed; any other error traps.
  if (!checked && !checked.error().starts_with("Drovik does not run `drovik")) __builtin_trap();
  for (const std::string& arg : args) {
    std::string quoted = drovik::quoted_value(arg);
    // Every argument, the empty one included, must come back wrapped in double quotes.
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') __builtin_trap();
    for (auto check : {drovik::ValueCheck::one_agent, drovik::ValueCheck::agent_list, drovik::ValueCheck::slug,
                       drovik::ValueCheck::credential_agent}) {
      (void)drovik::passes_check(check, arg);
    }
  }
  return 0;
}
