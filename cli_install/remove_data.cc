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

#include "records/path_compare.h"
#include "cli_install/unlink.h"
#include "records/desktop_settings.h"
#include "records/enrollments.h"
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

void remove_whole(const fs::path& path, std::vector<std::string>& removed, std::vector<std::string>& left) {
  if (!exists_no_follow(path)) return;
  std::error_code error;
  fs::remove_all(path, error);
  if (error) {
    left.push_back("cannot remove " + display(path) + ": " + os_error(error));
  } else {
    removed.push_back(display(path));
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

std::optional<std::string> lumbo_home_refusal(const Env& env) {
  if (!env.lumbo_home_override) return std::nullopt;
  const fs::path& home = *env.lumbo_home_override;
  if (home.empty() || !home.is_absolute()) return "LUMBO_HOME is not an absolute path, so Drovik does not delete it";

  // Both the path as written and where it leads, so that ".." pieces or a link
  // cannot make a protected folder look like something else.
  std::vector<fs::path> forms = {home.lexically_normal()};
  std::error_code error;
  if (fs::path resolved = fs::weakly_canonical(home, error); !error) forms.push_back(resolved);

  std::vector<fs::path> homes = {env.home_dir.lexically_normal()};
  if (fs::path resolved = fs::weakly_canonical(env.home_dir, error); !error) homes.push_back(resolved);

  const std::vector<fs::path> shared = {config_dir(env), env.data_dir, link_dir(env), user_config_root(env),
                                        env.home_dir / ".local"};
  std::vector<fs::path> protected_folders;
  for (const fs::path& folder : shared) {
    protected_folders.push_back(folder.lexically_normal());
    if (fs::path resolved = fs::weakly_canonical(folder, error); !error) protected_folders.push_back(resolved);
  }

  for (const fs::path& form : forms) {
    if (form == form.root_path()) return "it is the root folder, so Drovik does not delete it";
    for (const fs::path& user_home : homes) {
      if (path_within(user_home, form)) return "it is your home folder or holds it, so Drovik does not delete it";
    }
    for (const fs::path& folder : protected_folders) {
      if (path_within(folder, form)) {
        return "it holds " + display(folder) + ", which is not the collector's alone, so Drovik does not delete it";
      }
    }
  }
  return std::nullopt;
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
    if (is_empty_folder(entry) && ::rmdir(entry.c_str()) == 0) removed.push_back(display(entry));
  }
  remove_tool_files(root, removed, left);

  UnlinkResult unlinked = unlink_procedure(env);
  removed.insert(removed.end(), unlinked.removed.begin(), unlinked.removed.end());
  left.insert(left.end(), unlinked.foreign.begin(), unlinked.foreign.end());
  left.insert(left.end(), unlinked.errors.begin(), unlinked.errors.end());

  if (auto refusal = lumbo_home_refusal(env)) {
    left.push_back("cannot remove " + display(lumbo_home(env)) + ": " + *refusal);
  } else {
    remove_whole(lumbo_home(env), removed, left);
  }
  remove_whole(config_dir(env), removed, left);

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
