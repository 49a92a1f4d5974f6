// What the command groups of the `drovik` stand-in share: the table of
// command lines it accepts and their flags, output, and the signed-in session.
#include "devkit/drovik_tool.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <iostream>

#include "devkit/enrollment.h"
#include "devkit/http.h"

namespace drovik::devkit::tool {
namespace {

// How a flag's value is checked: none marks a switch that takes no value; each other value names
// the test passes() applies to the argument after the flag.
enum class Check { none, one_agent, agent_list, slug, credential_agent };

struct FlagSpec {
  std::string_view name;
  Check check;  // none: a switch
};

// One accepted command line: the leading words that name it, the flags it may carry, and the flag
// names that must appear.
struct Shape {
  std::vector<std::string_view> words;
  std::vector<FlagSpec> flags;
  std::vector<std::string_view> required;
};

// Built once on first call and kept for the process. parse() stops at the first row whose words
// begin the arguments, even when that row's flags then fail, so the order of rows matters.
const std::vector<Shape>& shapes() {
  static const std::vector<Shape> table = {
      {{"agent", "status"}, {{"--json", Check::none}}, {"--json"}},
      {{"agent", "detect"}, {{"--json", Check::none}}, {"--json"}},
      {{"agent", "verify"}, {{"--harness", Check::one_agent}, {"--json", Check::none}}, {"--harness", "--json"}},
      {{"agent", "enroll"},
       {{"--org", Check::slug}, {"--workspace", Check::slug}, {"--harness", Check::agent_list}},
       {}},
      {{"agent", "reassign"},
       {{"--org", Check::slug},
        {"--workspace", Check::slug},
        {"--harness", Check::agent_list},
        {"--default", Check::none}},
       {}},
      {{"agent", "unenroll"}, {{"--purge", Check::none}, {"--all", Check::none}, {"--harness", Check::one_agent}}, {}},
      {{"login"}, {{"--browser", Check::none}, {"--signup", Check::none}}, {"--browser"}},
      {{"credential", "login"}, {{"--harness", Check::credential_agent}}, {"--harness"}},
      {{"logout"}, {}, {}},
  };
  return table;
}

// A slug is 1 to 64 characters, starts with a letter or digit, and holds only ASCII letters,
// digits, '-', '.' or '_'; "side-lab" passes, while "-lab" and "my lab" fail.
bool valid_slug(std::string_view s) {
  if (s.empty() || s.size() > 64 || !std::isalnum(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (static_cast<unsigned char>(c) < 128 && std::isalnum(static_cast<unsigned char>(c))) || c == '-' ||
           c == '.' || c == '_';
  });
}

// Says whether a flag's value is acceptable; agent_list takes a comma-separated list and accepts
// it only if find_agent finds every item.
bool passes(Check check, std::string_view value) {
  switch (check) {
    case Check::none: return true;
    case Check::one_agent: return find_agent(value) != nullptr;
    case Check::agent_list: {
      // An empty value is refused here because split_list("") yields one empty item rather than
      // none.
      if (value.empty()) return false;
      for (const auto& item : split_list(value))
        if (!find_agent(item)) return false;
      return true;
    }
    case Check::slug: return valid_slug(value);
    // Only these two agent ids are accepted for credential login, whatever find_agent knows.
    case Check::credential_agent: return value == "claude-code" || value == "codex";
  }
  // Reached only for a Check value outside the listed enumerators.
  return false;
}

}  // namespace

// Splits at every separator and keeps empty pieces: "a,,b" gives "a", "", "b", and "" gives one
// empty string, so there is always one more piece than separators.
std::vector<std::string> split_list(std::string_view text, char separator) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto comma = text.find(separator, start);
    // For the last piece the length npos takes the rest of the text.
    out.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Finds the command the leading words name, then reads every later argument as a flag of that
// command; the first problem ends parsing with its message.
Result<Command> parse(const std::vector<std::string>& args) {
  for (const auto& shape : shapes()) {
    if (args.size() < shape.words.size()) continue;
    // Only a prefix is compared, and everything after the words must be a flag of this row, so
    // "logout now" fails with "now is not a flag of drovik logout" rather than as an unknown
    // command.
    if (!std::equal(shape.words.begin(), shape.words.end(), args.begin())) continue;
    Command cmd;
    // Joins the command words with single spaces, e.g. "agent verify", for Command::words and the
    // messages below.
    for (auto w : shape.words) cmd.words += (cmd.words.empty() ? "" : " ") + std::string(w);
    for (std::size_t i = shape.words.size(); i < args.size(); ++i) {
      auto spec = std::find_if(shape.flags.begin(), shape.flags.end(), [&](const FlagSpec& f) { return f.name == args[i]; });
      if (spec == shape.flags.end()) return fail(args[i] + " is not a flag of drovik " + cmd.words);
      // A flag given twice is refused rather than letting the later value win.
      if (cmd.flags.contains(args[i])) return fail(args[i] + " is given twice");
      // Switches are stored with an empty value; Command::has tells them apart from absent flags.
      if (spec->check == Check::none) {
        cmd.flags[args[i]] = "";
        continue;
      }
      // A value flag in last place has nothing after it to take.
      if (i + 1 >= args.size()) return fail(args[i] + " has no value");
      // The next argument is taken as the value whatever it looks like, so "--harness --json"
      // offers "--json" as the harness and fails the check rather than being read as a flag.
      if (!passes(spec->check, args[i + 1])) return fail("\"" + args[i + 1] + "\" is not a value " + args[i] + " takes");
      cmd.flags[args[i]] = args[i + 1];
      // Skips the value just consumed.
      ++i;
    }
    // Required flags are checked after all arguments are read, so their order does not matter;
    // "agent verify --json" alone fails with "--harness is missing".
    for (auto req : shape.required)
      if (!cmd.flags.contains(std::string(req))) return fail(std::string(req) + " is missing");
    return cmd;
  }
  return fail("not a command of this tool");
}

// ---- output helpers -------------------------------------------------------

void say(const std::string& line) {
  // std::endl flushes after each line.
  std::cout << line << std::endl;
}
int error(const std::string& text) {
  std::cerr << "drovik: " << text << std::endl;
  // Returning the status lets a command end with return error(...).
  return 1;
}

// Joins agent labels with " and ", so three ids give "A and B and C"; an id that find_agent does
// not know appears as the id itself.
std::string join_labels(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += " and ";
    const auto* a = find_agent(id);
    out += a ? std::string(a->label) : id;
  }
  return out;
}

