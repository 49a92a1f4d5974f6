#pragma once
// A machine for installer tests: a temporary HOME, a bundle folder holding two
// small stand-in tools, and the install environment pointing at them.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "cli_install/install.h"
#include "records/desktop_settings.h"
#include "records/env.h"
#include "tests/support/temp_home.h"

namespace drovik::testing {

namespace fs = std::filesystem;

struct Machine {
  TempHome home;
  fs::path bundle = home.path() / "app";
  InstallEnv install_env;

  Machine() {
    home.set_env("SHELL", std::nullopt);
    for (auto tool : kToolNames) {
      auto file = home.write(bundle / std::string(tool), "#!/bin/sh\necho " + std::string(tool) + "\n");
      fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    }
    install_env.env = read_env();
    install_env.bundle = bundle;
    install_env.transient = false;
    // The link dir is on PATH already, so no profile needs writing.
    install_env.process_path = link_dir().string() + ":/usr/bin:/bin";
  }

  ~Machine() {
    std::error_code error;
    for (const auto& path : cleanup) fs::remove_all(path, error);
  }

  std::vector<fs::path> cleanup;  // folders outside the home to remove afterwards

  const Env& env() const { return install_env.env; }
  fs::path link_dir() const { return drovik::link_dir(install_env.env); }
  fs::path copy_dir() const { return tools_copy_dir(install_env.env); }
  fs::path root() const { return tools_root(install_env.env); }
  fs::path settings() const { return home.path() / ".config/drovik/desktop.json"; }

  void set_settings(const std::string& json) { (void)save_desktop_settings(home.path(), Json::parse(json)); }
  void link(const std::string& tool, const fs::path& target) {
    fs::create_directories(link_dir());
    fs::create_symlink(target, link_dir() / tool);
  }
};

// inode and modification time: a file rewritten by rename or in place changes one of them.
inline std::string identity(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "absent";
  return std::to_string(st.st_ino) + "@" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

}  // namespace drovik::testing
