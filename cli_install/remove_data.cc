#include "cli_install/remove_data.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "cli_install/install.h"
#include "cli_install/unlink.h"
#include "records/desktop_settings.h"
#include "records/enrollments.h"
#include "records/path_compare.h"
#include "records/product_files.h"
#include "records/records_lock.h"
#include "records/text.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;

bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_empty_folder(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return false;
  while (dirent* entry = ::readdir(dir.get())) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) return false;
  }
  return true;
}

// Removes the diagnostics reports the user saved in `folder`: regular files by
// their name only (a link of that name goes as a link).
void remove_saved_reports(const fs::path& folder, std::vector<std::string>& removed, std::vector<std::string>& left) {
  std::vector<fs::path> reports;
  std::error_code error;
  for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator(); it.increment(error)) {
    if (is_diagnostics_report(it->path().filename().string())) reports.push_back(it->path());
  }
  std::sort(reports.begin(), reports.end());
  for (const fs::path& file : reports) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
    if (::unlink(file.c_str()) == 0) {
      removed.push_back(display(file));
    } else {
      left.push_back("cannot remove " + display(file) + ": " + os_error(errno));
    }
  }
}

// Removes folder/drovik and folder/lumbo when they are there (a link goes, not its target).
void remove_tool_files(const fs::path& folder, std::vector<std::string>& removed, std::vector<std::string>& left) {
  for (auto tool : kToolNames) {
    fs::path file = folder / std::string(tool);
    if (!exists_no_follow(file)) continue;
    if (::unlink(file.c_str()) == 0) {
      removed.push_back(display(file));
    } else {
      left.push_back("cannot remove " + display(file) + ": " + os_error(errno));
    }
  }
}

// "a/b/" names the link "a/b" itself; with the slash, lstat would follow it.
fs::path without_trailing_slashes(fs::path path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

constexpr std::size_t kLeftoversNamed = 20;

// Deletes the entries of `folder` that `is_ours` names, then the folder when it
// is empty. A folder that keeps other entries stays, and each of them is named in
// "left" (up to a limit). `folder` may be a link to a folder: its entries are
// reached through it and the link itself is deleted at the end, since it is the
// product's path; the folder it leads to is not ours and stays.
// `silent` is an entry handled elsewhere: neither deleted nor reported here.
void remove_product_folder(const fs::path& given, bool (*is_ours)(std::string_view), std::string_view silent,
                           std::vector<std::string>& removed, std::vector<std::string>& left) {
  const fs::path folder = without_trailing_slashes(given);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) {
      left.push_back("cannot remove " + display(folder) + ": " + os_error(errno));
    }
    return;
  }
  const bool link = S_ISLNK(st.st_mode);
  if (!link && !S_ISDIR(st.st_mode)) {
    left.push_back(display(folder) + ": not a folder, left alone");
    return;
  }
  std::error_code error;
  // Where the entries really are, for the messages: through a link, its folder.
  fs::path real = folder;
  if (link) {
    real = fs::canonical(folder, error);
    if (error || !fs::is_directory(real, error)) {
      // A link to nothing (or to a file) holds nothing of ours: only the link goes.
      if (::unlink(folder.c_str()) == 0) {
        removed.push_back(display(folder));
      } else {
        left.push_back("cannot remove " + display(folder) + ": " + os_error(errno));
      }
      return;
    }
  }

  std::vector<std::string> names;
  for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator(); it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  if (error) {
    left.push_back("cannot remove " + display(folder) + ": " + os_error(error));
    return;
  }
  std::sort(names.begin(), names.end());

  std::vector<std::string> gone, others;
  for (const std::string& name : names) {
    if (name == silent) continue;
    if (!is_ours(name)) {
      others.push_back(display(real / name));
      continue;
    }
    // remove_all deletes a link as a link, never what it leads to.
    std::error_code failed;
    fs::remove_all(folder / name, failed);
    if (failed) {
      left.push_back("cannot remove " + display(real / name) + ": " + os_error(failed));
    } else {
      gone.push_back(display(real / name));
    }
  }

  if (!link && gone.size() == names.size()) {
    if (::rmdir(folder.c_str()) == 0) {
      removed.push_back(display(folder));
      return;
    }
    left.push_back("cannot remove " + display(folder) + ": " + os_error(errno));
  }
  removed.insert(removed.end(), gone.begin(), gone.end());
  for (std::size_t i = 0; i < others.size() && i < kLeftoversNamed; ++i) {
    left.push_back(others[i] + ": not made by Drovik, left alone");
  }
  if (others.size() > kLeftoversNamed) {
    left.push_back(display(real) + ": " + std::to_string(others.size() - kLeftoversNamed) +
                   " more entries not made by Drovik, left alone");
  }
  if (link) {
    if (::unlink(folder.c_str()) == 0) {
      removed.push_back(display(folder));
    } else {
      left.push_back("cannot remove " + display(folder) + ": " + os_error(errno));
    }
  }
}

OrderedJson pending_revoke(const std::vector<HostRecord>& records) {
  for (const HostRecord& record : records) {
    if (!record.record) continue;
    const Json& object = *record.record;
    auto revoked = object.find("revoked_at");
    auto id = object.find("host_enrollment_id");
    if (revoked == object.end() || !revoked->is_string() || id == object.end() || !id->is_string()) continue;
    auto key = object.find("agent_key");
    OrderedJson out = OrderedJson::object();
    out["agent_key"] = key != object.end() && key->is_string() ? key->get<std::string>() : id->get<std::string>();
    out["host_enrollment_id"] = id->get<std::string>();
    return out;
  }
  return nullptr;
}

}  // namespace

