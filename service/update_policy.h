#pragma once
// Whether a new version may be installed in the background or must be offered
// to the user: the `autoUpdate` setting and the facts of this build that block
// a silent install.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "records/json.h"
#include "records/result.h"

namespace drovik {

struct UpdatePolicy {
  bool auto_update = true;
  std::optional<std::string> blocker;
  bool silent = false;
};

// What decides the blocker; the Linux build fills in only the platform name and
// the transient mark (the two folder probes only exist on macOS).
struct PlatformFacts {
  std::string platform;  // "linux", "macos"
  std::optional<std::filesystem::path> app_bundle;
  bool transient = false;
  bool bundle_folder_writable = false;
  bool bundle_folder_on_temp_disk = false;
};

inline constexpr std::string_view kBlockerNotMacos =
    "Automatic installs are macOS-only for now. Drovik asks before each update.";
inline constexpr std::string_view kBlockerNoBundle =
    "Drovik is not running from an app bundle, so it asks before each update.";
inline constexpr std::string_view kBlockerTransient =
    "Drovik is running from a disk image or its download folder. Move it to Applications to install "
    "updates automatically.";
inline constexpr std::string_view kBlockerOtherDisk =
    "Drovik is on a different disk from the system's temporary folder, so it asks before each update.";
inline constexpr std::string_view kBlockerNotWritable =
    "Your account cannot write to the folder Drovik is in, so an update needs an administrator "
    "password. Drovik asks before each update.";

// The stored setting: on when absent, else on only for the boolean true.
bool auto_update_setting(const Json& settings);
// The first blocker that applies, or none.
std::optional<std::string> update_blocker(const PlatformFacts& facts);
// The enclosing "X.app" of an executable at X.app/Contents/MacOS/exe.
std::optional<std::filesystem::path> app_bundle_of(const std::filesystem::path& executable);
// This build's facts, gathered afresh.
PlatformFacts platform_facts();

UpdatePolicy policy_from(const Json& settings, const PlatformFacts& facts);
OrderedJson policy_json(const UpdatePolicy& policy);

// `update_policy`: reads desktop.json without the records lock.
UpdatePolicy update_policy(const std::filesystem::path& home_dir);
// `set_auto_update`: stores the choice under the records lock and answers the
// policy read afresh, or the writer's error text.
Result<UpdatePolicy> set_auto_update(const std::filesystem::path& home_dir, bool enabled);

}  // namespace drovik