// Drops later duplicates and keeps the first-seen order.
std::vector<std::string> unique(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids)
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  return out;
}

// Anything but an array yields an empty list, and elements that are not strings are skipped rather
// than failing.
std::vector<std::string> string_list(const Json& value) {
  std::vector<std::string> out;
  if (value.is_array())
    for (const auto& v : value)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

std::string hostname() {
  // The buffer starts zeroed and gethostname may fill all but its last byte, so the name stays
  // NUL-terminated even when it is cut short.
  char buf[256] = {};
  // A failure falls back to "localhost" rather than an error.
  if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

std::string os_user() {
  // Falls back to the numeric user id when there is no passwd entry or it has no name.
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_name) return pw->pw_name;
  return std::to_string(getuid());
}

// Quotes a path for the shell only when it needs it.
std::string shell_word(const std::string& text) {
  // Characters that need no quoting: letters, digits and / . _ - + : @.
  bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("/._-+:@").find(c) != std::string_view::npos;
  });
  // An empty string is quoted as '' so it still stands as one shell word.
  if (plain && !text.empty()) return text;
  std::string out = "'";
  // Each single quote becomes '\'' (close, escaped quote, reopen), so it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// ---- service calls ------------------------------------------------------

Result<Session> signed_in(const Env& env) {
  // The service address is checked first, so a missing address is reported before a missing
  // sign-in.
  auto base = api_base(env);
  if (!base) return fail(base.error());
  auto config = read_config(env);
  // An absent or unreadable configuration, or a token that is missing, not a string or empty, all
  // count as not signed in.
  if (!config || !(*config)["token"].is_string() || (*config)["token"].get<std::string>().empty())
    return fail("not signed in; run drovik login --browser first");
  return Session{*base, (*config)["token"].get<std::string>()};
}

Result<Json> call(const std::string& base, const std::string& path, const Json& body, const std::string& token) {
  auto answer = http_post_json(base, path, body, token);
  if (!answer) return fail(answer.error());
  // Any status outside 200–299 becomes an error carrying the status and body through answer_error.
  if (answer->status < 200 || answer->status >= 300) return fail(answer_error("POST " + base + path, *answer));
  // Parsing without exceptions yields a discarded value for malformed text; that, and any answer
  // that is not an object, become an error below.
  Json value = Json::parse(answer->body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return fail("POST " + base + path + " answered without JSON");
  return value;
}

}  // namespace drovik::devkit::tool
