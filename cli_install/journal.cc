/*
 * Keeps two lists in the desktop settings: "journal", entries of kind, path and optional target
 * for what the installer wrote, and "created", the paths it made. Each public call loads the
 * settings, changes one list and saves, and several skip the save when nothing changed. Malformed
 * data is tolerated: a non-array list reads as empty, and non-string items are skipped.
 * record_entry and record_created only grow the lists, while trim_journal_to_copies,
 * settle_created and prune_copies narrow them.
 */
#include "cli_install/journal.h"

#include <sys/stat.h>

#include <algorithm>

#include "records/path_compare.h"
#include "records/desktop_settings.h"
#include "records/json.h"
#include "records/text.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;

// Gives nullopt for a non-object entry, a missing key or a non-string value; callers compare these
// optionals directly.
std::optional<std::string> string_member(const Json& entry, const char* key) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A missing or non-array "journal" reads as empty, so record_entry then replaces it with a list
// holding only the new entry.
Json journal_of(const Json& settings) {
  auto it = settings.find("journal");
  if (it == settings.end() || !it->is_array()) return Json::array();
  return *it;
}

// Non-string items are dropped here and are therefore lost when record_created or settle_created
// saves the list back.
std::vector<std::string> created_of(const Json& settings) {
  std::vector<std::string> out;
  auto it = settings.find("created");
  if (it == settings.end() || !it->is_array()) return out;
  for (const Json& item : *it) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// stat follows symlinks, so a copy path that is a link to a missing target counts as gone.
bool exists_following_links(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

Status record_entry(const fs::path& home_dir, std::string_view kind, const fs::path& path,
                    const std::optional<fs::path>& target) {
  // The entry is built whole so that it can be compared with stored entries as a unit. For
  // example, a stored {kind "link", path "/x", target "/a"} against a new target "/b" is not
  // identical, so the old entry is dropped and the new one is appended at the end.
  Json entry = Json::object();
  entry["kind"] = std::string(kind);
  entry["path"] = display(path);
  if (target) entry["target"] = display(*target);

  Json settings = load_desktop_settings(home_dir);
  Json journal = journal_of(settings);
  // An identical entry returns before any save, so repeated runs leave the file untouched.
  if (std::find(journal.begin(), journal.end(), entry) != journal.end()) return {};

  auto kind_text = string_member(entry, "kind");
  auto path_text = string_member(entry, "path");
  Json kept = Json::array();
  // Every entry with the same kind and path is dropped, duplicates included, so at most one
  // remains afterwards.
  for (const Json& old : journal) {
    if (string_member(old, "kind") == kind_text && string_member(old, "path") == path_text) continue;
    kept.push_back(old);
  }
  kept.push_back(std::move(entry));
  settings["journal"] = std::move(kept);
  return save_desktop_settings(home_dir, settings);
}

Status record_created(const fs::path& home_dir, const std::vector<fs::path>& paths) {
  // Returns before loading, so an empty list never rewrites the file.
  if (paths.empty()) return {};
  Json settings = load_desktop_settings(home_dir);
  std::vector<std::string> list = created_of(settings);
  for (const fs::path& path : paths) {
    std::string text = display(path);
    // Duplicates are judged by display text; stored order is kept and new paths go to the end.
    if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
  }
  settings["created"] = list;
  return save_desktop_settings(home_dir, settings);
}

std::vector<std::string> read_created(const fs::path& home_dir) { return created_of(load_desktop_settings(home_dir)); }

Status trim_journal_to_copies(const fs::path& home_dir) {
  Json settings = load_desktop_settings(home_dir);
  auto it = settings.find("journal");
  if (it == settings.end() || !it->is_array()) return {};
  Json kept = Json::array();
  for (const Json& entry : *it) {
    if (string_member(entry, "kind") == kKindCopy) kept.push_back(entry);
  }
  // kept is a subset of the old list, so an equal size means nothing was dropped and no save is
  // needed.
  if (kept.size() == it->size()) return {};
  *it = std::move(kept);
  return save_desktop_settings(home_dir, settings);
}

std::vector<std::string> longest_first(std::vector<std::string> paths) {
  // The sort is stable, so equal lengths keep stored order. Since an ancestor's text is shorter, a
  // folder always sorts before its ancestors: "/h/a/b" comes before "/h/a".
  std::stable_sort(paths.begin(), paths.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return paths;
}

Status settle_created(const fs::path& home_dir, const std::vector<std::string>& removed, const fs::path& tools_root) {
  Json settings = load_desktop_settings(home_dir);
  std::vector<std::string> kept;
  // The saved list also ends up longest first, not in its stored order.
  for (std::string& path : longest_first(created_of(settings))) {
    if (std::find(removed.begin(), removed.end(), path) != removed.end()) continue;
    // Only the chain of folders above the kept copies stays tracked; anything
    // else that is still there now belongs to the user.
    if (!path_within(tools_root, fs::path(path))) continue;
    kept.push_back(std::move(path));
  }
  if (kept.empty()) {
    // No key and nothing to keep means nothing to save.
    if (!settings.contains("created")) return {};
    settings.erase("created");
    return save_desktop_settings(home_dir, settings);
  }
  settings["created"] = kept;
  return save_desktop_settings(home_dir, settings);
}

Status prune_copies(const fs::path& home_dir) {
  Json settings = load_desktop_settings(home_dir);
  auto it = settings.find("journal");
  if (it == settings.end() || !it->is_array()) return {};
  Json kept = Json::array();
  for (const Json& entry : *it) {
    auto kind = string_member(entry, "kind");
    auto path = string_member(entry, "path");
    // Entries lacking a string kind or path are dropped whatever their kind.
    if (!kind || !path) continue;
    if (*kind == kKindCopy && !exists_following_links(*path)) continue;
    kept.push_back(entry);
  }
  if (kept.size() == it->size()) return {};
  *it = std::move(kept);
  return save_desktop_settings(home_dir, settings);
}

}  // namespace drovik
