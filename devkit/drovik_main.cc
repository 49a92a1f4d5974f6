// Development stand-in for the `drovik` command-line tool. It accepts the
// command lines the desktop app sends, talks to the local development service
// (drovik-devkit-service) and writes the same files the real tool writes.
// Each command group lives in its own file (drovik_signin.cc,
// drovik_agent_*.cc, drovik_credential.cc); this one dispatches.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <iostream>

#include "devkit/drovik_tool.h"

namespace drovik::devkit::tool {
namespace {

// Parses the command line, applies any forced failure mode, then dispatches the command words to
// the handlers in the other files; kHelp is the text printed for help. run checks for help first,
// then parse, then fail_switch, and reads the environment only after that, so a forced mode never
// touches config or enrollment files. main ignores SIGPIPE so that writing to a closed reader
// fails instead of ending the process, which lets flood return.
constexpr const char* kHelp = R"(drovik - DEVELOPMENT STAND-IN for the Drovik command-line tool (not the real tool)

It keeps the real tool's command lines, outputs and files so the desktop app can
be exercised on a developer machine, against drovik-devkit-service.

Commands:
  login --browser [--signup]     sign in through the local service's page
  logout                         drop the saved token
  agent detect --json            scan PATH and the usual folders for agents
  agent enroll [--org S] [--workspace S] [--harness a,b]
                                 register agents (no flags: move live
                                 enrollments to the copy in LUMBO_BIN_DIR)
  agent reassign [--org S] [--workspace S] [--harness a,b] [--default]
  agent unenroll [--purge] [--all] [--harness a]
  agent status --json            the agent status document
  agent verify --harness a --json  record one run through the collector
  credential login --harness claude-code|codex

Environment:
  DROVIK_API_URL          the service address (else apiUrl of config.json)
  LUMBO_BIN_DIR           where the hooks and the collector run from
  DROVIK_DEVKIT_SIGNIN=auto     complete the sign-in page without a browser
  DROVIK_DEVKIT_SIGNIN_EMAIL    the e-mail the automatic sign-in uses
  DROVIK_DEVKIT_BROWSER_HOME    HOME for the browser opener (demo runs)
  DROVIK_DEVKIT_FAIL="agent enroll:fail,login:hang,agent status:garbage,logout:flood"
                          make a command fail, hang, print garbage or flood
  DROVIK_DEVKIT_FLOOD_LINES     lines a flood prints (1000000; 0: no end)
  DROVIK_DEVKIT_VERSION   the version these tools claim to be
)";

// A flood of standard output: line i (from 1) is "flood line <i>" filled up
// with dots to 100 characters. Written in large blocks with plain blocking
// writes, so the tool goes only as fast as its reader.
int flood() {
  constexpr std::size_t kWidth = 100;
  // The environment value must be a whole unsigned number with nothing after it; 0 means the flood
  // never ends.
  std::uint64_t lines = 1'000'000;
  if (auto text = env_value("DROVIK_DEVKIT_FLOOD_LINES"); text && !text->empty()) {
    auto parsed = std::from_chars(text->data(), text->data() + text->size(), lines);
    if (parsed.ec != std::errc() || parsed.ptr != text->data() + text->size())
      return error("DROVIK_DEVKIT_FLOOD_LINES is not a number of lines");
  }
  std::string block;
  block.reserve(1 << 16);
  // Writes the whole block with blocking write calls, retrying on EINTR and resuming after short
  // writes; any error, such as EPIPE once the reader is gone, returns false.
  auto write_block = [&] {
    std::string_view rest = block;
    while (!rest.empty()) {
      ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    block.clear();
    return true;
  };
  for (std::uint64_t i = 1; lines == 0 || i <= lines; ++i) {
    std::string line = "flood line " + std::to_string(i);
    // Pads with dots to 100 characters, so each line is 101 bytes with its newline; "flood line "
    // plus at most 20 digits never exceeds the width.
    line.resize(kWidth, '.');
    block += line;
    block += '\n';
    // A block is flushed once it reaches 65536 - 100 - 1 = 65435 bytes, so one more 101-byte line
    // always fits within the reserved 1 << 16.
    if (block.size() >= (1 << 16) - kWidth - 1 && !write_block()) return 1;
  }
  // The last partial block is written here; an endless flood returns only through a failed write.
  return write_block() ? 0 : 1;
}

int run(const std::vector<std::string>& args) {
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
    std::cout << kHelp;
    return 0;
  }
  auto cmd = parse(args);
  if (!cmd) {
    std::string line;
    for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
    std::cerr << "drovik (development stand-in): `drovik " << line << "`: " << cmd.error()
              << "\nRun drovik --help for the command lines it accepts." << std::endl;
    // Exit code 2 sets unparsable command lines apart from command failures, which return through
    // error.
    return 2;
  }
  switch (fail_switch(cmd->words)) {
    case FailMode::none: break;
    case FailMode::fail: return error(cmd->words + " failed (forced by DROVIK_DEVKIT_FAIL)");
    case FailMode::hang:
      say("Working on " + cmd->words + "…");
      while (true) pause();
    case FailMode::garbage:
      say("<<garbage from the development stand-in>> {not json");
      return 0;
    case FailMode::flood: return flood();
  }
  Env env = read_env();
  const std::string& w = cmd->words;
  if (w == "login") return cmd_login(env, *cmd);
  if (w == "logout") return cmd_logout(env);
  if (w == "agent detect") return cmd_detect(env);
  if (w == "agent status") return cmd_status(env);
  if (w == "agent enroll") return cmd_enroll(env, *cmd);
  if (w == "agent reassign") return cmd_reassign(env, *cmd);
  if (w == "agent unenroll") return cmd_unenroll(env, *cmd);
  if (w == "agent verify") return cmd_verify(env, *cmd);
  if (w == "credential login") return cmd_credential(env, *cmd);
  // Words that parse but have no handler here still end as an error.
  return error("unhandled command " + w);
}

}  // namespace
}  // namespace drovik::devkit::tool

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  return drovik::devkit::tool::run(args);
}
