/*
 * Holds the table of tool command shapes and checks argument lists against it. check_tool_command
 * picks the first row whose words begin the arguments. It walks the remaining arguments as that
 * row's flags: a flag with a ValueCheck consumes the next argument, which passes_check tests, and
 * unknown or repeated flags are refused. Finally every flag in the row's required list must have
 * appeared. Rejection texts show offending values through quoted_value, which writes quotes,
 * backslashes and control characters as escapes.
 */
#include "sidecar/allowlist.h"

#include <algorithm>
#include <array>

#include "records/text.h"

namespace drovik {
namespace {

constexpr std::array<std::string_view, 5> kAgentIds = {"claude-code", "codex", "cursor", "nimbra",
                                                       "claude-desktop"};

bool is_agent(std::string_view value) {
  return std::find(kAgentIds.begin(), kAgentIds.end(), value) != kAgentIds.end();
}

// Each comma splits; an empty piece, as in "codex,,cursor" or a trailing comma, fails is_agent.
// Repeated ids such as "codex,codex" pass.
bool is_agent_list(std::string_view value) {
  if (value.empty()) return false;
  for (;;) {
    auto comma = value.find(',');
    if (!is_agent(value.substr(0, comma))) return false;
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Any byte of a non-ASCII character fails both tests below, so checking bytes
// rejects exactly the texts that contain a character outside ASCII.
bool is_slug(std::string_view value) {
  // A slug is 1 to 64 bytes. It starts with an ASCII letter or digit; each later byte is a letter,
  // digit, '-', '.' or '_'.
  if (value.empty() || value.size() > 64) return false;
  if (!is_ascii_alnum(value.front())) return false;
  return std::all_of(value.begin() + 1, value.end(),
                     [](char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

// Lowercase hex without leading zeros; the do-while makes 0 give "0". Example: 0x1B gives "1b".
std::string hex(std::uint32_t code) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), digits[code & 0xF]);
    code >>= 4;
  } while (code != 0);
  return out;
}

std::string join(std::span<const std::string> args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out;
}

// Each row holds its leading words, the flags it takes (a ValueCheck means the flag takes a
// value), the flags it requires, and whether it counts as work. The first row whose words begin
// the arguments wins, so a row whose words begin a later row's words would shadow that row.
std::vector<AllowedCommand> build_rows() {
  using enum ValueCheck;
  return {
      {{"agent", "status"}, {{"--json"}}, {"--json"}, false},
      {{"agent", "detect"}, {{"--json"}}, {"--json"}, false},
      {{"agent", "verify"}, {{"--harness", one_agent}, {"--json"}}, {"--harness", "--json"}, false},
      {{"agent", "enroll"}, {{"--org", slug}, {"--workspace", slug}, {"--harness", agent_list}}, {}, true},
      {{"agent", "reassign"},
       {{"--org", slug}, {"--workspace", slug}, {"--harness", agent_list}, {"--default"}},
       {},
       true},
      {{"agent", "unenroll"}, {{"--purge"}, {"--all"}, {"--harness", one_agent}}, {}, true},
      {{"login"}, {{"--browser"}, {"--signup"}}, {"--browser"}, false},
      {{"credential", "login"}, {{"--harness", credential_agent}}, {"--harness"}, false},
      {{"logout"}, {}, {}, true},
  };
}

}  // namespace

const std::vector<AllowedCommand>& allowed_commands() {
  // Built once, on the first call; initialization of a function-local static is thread-safe in
  // C++.
  static const std::vector<AllowedCommand> rows = build_rows();
  return rows;
}

bool passes_check(ValueCheck check, std::string_view value) {
  switch (check) {
    case ValueCheck::one_agent: return is_agent(value);
    case ValueCheck::agent_list: return is_agent_list(value);
    case ValueCheck::slug: return is_slug(value);
    case ValueCheck::credential_agent: return value == "claude-code" || value == "codex";
  }
  // Reached only for a value outside the enum's named cases.
  return false;
}

std::string quoted_value(std::string_view value) {
  std::string text = lossy_utf8(value);
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // C1 control characters (U+0080 to U+009F) are the two bytes C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += "\\u{" + hex(static_cast<unsigned char>(text[i + 1])) + "}";
      i += 2;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{" + hex(c) + "}";
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

Result<AcceptedCommand> check_tool_command(std::span<const std::string> args) {
  auto reject = [&](const std::string& reason) -> Result<AcceptedCommand> {
    return fail("Drovik does not run `drovik " + join(args) + "`: " + reason);
  };

  const auto& rows = allowed_commands();
  // An argument list shorter than a row's words cannot match that row.
  auto row = std::find_if(rows.begin(), rows.end(), [&](const AllowedCommand& candidate) {
    return args.size() >= candidate.words.size() &&
           std::equal(candidate.words.begin(), candidate.words.end(), args.begin());
  });
  if (row == rows.end()) return reject("not a command the app sends");

  std::vector<std::string_view> seen;
  // Flags may come in any order after the command words.
  for (std::size_t i = row->words.size(); i < args.size();) {
    const std::string& argument = args[i];
    auto flag = std::find_if(row->flags.begin(), row->flags.end(),
                             [&](const ToolFlag& candidate) { return candidate.name == argument; });
    if (flag == row->flags.end()) return reject(argument + " is not a flag it passes");
    // A repeated flag is refused even when both of its values would pass.
    if (std::find(seen.begin(), seen.end(), flag->name) != seen.end()) {
      return reject(argument + " is given twice");
    }
    seen.push_back(flag->name);
    if (!flag->value) {
      ++i;
      continue;
    }
    // The next argument is the value even when it looks like a flag itself.
    if (i + 1 >= args.size()) return reject(std::string(flag->name) + " has no value");
    // Example: "--org --json" takes "--json" as the slug, which fails is_slug because '-' is not a
    // letter or digit.
    const std::string& value = args[i + 1];
    if (!passes_check(*flag->value, value)) {
      return reject(quoted_value(value) + " is not a value " + std::string(flag->name) + " takes");
    }
    i += 2;
  }

  // Required flags are checked only after every argument has been accepted, so an unknown flag is
  // reported before a missing one.
  for (std::string_view required : row->required) {
    if (std::find(seen.begin(), seen.end(), required) == seen.end()) {
      return reject(std::string(required) + " is missing");
    }
  }
  // Only the row's counts_as_work value is passed back.
  return AcceptedCommand{row->counts_as_work};
}

}  // namespace drovik
