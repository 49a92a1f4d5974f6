#pragma once
// The parts of the `drovik` stand-in that every command group shares: the
// command lines it accepts, its output, the signed-in session, and what each
// group's file provides to the dispatcher in drovik_main.cc.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devkit/common.h"
#include "records/env.h"

namespace drovik::devkit::tool {

// ---- command line -------------------------------------------------------

struct Command {
  std::string words;  // "agent enroll"
  std::map<std::string, std::string> flags;
  bool has(const char* name) const { return flags.contains(name); }
  std::optional<std::string> value(const char* name) const {
    auto it = flags.find(name);
    if (it == flags.end()) return std::nullopt;
    return it->second;
  }
};

// The command a list of arguments names, with its checked flags.
Result<Command> parse(const std::vector<std::string>& args);

// ---- output helpers -------------------------------------------------------

void say(const std::string& line);
// Prints "drovik: <text>" on standard error and returns the exit status 1.
int error(const std::string& text);

std::vector<std::string> split_list(std::string_view text, char separator = ',');
std::string join_labels(const std::vector<std::string>& ids);
std::vector<std::string> unique(const std::vector<std::string>& ids);
std::vector<std::string> string_list(const Json& value);
std::string hostname();
std::string os_user();
// Quotes a path for the shell only when it needs it.
std::string shell_word(const std::string& text);

// ---- service calls ------------------------------------------------------

struct Session {
  std::string base;
  std::string token;
};

Result<Session> signed_in(const Env& env);
Result<Json> call(const std::string& base, const std::string& path, const Json& body, const std::string& token);

// ---- detection (drovik_agent_detect.cc) ---------------------------------

struct Found {
  std::string path;
  std::string via;  // "cli" or "app"
  std::string version;
};

std::optional<Found> detect_one(const Env& env, std::string_view id);

// ---- the command groups -------------------------------------------------

// Sign-in (drovik_signin.cc).
int cmd_login(const Env& env, const Command& cmd);
int cmd_logout(const Env& env);

// Agents: detection (drovik_agent_detect.cc), enrollment
// (drovik_agent_enroll.cc), status and verification (drovik_agent_status.cc).
int cmd_detect(const Env& env);
int cmd_enroll(const Env& env, const Command& cmd);
int cmd_reassign(const Env& env, const Command& cmd);
int cmd_unenroll(const Env& env, const Command& cmd);
int cmd_status(const Env& env);
int cmd_verify(const Env& env, const Command& cmd);

// Agent credentials (drovik_credential.cc).
int cmd_credential(const Env& env, const Command& cmd);

}  // namespace drovik::devkit::tool
