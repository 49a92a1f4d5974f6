#pragma once
// How this copy of the program was installed, which decides the manifest entry
// it takes and how an update replaces it.
#include <filesystem>
#include <optional>
#include <string>

#include "records/result.h"
#include "service/update_manifest.h"

namespace drovik {

struct Installation {
  InstallKind kind = InstallKind::none;
  std::filesystem::path executable;  // the running program's file
  std::filesystem::path target;      // what an update replaces: the AppImage (the file a link to it
                                     // leads to), else the executable
  std::string package;               // the owning package, for a deb
};

// The running file: /proc/self/exe, without the " (deleted)" a replaced file shows.
std::filesystem::path running_executable();
// `appimage` when `appimage_env` (the APPIMAGE variable) names a regular file that
// is the running executable or holds the mounted image it runs from; else `deb`
// when dpkg owns the running executable; else none.
Installation detect_installation(const std::filesystem::path& executable,
                                 const std::optional<std::string>& appimage_env);
// The AppImage file `appimage_env` names when it is the running executable or
// holds the mounted image it runs from.
std::optional<std::filesystem::path> appimage_of(const std::filesystem::path& executable,
                                                 const std::optional<std::string>& appimage_env);
// What a restart starts: the AppImage for an AppImage copy, else the
// executable's path (which a package upgrade has replaced by the new build).
std::filesystem::path restart_target();
// The same for this process.
Installation this_installation();
// The package that owns `path`, as `dpkg-query -S` reports it, or none.
std::optional<std::string> dpkg_owner(const std::filesystem::path& path);

}  // namespace drovik
