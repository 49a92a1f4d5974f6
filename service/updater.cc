/*
 * Finds, downloads, checks and installs updates for the running program. check asks the manifest
 * for a newer release and registers the offer under a fresh id. download writes the file beside
 * the install target or in the temp directory, verifies its signature and, for a .deb, its version
 * and package name, and records the path as the handle's verified file. install then renames it
 * over the AppImage or runs dpkg, directly as root or through pkexec. Each call takes the handle
 * under mutex_, marking it busy, and a guard releases it on every exit. close drops an offer, and
 * release or close deletes the file it left. remove_stale_downloads clears files whose writing
 * process is gone.
 */
#include "service/updater.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/bounded_runner.h"
#include "platform/http.h"
#include "platform/http_download.h"
#include "service/background_digest.h"
#include "service/update_settings.h"
#include "service/update_signature.h"
#include "service/version_order.h"

namespace drovik {
namespace {

// Progress is sent once 256 KiB have gathered or 100 ms have passed since the last report.
constexpr std::uint64_t kProgressBytes = 256 * 1024;
constexpr std::chrono::milliseconds kProgressInterval{100};

namespace fs = std::filesystem;

// 7,200,000 ms is two hours, the longest a download may run whatever limit the caller passes.
constexpr std::chrono::milliseconds kLongestDownload{7200000};

std::string os_error(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// With no channel, events are dropped; null data leaves the "data" key out, as for "Finished".
void send_event(const std::shared_ptr<EventChannel>& channel, std::string_view name, OrderedJson data) {
  if (!channel) return;
  OrderedJson message = OrderedJson::object();
  message["event"] = name;
  if (!data.is_null()) message["data"] = std::move(data);
  // A download waits for the page to take its progress like any other output.
  channel->send(std::move(message), std::stop_token{});
}

// The last few lines of a tool's output, for an error text.
std::string tail_of(std::string text, std::size_t lines = 4) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // Steps back over newlines to the start of the last `lines` lines. For "a\nb\nc\nd\ne" with 4
  // lines, at ends on the newline before "b", the next line moves past it, and the result is "b c
  // d e".
  std::size_t at = text.size();
  for (std::size_t n = 0; n < lines && at != std::string::npos && at > 0; ++n) at = text.rfind('\n', at - 1);
  if (at != std::string::npos && at < text.size() && text[at] == '\n') ++at;
  // Text with fewer lines than asked is kept whole: "x\ny" gives "x y".
  if (at == std::string::npos) at = 0;
  std::string tail = text.substr(at);
  for (char& c : tail) {
    if (c == '\n') c = ' ';
  }
  // Keeps at most the last 600 characters.
  return tail.size() > 600 ? tail.substr(tail.size() - 600) : tail;
}

// The fsync result and errno are saved before close, so the reported error is the flush error; a
// failed close is ignored.
Status fsync_path(const fs::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return fail(os_error("cannot open " + path.string(), errno));
  int synced = ::fsync(fd);
  int error = errno;
  ::close(fd);
  if (synced != 0) return fail(os_error("cannot flush " + path.string(), error));
  return {};
}

// "<prefix><pid>-XXXXXX" (or "<prefix>XXXXXX" from versions before the id was
// added); the process id when the name has one.
struct DownloadName {
  // ours marks a name in either form; pid is set only in the newer form that carries an id.
  bool ours = false;
  std::optional<pid_t> pid;
};
// "<prefix>Ab3dEf" is ours with no pid; "<prefix>1234-Ab3dEf" gives pid 1234. The six characters
// mkostemp fills in must be letters or digits, and at most 10 digits keep the long long from
// overflowing before the range check.
DownloadName parse_download_name(std::string_view name) {
  if (!name.starts_with(kDownloadPrefix)) return {};
  name.remove_prefix(kDownloadPrefix.size());
  auto random_part = [](std::string_view text) {
    return text.size() == 6 && std::ranges::all_of(text, [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
  };
  if (random_part(name)) return {true, std::nullopt};
  std::size_t dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash > 10 || !random_part(name.substr(dash + 1))) return {};
  long long pid = 0;
  for (char c : name.substr(0, dash)) {
    if (c < '0' || c > '9') return {};
    pid = pid * 10 + (c - '0');
  }
  // Values that pid_t cannot hold, and zero, are not treated as ours.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return {};
  return {true, static_cast<pid_t>(pid)};
}

// Signal 0 only tests whether the process exists; EPERM means it exists under another user, so it
// counts as alive.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

// Returns the paths actually removed; an unopenable directory removes nothing. The directory
// descriptor lets fstatat and unlinkat act on the entry just listed.
std::vector<fs::path> remove_stale_downloads(const fs::path& dir, std::chrono::seconds unnamed_age) {
  std::vector<fs::path> removed;
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return removed;
  std::error_code error;
  fs::directory_iterator it(dir, error), end;
  auto now = std::chrono::system_clock::now();
  // An iteration error ends the sweep quietly with what was removed so far.
  for (; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    DownloadName parsed = parse_download_name(name);
    if (!parsed.ours) continue;
    // The entry itself, never what a link leads to; only our own regular files.
    struct stat st{};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid()) {
      continue;
    }
    if (parsed.pid) {
      // Files from this process or from a live process are still being written or awaiting
      // install.
      if (*parsed.pid == ::getpid() || process_alive(*parsed.pid)) continue;
    } else {
      // No id to ask: only a file nothing has written to for a long while.
      auto written = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
      if (now - written < unnamed_age) continue;
    }
    // Only entries that unlink succeeds on are reported.
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0) removed.push_back(it->path());
  }
  ::close(dir_fd);
  return removed;
}

UpdaterConfig build_updater_config() {
  UpdaterConfig config;
  // Only a development build names a variable here (the stand-in service's feed).
  const char* feed = kUpdateManifestVariable.empty() ? nullptr : std::getenv(std::string(kUpdateManifestVariable).c_str());
  // An empty variable counts as unset, so the built-in manifest address is used.
  config.manifest_url = feed && *feed ? std::string(feed) : std::string(kUpdateManifestUrl);
  config.public_key = std::string(kUpdatePublicKey);
  config.running_version = std::string(DROVIK_VERSION);
  config.downloads_page = std::string(kDownloadsPageUrl);
  // As root, dpkg runs directly (empty elevator); otherwise install_deb runs it through pkexec.
  config.elevator = ::geteuid() == 0 ? "" : "pkexec";
  return config;
}

// A missing or non-2xx reply, a bad manifest or no entry for this install kind is an error, even
// when no newer version is offered; only a manifest that is not newer gives an empty optional.
Result<std::optional<UpdateOffer>> check_for_update(const UpdaterConfig& config, InstallKind kind) {
  HttpRequest request;
  request.url = config.manifest_url;
  request.timeout = config.check_limit;
  request.max_body = config.manifest_cap;
  request.headers = {{"Accept", "application/json"}, {"User-Agent", "drovik-desktop/" + config.running_version}};
  auto response = http_request(request);
  if (!response) return fail(response.error());
  if (response->status < 200 || response->status > 299) return fail(std::string(kInvalidManifest));
  auto manifest = parse_manifest(response->body);
  if (!manifest) return fail(manifest.error());
  auto entry = platform_entry(*manifest, kind);
  if (!entry) return fail(entry.error());
  if (!is_newer_version(manifest->version, config.running_version)) return std::optional<UpdateOffer>();
  return std::optional<UpdateOffer>(UpdateOffer{manifest->version, config.running_version, manifest->notes,
                                                manifest->pub_date, *entry});
}

// The file is made executable and flushed before the rename, so the new image is complete and
// runnable once it takes the old one's name.
Status replace_appimage(const fs::path& fresh, const fs::path& image) {
  if (::chmod(fresh.c_str(), 0755) != 0) return fail(os_error("cannot make " + fresh.string() + " executable", errno));
  if (auto synced = fsync_path(fresh, O_RDONLY); !synced) return synced;
  // The rename is the one step that swaps old for new: until it succeeds, the
  // old AppImage is whole and keeps working.
  if (::rename(fresh.c_str(), image.c_str()) != 0) return fail(os_error("cannot replace " + image.string(), errno));
  (void)fsync_path(image.parent_path().empty() ? fs::path(".") : image.parent_path(), O_RDONLY | O_DIRECTORY);
  return {};
}

// dpkg-deb -f prints one "Field: value" line per field; the result is {version, package name}, and
// a run longer than 30 seconds is an error.
Result<std::pair<std::string, std::string>> deb_fields(const fs::path& package) {
  SpawnOptions options;
  options.program = "dpkg-deb";
  options.args = {"-f", package.string(), "Version", "Package"};
  auto child = spawn_process(options);
  if (!child) return fail("cannot run dpkg-deb: " + child.error());
  auto output = run_bounded(*child, "dpkg-deb", std::chrono::seconds(30));
  if (!output) return fail(output.error());
  if (!exited_ok(output->wait_status)) {
    return fail("the downloaded package cannot be read (" + describe_status(output->wait_status) + "): " +
                tail_of(output->stderr_bytes));
  }
  std::string version, name;
  std::string_view text = output->stdout_bytes;
  while (!text.empty()) {
    std::string_view line = text.substr(0, text.find('\n'));
    if (line.starts_with("Version: ")) version = line.substr(9);
    if (line.starts_with("Package: ")) name = line.substr(9);
    // The min covers a last line with no newline.
    text.remove_prefix(std::min(text.size(), line.size() + 1));
  }
  if (version.empty() || name.empty()) return fail("the downloaded package has no version or name");
  return std::pair{version, name};
}

// An empty elevator means this process is root. Otherwise the elevator runs /usr/bin/dpkg by
// absolute path. by_hand is appended only to failures where installing by hand would help.
Status install_deb(const fs::path& package, const fs::path& elevator, std::string_view by_hand) {
  SpawnOptions options;
  bool root = elevator.empty();
  options.program = root ? fs::path("dpkg") : elevator;
  options.args = root ? std::vector<std::string>{"-i", package.string()}
                      : std::vector<std::string>{"/usr/bin/dpkg", "-i", package.string()};
  std::string by_hand_tail = by_hand.empty() ? "" : ". " + std::string(by_hand);
  auto child = spawn_process(options);
  if (!child) {
    std::string text = "cannot run " + options.program.filename().string() + ": " + child.error();
    return fail(root ? text : text + ", so the update was not installed" + by_hand_tail);
  }
  auto output = run_bounded(*child, options.program.string(), std::chrono::seconds(600));
  if (!output) return fail(output.error());
  if (exited_ok(output->wait_status)) return {};
  // A child killed by a signal has no exit code, and -1 matches neither special case.
  int code = WIFEXITED(output->wait_status) ? WEXITSTATUS(output->wait_status) : -1;
  // From pkexec, exit code 126 is reported as a refused or dismissed password prompt, and 127 as
  // no authentication agent.
  if (!root && code == 126) {
    return fail("the administrator password was refused or the request was dismissed, so the update was not installed");
  }
  if (!root && code == 127) {
    return fail("no administrator password could be asked for (pkexec found no authentication agent), so the "
                "update was not installed" + by_hand_tail);
  }
  // dpkg's error output is preferred; standard output is used only when stderr is empty.
  std::string said = tail_of(output->stderr_bytes.empty() ? output->stdout_bytes : output->stderr_bytes);
  return fail("dpkg could not install the update (" + describe_status(output->wait_status) + ")" +
              (said.empty() ? "" : ": " + said));
}

// Prefers the real download name. Without it, with version 2.1 and no package name, the name
// becomes "drovik-desktop_2.1_amd64.deb".
std::string deb_by_hand_text(const UpdaterConfig& config, std::string_view version, std::string_view file_name,
                             std::string_view package) {
  std::string name = !file_name.empty() ? std::string(file_name)
                                        : std::string(package.empty() ? "drovik-desktop" : package) + "_" +
                                              std::string(version) + "_amd64.deb";
  return "Download Drovik " + std::string(version) + " from " + config.downloads_page +
         " and install it in a terminal, in the folder it was saved to: sudo apt-get install ./" + name;
}

std::string not_installed_text(const UpdaterConfig& config, std::string_view version) {
  return "This copy of Drovik was not installed from a package or as an AppImage, so it cannot replace itself. "
         "Download Drovik " + std::string(version) + " from " + config.downloads_page + " and install it.";
}

const Installation& Updater::installation() {
  // call_once detects the installation at most once, even across threads; fixed_, when set,
  // replaces detection.
  std::call_once(found_, [this] { installation_ = fixed_ ? *fixed_ : this_installation(); });
  return installation_;
}

fs::path Updater::download_dir() {
  // Beside what it replaces, so the install is a rename on the same disk.
  std::error_code error;
  // rename only works within one file system, so an AppImage download is written in the target's
  // own folder; other kinds go to the temp directory, falling back to /tmp on error.
  fs::path dir = installation().kind == InstallKind::appimage ? installation().target.parent_path()
                                                             : fs::temp_directory_path(error);
  return dir.empty() ? fs::path("/tmp") : dir;
}

std::vector<fs::path> Updater::remove_stale_downloads() { return drovik::remove_stale_downloads(download_dir()); }

// Returns JSON null when no newer version is offered. Otherwise the offer is kept under a new id,
// allocated and stored under the lock, that download, install and close refer to.
Result<OrderedJson> Updater::check() {
  auto offer = check_for_update(config_, installation().kind);
  if (!offer) return fail(offer.error());
  if (!*offer) return OrderedJson(nullptr);
  auto handle = std::make_shared<Handle>();
  handle->offer = std::move(**offer);
  OrderedJson out = OrderedJson::object();
  std::lock_guard lock(mutex_);
  std::uint64_t id = next_id_++;
  out["id"] = id;
  out["version"] = handle->offer.version;
  out["currentVersion"] = handle->offer.current_version;
  out["body"] = handle->offer.body;
  out["date"] = handle->offer.date ? OrderedJson(*handle->offer.date) : OrderedJson(nullptr);
  handles_[id] = std::move(handle);
  return out;
}

// The busy flag makes a second download or install of the same offer fail while one runs. The
// shared pointer keeps the handle alive if close erases it meanwhile.
Result<std::shared_ptr<Updater::Handle>> Updater::take(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = handles_.find(id);
  if (it == handles_.end()) return fail("this update offer was closed; check for updates again");
  if (it->second->busy) return fail("this update is already being downloaded or installed");
  it->second->busy = true;
  return it->second;
}

// Runs from the guards in download and install on every exit path.
void Updater::release(const std::shared_ptr<Handle>& handle) {
  std::lock_guard lock(mutex_);
  handle->busy = false;
  // Closed while it ran: nobody can install what it downloaded.
  if (handle->closed && handle->verified) {
    ::unlink(handle->verified->c_str());
    handle->verified.reset();
  }
}

Status Updater::download(std::uint64_t id, const std::shared_ptr<EventChannel>& channel,
                         std::chrono::milliseconds limit) {
  auto handle = take(id);
  if (!handle) return fail(handle.error());
  struct Release {
    Updater* updater;
    std::shared_ptr<Handle> handle;
    ~Release() { updater->release(handle); }
  } release{this, *handle};
  const UpdateOffer& offer = (*handle)->offer;

  fs::path dir = download_dir();
  // The name carries this process's id, so a later start can tell a file left
  // by a killed download from one another running copy is writing.
  std::string pattern = (dir / (std::string(kDownloadPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
  // mkostemp replaces the XXXXXX in pattern in place, so file below holds the real name.
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return fail(os_error("cannot create a file in " + dir.string(), errno));
  fs::path file = pattern;
  // Every failure after creation deletes the partial or rejected file.
  auto discard = [&] { ::unlink(file.c_str()); };

  DownloadRequest request;
  request.url = offer.entry.url;
  request.fd = fd;
  request.timeout = std::min(limit, kLongestDownload);
  request.max_bytes = config_.download_cap;
  request.on_started = [&](std::optional<std::uint64_t> length) {
    OrderedJson data = OrderedJson::object();
    if (length) data["contentLength"] = *length;
    send_event(channel, "Started", std::move(data));
  };
  BackgroundDigest digest;
  // Pieces arrive at the socket's pace (16 KiB on a fast link); the page gets
  // their sum at most every 256 KiB or 100 ms, which it shows the same way.
  std::uint64_t unreported = 0;
  auto last_report = std::chrono::steady_clock::now();
  auto report = [&] {
    if (unreported == 0) return;
    OrderedJson data = OrderedJson::object();
    data["chunkLength"] = unreported;
    send_event(channel, "Progress", std::move(data));
    unreported = 0;
    last_report = std::chrono::steady_clock::now();
  };
  request.on_chunk = [&](std::string_view piece) {
    digest.update(piece);
    unreported += piece.size();
    // At 16 KiB pieces, a report goes out every 16 pieces unless 100 ms pass first.
    if (unreported >= kProgressBytes || std::chrono::steady_clock::now() - last_report >= kProgressInterval) report();
  };
  auto received = http_download(request);
  // Sends whatever is left, whether or not the download succeeded.
  report();
  // No fsync here: the file only has to reach the disk before it replaces the
  // program, and the install step syncs it then.
  int closed = ::close(fd);
  // errno is read immediately, before later calls can change it.
  int close_error = errno;
  if (!received) {
    discard();
    return fail("the download failed: " + received.error());
  }
  if (closed != 0) {
    discard();
    return fail(os_error("cannot write " + file.string(), close_error));
  }
  send_event(channel, "Finished", OrderedJson());

  // The digest gathered while receiving spares the prehashed form a second read; the file name is
  // the last segment of the download URL.
  if (auto verified = verify_update(file, offer.entry.signature, config_.public_key, offer.version,
                                    download_file_name(offer.entry.url), digest.finish());
      !verified) {
    discard();
    return fail("the download did not pass the signature check: " + verified.error());
  }
  if (installation().kind == InstallKind::deb) {
    auto fields = deb_fields(file);
    if (!fields) {
      discard();
      return fail(fields.error());
    }
    // The package must carry exactly the offered version and, when the installed package's name is
    // known, that same name.
    if (fields->first != offer.version) {
      discard();
      return fail("the downloaded package is version " + fields->first + ", not " + offer.version);
    }
    if (!installation().package.empty() && fields->second != installation().package) {
      discard();
      return fail("the downloaded package is " + fields->second + ", not " + installation().package);
    }
  }
  // A repeated download of the same offer replaces the file checked before.
  if ((*handle)->verified) ::unlink((*handle)->verified->c_str());
  (*handle)->verified = file;
  return {};
}

// Needs a verified download. The AppImage rename moves the file into place, while the .deb file is
// deleted whether dpkg succeeds or not, so a failed install needs a fresh download.
Status Updater::install(std::uint64_t id) {
  auto handle = take(id);
  if (!handle) return fail(handle.error());
  struct Release {
    Updater* updater;
    std::shared_ptr<Handle> handle;
    ~Release() { updater->release(handle); }
  } release{this, *handle};
  if (!(*handle)->verified) return fail("the update has not been downloaded yet");
  fs::path file = *(*handle)->verified;
  switch (installation().kind) {
    case InstallKind::none:
      return fail(not_installed_text(config_, (*handle)->offer.version));
    case InstallKind::appimage:
      if (auto replaced = replace_appimage(file, installation().target); !replaced) return replaced;
      break;
    case InstallKind::deb: {
      const UpdateOffer& offer = (*handle)->offer;
      auto installed = install_deb(file, config_.elevator,
                                   deb_by_hand_text(config_, offer.version, download_file_name(offer.entry.url),
                                                    installation().package));
      ::unlink(file.c_str());
      (*handle)->verified.reset();
      if (!installed) return installed;
      break;
    }
  }
  (*handle)->verified.reset();
  return {};
}

Status Updater::download_and_install(std::uint64_t id, const std::shared_ptr<EventChannel>& channel,
                                     std::chrono::milliseconds limit) {
  // With nothing to replace, this fails before downloading, reading the offer's version under the
  // lock without marking it busy.
  if (installation().kind == InstallKind::none) {
    std::string version;
    {
      std::lock_guard lock(mutex_);
      auto it = handles_.find(id);
      if (it == handles_.end()) return fail("this update offer was closed; check for updates again");
      version = it->second->offer.version;
    }
    return fail(not_installed_text(config_, version));
  }
  // download and install each take and release the handle, so install runs only after download's
  // guard has cleared busy.
  if (auto downloaded = download(id, channel, limit); !downloaded) return downloaded;
  return install(id);
}

// Erasing the id makes later calls fail. A busy handle is left to release, which deletes its file
// once the running call ends; otherwise the file is deleted here, outside the lock.
void Updater::close(std::uint64_t id) {
  std::shared_ptr<Handle> handle;
  {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(id);
    if (it == handles_.end()) return;
    handle = it->second;
    handles_.erase(it);
    handle->closed = true;
    // A download under way keeps its handle alive; its end drops the file.
    if (handle->busy) return;
  }
  if (handle->verified) ::unlink(handle->verified->c_str());
}

}  // namespace drovik
