#include "cli_install/unlink.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "cli_install/install.h"
#include "cli_install/journal.h"
#include "cli_install/profile.h"
#include "records/atomic_write.h"
#include "records/desktop_settings.h"
#include "records/path_compare.h"
#include "records/records_lock.h"
#include "records/text.h"
#include "records/text_file.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;

fs::path fish_config_file(const Env& env) { return env.home_dir / ".config" / "fish" / "conf.d" / "drovik.fish"; }

// A folder that can be listed and holds nothing.
bool is_empty_folder(const fs::path& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return false;
  while (dirent* entry = ::readdir(dir.get())) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) return false;
  }
  return true;
}

// Deletes a created path only while it still looks as the installer left it:
// an empty folder, or anything else of size 0.
bool remove_if_unused(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return is_empty_folder(path) && ::rmdir(path.c_str()) == 0;
  return st.st_size == 0 && ::unlink(path.c_str()) == 0;
}

// The folder and each of its parents, except the home dir, its parents and the root.
void add_chain(const Env& env, fs::path folder, std::vector<fs::path>& into) {
  for (;;) {
    if (folder.empty() || folder == folder.root_path() || path_within(env.home_dir, folder)) return;
    into.push_back(folder);
    fs::path parent = folder.parent_path();
    if (parent == folder) return;
    folder = parent;
  }
}

// What the installer can have created: the folders on the way to the tools copy
// dir (that of any version), the link dir and the fish conf.d folder, and the
// profile files. Anything else in the created list is not taken on trust.
bool installer_can_have_made(const Env& env, const fs::path& path) {
  std::vector<fs::path> known;
  add_chain(env, tools_copy_dir(env), known);
  add_chain(env, link_dir(env), known);
  add_chain(env, fish_config_file(env).parent_path(), known);
  for (const fs::path& profile : profile_files_to_clean(env)) known.push_back(profile);
  known.push_back(fish_config_file(env));
  if (std::any_of(known.begin(), known.end(), [&](const fs::path& k) { return same_path(k, path); })) return true;
  return path.has_parent_path() && same_path(path.parent_path(), tools_root(env)) &&
         !same_path(path, tools_root(env));
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

}  // namespace

UnlinkResult unlink_procedure(const Env& env) {
  UnlinkResult result;

  for (const ToolLink& link : link_states(env)) {
    switch (link.state) {
      case LinkState::ours:
        if (::unlink(link.link.c_str()) == 0) {
          result.removed.push_back(display(link.link));
        } else {
          result.errors.push_back("cannot remove " + display(link.link) + ": " + os_error(errno));
        }
        break;
      case LinkState::foreign:
        result.foreign.push_back(link.tool + ": " + display(link.link) + " was not created by Drovik, left alone");
        break;
      case LinkState::absent: break;
    }
  }

  for (const fs::path& profile : profile_files_to_clean(env)) {
    auto text = read_text_file(profile);
    if (!text || !*text) continue;
    std::string cleaned = remove_path_blocks(**text);
    if (cleaned == **text) continue;
    if (auto refusal = profile_write_refusal(profile)) {
      result.errors.push_back(*refusal);
      continue;
    }
    if (auto written = atomic_replace(profile, cleaned); written) {
      result.removed.push_back(display(profile));
    } else {
      result.errors.push_back(written.error());
    }
  }

  const fs::path fish = fish_config_file(env);
  if (auto text = read_text_file(fish); text && *text && (*text)->starts_with(kBeginMarker)) {
    if (::unlink(fish.c_str()) == 0) {
      result.removed.push_back(display(fish));
    } else {
      result.errors.push_back("cannot remove " + display(fish) + ": " + os_error(errno));
    }
  }

  // With an error, the entries of what failed to come off stay recorded.
  if (result.errors.empty()) {
    if (auto trimmed = trim_journal_to_copies(env.home_dir); !trimmed) result.errors.push_back(trimmed.error());
  }

  std::vector<std::string> deleted;
  for (const std::string& path : longest_first(read_created(env.home_dir))) {
    if (installer_can_have_made(env, fs::path(path)) && remove_if_unused(fs::path(path))) {
      deleted.push_back(path);
      result.removed.push_back(path);
    }
  }
  if (auto settled = settle_created(env.home_dir, deleted, tools_root(env)); !settled) {
    result.errors.push_back("could not record what is left to remove: " + settled.error());
  }
  return result;
}

InstallReport opted_out_report(const Env& env, std::string note) {
  InstallReport report;
  report.state = ReportState::opted_out;
  report.dir = display(link_dir(env));
  report.note = std::move(note);
  return report;
}

Result<OrderedJson> uninstall_cli(const Env& env, CliInstallState& install_state) {
  auto lock = lock_records();
  UnlinkResult result = unlink_procedure(env);
  Json settings = load_desktop_settings(env.home_dir);
  settings["autoLinkCli"] = false;
  if (auto saved = save_desktop_settings(env.home_dir, settings); !saved) {
    // Every failure is told, not only the last: on a full disk the profile that
    // kept its block matters as much as the setting.
    result.errors.push_back(saved.error());
    return fail(join(result.errors, "; "));
  }
  InstallReport report = opted_out_report(env, "");
  report.note = note_for(report);
  report.chosen = true;
  install_state.set(std::move(report));
  lock.unlock();
  if (!result.errors.empty()) return fail(join(result.errors, "; "));
  return OrderedJson(result.removed);
}

}  // namespace drovik