namespace {

// Why `folder` must not be cleaned, or nothing: judged on the path as written
// and on where it leads, so that ".." pieces or a link cannot make a protected
// folder look like something else. `whose` names the rightful owner in the text.
std::optional<std::string> refusal_for(const fs::path& given, const Env& env, bool is_config_dir,
                                       std::string_view whose) {
  const fs::path folder = without_trailing_slashes(given);
  std::vector<fs::path> forms = {folder.lexically_normal()};
  std::error_code error;
  if (fs::path resolved = fs::weakly_canonical(folder, error); !error) forms.push_back(resolved);
  // The config dir is ours by its name; only where a link leads counts for it.
  if (is_config_dir) forms.erase(forms.begin());

  std::vector<fs::path> homes = {env.home_dir.lexically_normal()};
  if (fs::path resolved = fs::weakly_canonical(env.home_dir, error); !error) homes.push_back(resolved);

  std::vector<fs::path> shared = {env.data_dir, link_dir(env), user_config_root(env), env.home_dir / ".local"};
  if (!is_config_dir) shared.push_back(config_dir(env));
  std::vector<fs::path> protected_folders;
  for (const fs::path& shared_folder : shared) {
    protected_folders.push_back(shared_folder.lexically_normal());
    if (fs::path resolved = fs::weakly_canonical(shared_folder, error); !error) protected_folders.push_back(resolved);
  }

  for (const fs::path& form : forms) {
    if (form == form.root_path()) return "it is the root folder, so Drovik does not delete it";
    for (const fs::path& user_home : homes) {
      if (path_within(user_home, form)) return "it is your home folder or holds it, so Drovik does not delete it";
    }
    for (const fs::path& shared_folder : protected_folders) {
      if (path_within(shared_folder, form)) {
        return "it holds " + display(shared_folder) + ", which is not " + std::string(whose) +
               " alone, so Drovik does not delete it";
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> config_dir_refusal(const Env& env) {
  struct stat st {};
  if (::lstat(config_dir(env).c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  return refusal_for(config_dir(env), env, true, "Drovik's");
}

std::optional<std::string> lumbo_home_refusal(const Env& env) {
  if (env.lumbo_home_override) {
    const fs::path& home = *env.lumbo_home_override;
    if (home.empty() || !home.is_absolute()) return "LUMBO_HOME is not an absolute path, so Drovik does not delete it";
  } else if (config_dir_refusal(env)) {
    // The default Lumbo home seen through such a link is the user's folder.
    return "it lies in " + display(config_dir(env)) + ", which Drovik does not clean, so Drovik does not delete it";
  }
  return refusal_for(lumbo_home(env), env, false, "the collector's");
}

Result<OrderedJson> remove_local_data(const Env& env, CliInstallState& install_state) {
  auto lock = lock_records();
  const std::vector<HostRecord> records = enrollment_list(env);
  if (std::any_of(records.begin(), records.end(), [](const HostRecord& r) { return is_live(r); })) {
    return fail("this machine is still enrolled; unenroll first");
  }
  OrderedJson revoke = pending_revoke(records);
  Json settings = load_desktop_settings(env.home_dir);
  const bool config_dir_created = settings.value("configDirCreated", Json()) == Json(true);

  std::vector<std::string> removed, left;

  const fs::path root = tools_root(env);
  std::vector<fs::path> entries;
  std::error_code error;
  for (auto it = fs::directory_iterator(root, error); !error && it != fs::directory_iterator(); it.increment(error)) {
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end());
  for (const fs::path& entry : entries) {
    remove_tool_files(entry, removed, left);
    for (const fs::path& temp : remove_stale_tool_temps(entry)) removed.push_back(display(temp));
    if (is_empty_folder(entry) && ::rmdir(entry.c_str()) == 0) removed.push_back(display(entry));
  }
  remove_tool_files(root, removed, left);
  remove_saved_reports(env.data_dir / "drovik", removed, left);

  UnlinkResult unlinked = unlink_procedure(env);
  removed.insert(removed.end(), unlinked.removed.begin(), unlinked.removed.end());
  left.insert(left.end(), unlinked.foreign.begin(), unlinked.foreign.end());
  left.insert(left.end(), unlinked.errors.begin(), unlinked.errors.end());

  if (auto refusal = lumbo_home_refusal(env)) {
    if (env.lumbo_home_override || exists_no_follow(lumbo_home(env))) {
      left.push_back("cannot remove " + display(lumbo_home(env)) + ": " + *refusal);
    }
  } else {
    remove_product_folder(lumbo_home(env), is_collector_entry, "", removed, left);
  }
  if (auto refusal = config_dir_refusal(env)) {
    left.push_back("cannot remove " + display(config_dir(env)) + ": " + *refusal);
  } else {
    // A Lumbo home inside the config dir (the default one, or LUMBO_HOME naming a
    // folder there) was handled above: what stays in it is already in "left".
    std::string handled;
    const fs::path home = without_trailing_slashes(lumbo_home(env));
    if (path_within(home, config_dir(env)) && !same_path(home, config_dir(env))) {
      const fs::path inside = home.lexically_normal().lexically_relative(config_dir(env).lexically_normal());
      handled = inside.empty() ? std::string() : inside.begin()->string();
    }
    remove_product_folder(config_dir(env), is_config_dir_entry, handled, removed, left);
  }

  if (config_dir_created && is_empty_folder(user_config_root(env)) && ::rmdir(user_config_root(env).c_str()) == 0) {
    removed.push_back(display(user_config_root(env)));
  }

  install_state.set(opted_out_report(env, "Removed. Drovik links the command line tools again the next time it opens."));
  lock.unlock();

  OrderedJson out = OrderedJson::object();
  out["removed"] = removed;
  out["left"] = left;
  out["pending_revoke"] = std::move(revoke);
  return out;
}

}  // namespace drovik
