#pragma once
// The update facility: checks the manifest for a strictly newer version,
// downloads it beside what it replaces with progress events, verifies its
// signature against the built-in key, and installs it. The page holds only a
// handle id; the offer and the downloaded file stay here.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "records/json.h"
#include "records/result.h"
#include "service/install_kind.h"
#include "service/update_manifest.h"

namespace drovik {

struct UpdaterConfig {
  std::string manifest_url;
  std::string public_key;  // base64 of the minisign .pub file
  std::string running_version;
  std::string downloads_page;
  std::chrono::milliseconds check_limit{30000};
  std::size_t manifest_cap = kManifestMaxBytes;
  std::uint64_t download_cap = std::uint64_t{1} << 30;
  // What asks for the administrator password before dpkg installs a package;
  // empty when the program already runs as root (dpkg runs directly).
  std::filesystem::path elevator = "pkexec";
};

// A download under way or waiting to be installed: "<prefix><pid>-XXXXXX",
// beside the AppImage it replaces or in the temporary folder.
inline constexpr std::string_view kDownloadPrefix = ".drovik-update-";

// Removes what killed downloads left in `dir`: regular files of this user named
// like ours whose process is gone (or, for names without a process id, that
// nothing has written for `unnamed_age`). Links, folders and other names stay.
std::vector<std::filesystem::path> remove_stale_downloads(const std::filesystem::path& dir,
                                                          std::chrono::seconds unnamed_age = std::chrono::hours(24));

// This build's settings. In a development build only, DROVIK_UPDATE_MANIFEST in
// the environment names another manifest. The key is always the built-in one.
UpdaterConfig build_updater_config();

struct UpdateOffer {
  std::string version;
  std::string current_version;
  std::string body;
  std::optional<std::string> date;
  PlatformEntry entry;
};

// GETs and parses the manifest; an offer only for a strictly newer version.
Result<std::optional<UpdateOffer>> check_for_update(const UpdaterConfig& config, InstallKind kind);

// Replaces `image` by the verified file `fresh` (which must sit in the same
// folder): mode 0755, flushed, renamed over it. On failure `image` is untouched.
Status replace_appimage(const std::filesystem::path& fresh, const std::filesystem::path& image);
// The Version and Package fields of a .deb, through dpkg-deb.
Result<std::pair<std::string, std::string>> deb_fields(const std::filesystem::path& package);
// Installs a verified .deb with dpkg, through `elevator` (pkexec) unless it is
// empty. When no password can be asked for, the error ends with `by_hand`.
Status install_deb(const std::filesystem::path& package, const std::filesystem::path& elevator,
                   std::string_view by_hand);
// How to install version `version` by hand when the program cannot.
std::string deb_by_hand_text(const UpdaterConfig& config, std::string_view version, std::string_view file_name,
                             std::string_view package);
// The error for a copy that no package manages.
std::string not_installed_text(const UpdaterConfig& config, std::string_view version);

// Handles given to the page, by id.
class Updater {
 public:
  // Without an installation, this process's is found on first use (it may ask dpkg).
  explicit Updater(UpdaterConfig config, std::optional<Installation> installation = std::nullopt)
      : config_(std::move(config)), fixed_(std::move(installation)) {}

  // `{id, version, currentVersion, body, date}` or null when nothing newer is out.
  Result<OrderedJson> check();
  // Streams "Started"/"Progress"/"Finished" events on `channel` and verifies.
  Status download(std::uint64_t id, const std::shared_ptr<EventChannel>& channel, std::chrono::milliseconds limit);
  Status install(std::uint64_t id);
  Status download_and_install(std::uint64_t id, const std::shared_ptr<EventChannel>& channel,
                              std::chrono::milliseconds limit);
  // Drops the handle and any file it downloaded; an unknown id is not an error.
  void close(std::uint64_t id);
  const Installation& installation();
  // Removes downloads that killed runs left where this installation downloads to.
  std::vector<std::filesystem::path> remove_stale_downloads();

 private:
  struct Handle {
    UpdateOffer offer;
    bool busy = false;
    bool closed = false;
    std::optional<std::filesystem::path> verified;  // the downloaded, checked file
  };
  Result<std::shared_ptr<Handle>> take(std::uint64_t id);
  std::filesystem::path download_dir();
  void release(const std::shared_ptr<Handle>& handle);

  UpdaterConfig config_;
  std::optional<Installation> fixed_;
  std::once_flag found_;
  Installation installation_;
  std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Handle>> handles_;
};

}  // namespace drovik
