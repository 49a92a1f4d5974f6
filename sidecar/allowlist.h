#pragma once
// The command lines of the `drovik` tool that the page may have the app run:
// a fixed table of command shapes and one pure check against it. The check
// runs before anything is started.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/result.h"

namespace drovik {

enum class ValueCheck {
  one_agent,         // exactly one agent id
  agent_list,        // agent ids joined by single commas
  slug,              // an organization or workspace slug
  credential_agent,  // an agent that can sign in with the user's own subscription
};

// A switch when `value` is empty; otherwise it consumes the next argument as its value.
struct ToolFlag {
  std::string_view name;
  std::optional<ValueCheck> value = std::nullopt;
};

struct AllowedCommand {
  std::vector<std::string_view> words;
  std::vector<ToolFlag> flags;
  std::vector<std::string_view> required;
  bool counts_as_work = false;
};

// The rows in the order they are searched.
const std::vector<AllowedCommand>& allowed_commands();

struct AcceptedCommand {
  bool counts_as_work = false;
};

// Accepts the list with its row's counts-as-work value, or fails with the text
// shown to the user ("Drovik does not run `drovik …`: reason").
Result<AcceptedCommand> check_tool_command(std::span<const std::string> args);

bool passes_check(ValueCheck check, std::string_view value);

// A value as it appears in a rejection: in double quotes, with quotes and
// backslashes escaped and control characters written as escapes.
std::string quoted_value(std::string_view value);

}  // namespace drovik
