// `drovik agent detect`: which agents are installed where, and which this
// machine has registered. Enrollment and verification ask it too.
#include <unistd.h>

#include <cctype>
#include <set>

#include "devkit/drovik_tool.h"
#include "devkit/enrollment.h"
#include "records/text.h"

namespace drovik::devkit::tool {
namespace {

// Searches the PATH entries first, in order, then the extra folders; the first regular file the
// user may execute wins. Empty PATH entries are skipped rather than read as the current folder.
std::optional<fs::path> find_executable(const std::string& name, const std::vector<fs::path>& extra) {
  std::vector<fs::path> dirs;
  if (auto path = env_value("PATH"))
    for (const auto& d : split_list(*path, ':'))
      if (!d.empty()) dirs.emplace_back(d);
  dirs.insert(dirs.end(), extra.begin(), extra.end());
  for (const auto& d : dirs) {
    std::error_code ec;
    fs::path candidate = d / name;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::string probe_version(const fs::path& exe) {
  // Three-second limit. A non-zero exit, or -1 (killed or not started), gives an empty version,
  // which callers treat as unknown.
  auto out = run_bounded(exe, {"--version"}, 3000);
  if (out.code != 0) return "";
  // Keeps only the first line of stdout, trims trailing whitespace, then cuts it to 80 bytes
  // before passing it to lossy_utf8.
  std::string line = out.out.substr(0, out.out.find('\n'));
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return lossy_utf8(line.substr(0, 80));
}

}  // namespace

std::optional<Found> detect_one(const Env& env, std::string_view id) {
  const fs::path h = env.home_dir;
  // These folders are searched after PATH and after each agent's own folder, because the cli
  // lambda appends them last.
  std::vector<fs::path> common = {h / ".local/bin", h / ".npm-global/bin", h / ".bun/bin", "/usr/local/bin"};
  // extra is taken by value, so appending common does not touch the caller's list; a hit reports
  // via "cli" together with a probed version.
  auto cli = [&](const std::string& name, std::vector<fs::path> extra) -> std::optional<Found> {
    extra.insert(extra.end(), common.begin(), common.end());
    auto exe = find_executable(name, extra);
    if (!exe) return std::nullopt;
    return Found{display(*exe), "cli", probe_version(*exe)};
  };
  std::error_code ec;
  if (id == "claude-code") return cli("claude", {h / ".claude/local"});
  if (id == "codex") return cli("codex", {h / ".cargo/bin"});
  if (id == "nimbra") return cli("nimbra", {h / ".nimbra/bin"});
  if (id == "cursor") {
    // cursor-agent is preferred. Only when it is absent does the editor binary count, reported
    // with via "app" and no version probe.
    if (auto f = cli("cursor-agent", {h / ".cursor/bin"})) return f;
    // The editor alone: hooks work, but no prompt can be sent through it.
    if (auto exe = find_executable("cursor", {"/opt/Cursor", h / "Applications"}))
      return Found{display(*exe), "app", ""};
    return std::nullopt;
  }
  if (id == "claude-desktop") {
    fs::path dir = h / ".config/Claude";
    // Claude Desktop is found only by its config folder, and the reported path is that folder, not
    // an executable.
    if (fs::is_directory(dir, ec)) return Found{display(dir), "app", ""};
    return std::nullopt;
  }
  // Any id other than the five above is never detected.
  return std::nullopt;
}

namespace {

// Union of harness ids across all live enrollments; a missing harnesses field falls back to an
// empty Json value.
std::set<std::string> enrolled_ids(const Env& env) {
  std::set<std::string> ids;
  for (const auto& e : live_enrollments(env))
    for (const auto& id : string_list(field(e.record, "harnesses", Json()))) ids.insert(id);
  return ids;
}

// One entry per kAgents row, in table order. detect_one runs for each row, so one report can start
// up to four --version probes of three seconds each.
OrderedJson detect_report(const Env& env) {
  auto enrolled = enrolled_ids(env);
  OrderedJson harnesses = OrderedJson::array();
  for (const auto& agent : kAgents) {
    OrderedJson entry;
    entry["harness"] = agent.id;
    entry["label"] = agent.label;
    auto found = detect_one(env, agent.id);
    entry["installed"] = found.has_value();
    entry["enrolled"] = enrolled.contains(std::string(agent.id));
    if (found) {
      entry["path"] = found->path;
      if (!found->version.empty()) entry["version"] = found->version;
      entry["foundVia"] = found->via;
    } else if (agent.id == "cursor") {
      entry["coverableWhenAbsent"] = "hooks go into ~/.cursor/hooks.json and apply once Cursor is installed";
    }
    harnesses.push_back(entry);
  }
  OrderedJson report;
  // true whenever any live enrollment exists, even one listing no harnesses.
  report["enrolled"] = !live_enrollments(env).empty();
  report["harnesses"] = harnesses;
  return report;
}

}  // namespace

int cmd_detect(const Env& env) {
  // Prints compact single-line JSON, and the command exits 0 even when nothing is found.
  say(detect_report(env).dump());
  return 0;
}

}  // namespace drovik::devkit::tool
