/*
 * Combines the stored autoUpdate setting with facts about where the program runs into one policy.
 * The policy is silent only when the setting is on and no blocker applies. update_blocker checks
 * the facts in a fixed order, so the first one that fails names the reason. set_auto_update writes
 * the setting under the records lock, releases the lock, and then reads the policy afresh.
 */
#include "service/update_policy.h"

#include <unistd.h>

#include "records/desktop_settings.h"
#include "records/env.h"
#include "records/records_lock.h"

namespace drovik {

namespace fs = std::filesystem;

bool auto_update_setting(const Json& settings) {
  if (!settings.is_object()) return true;
  auto it = settings.find("autoUpdate");
  if (it == settings.end()) return true;
  // A present value that is not a boolean, such as "yes" or 1, counts as off.
  return it->is_boolean() && it->get<bool>();
}

std::optional<std::string> update_blocker(const PlatformFacts& facts) {
  if (facts.platform != "macos") return std::string(kBlockerNotMacos);
  if (!facts.app_bundle) return std::string(kBlockerNoBundle);
  if (facts.transient) return std::string(kBlockerTransient);
  // Order decides the message: with both folder probes false, the not-writable text wins over the
  // other-disk one.
  if (!facts.bundle_folder_writable) return std::string(kBlockerNotWritable);
  if (!facts.bundle_folder_on_temp_disk) return std::string(kBlockerOtherDisk);
  return std::nullopt;
}

std::optional<fs::path> app_bundle_of(const fs::path& executable) {
  fs::path macos = executable.parent_path();
  fs::path contents = macos.parent_path();
  fs::path bundle = contents.parent_path();
  // /Applications/Drovik.app/Contents/MacOS/drovik gives /Applications/Drovik.app; any other
  // layout gives none.
  if (macos.filename() != "MacOS" || contents.filename() != "Contents" || bundle.extension() != ".app") {
    return std::nullopt;
  }
  return bundle;
}

PlatformFacts platform_facts() {
  PlatformFacts facts;
  facts.platform = read_env().os_name;
  std::error_code error;
  fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (!error) facts.app_bundle = app_bundle_of(executable);
  facts.transient = transient_bundle();
  // The two folder probes are macOS-only; this build treats both as false.
  return facts;
}

UpdatePolicy policy_from(const Json& settings, const PlatformFacts& facts) {
  UpdatePolicy policy;
  policy.auto_update = auto_update_setting(settings);
  policy.blocker = update_blocker(facts);
  policy.silent = policy.auto_update && !policy.blocker;
  return policy;
}

OrderedJson policy_json(const UpdatePolicy& policy) {
  OrderedJson out = OrderedJson::object();
  out["auto_update"] = policy.auto_update;
  out["blocker"] = policy.blocker ? OrderedJson(*policy.blocker) : OrderedJson(nullptr);
  out["silent"] = policy.silent;
  return out;
}

UpdatePolicy update_policy(const fs::path& home_dir) {
  return policy_from(load_desktop_settings(home_dir), platform_facts());
}

Result<UpdatePolicy> set_auto_update(const fs::path& home_dir, bool enabled) {
  {
    // The lock is held only while the settings are loaded, changed and saved, and is released
    // before update_policy reads them again.
    auto lock = lock_records();
    Json settings = load_desktop_settings(home_dir);
    settings["autoUpdate"] = enabled;
    // A failed save returns the writer's text, and the policy is not read again.
    if (auto saved = save_desktop_settings(home_dir, settings); !saved) return fail(saved.error());
  }
  return update_policy(home_dir);
}

}  // namespace drovik
