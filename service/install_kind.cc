/*
 * Works out whether the running program came from an AppImage, a dpkg package, or neither. The
 * executable path from /proc/self/exe goes to appimage_of, which matches the APPIMAGE variable
 * against it by device and inode or by the mount path. Only when that fails does
 * detect_installation ask dpkg-query which package owns the file. this_installation and
 * restart_target read the executable and the variable afresh on each call.
 */
#include "service/install_kind.h"

#include <sys/stat.h>

#include <cstdlib>

#include "platform/bounded_runner.h"

namespace drovik {

namespace fs = std::filesystem;

fs::path running_executable() {
  std::error_code error;
  fs::path exe = fs::read_symlink("/proc/self/exe", error);
  // An unreadable link gives an empty path, which detect_installation does not pass to dpkg-query.
  if (error) return {};
  std::string text = exe.string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
  return text;
}

std::optional<std::string> dpkg_owner(const fs::path& path) {
  SpawnOptions options;
  options.program = "dpkg-query";
  options.args = {"-S", path.string()};
  auto child = spawn_process(options);
  if (!child) return std::nullopt;
  auto output = run_bounded(*child, "dpkg-query", std::chrono::seconds(10));
  // A failed spawn, a run past 10 seconds, or a nonzero exit all read as no owner.
  if (!output || !exited_ok(output->wait_status)) return std::nullopt;
  // "package[:arch]: /path" on the first line; "diversion by" lines name no owner.
  const std::string& text = output->stdout_bytes;
  std::string line = text.substr(0, text.find('\n'));
  auto colon = line.find(": ");
  // The path after ": " must equal the queried path exactly, so an answer about another file is
  // refused.
  if (colon == std::string::npos || line.starts_with("diversion") || line.substr(colon + 2) != path.string()) {
    return std::nullopt;
  }
  std::string package = line.substr(0, colon);
  // A comma or space means more than one name, so there is no single owner; otherwise ":arch" is
  // dropped, so "drovik:amd64" gives "drovik".
  if (package.find(',') != std::string::npos || package.find(' ') != std::string::npos) return std::nullopt;
  return package.substr(0, package.find(':'));
}

std::optional<fs::path> appimage_of(const fs::path& executable, const std::optional<std::string>& appimage_env) {
  if (!appimage_env || appimage_env->empty()) return std::nullopt;
  fs::path image = *appimage_env;
  struct stat image_stat{}, exe_stat{};
  // APPIMAGE must be absolute and name a regular file; a relative value is ignored.
  bool regular = image.is_absolute() && ::stat(image.c_str(), &image_stat) == 0 && S_ISREG(image_stat.st_mode);
  bool same_file = regular && ::stat(executable.c_str(), &exe_stat) == 0 && exe_stat.st_dev == image_stat.st_dev &&
                   exe_stat.st_ino == image_stat.st_ino;
  // An AppImage runs its program from a mount named /tmp/.mount_<name>…
  bool mounted = executable.string().find("/.mount_") != std::string::npos;
  if (regular && (same_file || mounted)) return image;
  return std::nullopt;
}

Installation detect_installation(const fs::path& executable, const std::optional<std::string>& appimage_env) {
  Installation found;
  found.executable = executable;
  found.target = executable;
  if (auto image = appimage_of(executable, appimage_env)) {
    found.kind = InstallKind::appimage;
    // APPIMAGE may be a link (~/bin/drovik → ~/Apps/Drovik-2.1.5.AppImage): the
    // update replaces the file it leads to and leaves the link as it is.
    std::error_code error;
    fs::path real = fs::canonical(*image, error);
    // If the link cannot be resolved, the APPIMAGE path itself stays the target.
    found.target = error ? *image : real;
    return found;
  }
  if (!executable.empty()) {
    if (auto package = dpkg_owner(executable)) {
      found.kind = InstallKind::deb;
      found.package = *package;
    }
  }
  return found;
}

namespace {
std::optional<std::string> appimage_env() {
  const char* value = std::getenv("APPIMAGE");
  return value ? std::optional<std::string>(value) : std::nullopt;
}
}  // namespace

Installation this_installation() { return detect_installation(running_executable(), appimage_env()); }

fs::path restart_target() {
  fs::path executable = running_executable();
  if (auto image = appimage_of(executable, appimage_env())) return *image;
  return executable;
}

}  // namespace drovik
