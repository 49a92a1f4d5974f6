// Placeholder until the profile writer lands: no probe, no block written.
#include "cli_install/profile.h"

#include "cli_install/path_test.h"
#include "records/text.h"

namespace drovik {

std::optional<std::string> login_path_probe(const Env&) { return std::nullopt; }

std::string remove_path_blocks(std::string_view text) { return std::string(text); }

Result<std::optional<std::string>> profile_step(const Env&, const std::filesystem::path& link_dir,
                                                const std::optional<std::string>& login_path,
                                                std::vector<std::filesystem::path>&, const ProfileStepHooks&) {
  if (login_path && path_has_dir(*login_path, link_dir)) return std::optional<std::string>();
  return fail(display(link_dir) + ": not on PATH for new terminals; add it to your shell's profile manually");
}

std::vector<std::filesystem::path> profile_files_to_clean(const Env& env) {
  std::vector<std::filesystem::path> files;
  for (const char* name : {".zshenv", ".zprofile", ".bash_profile", ".bash_login", ".profile", ".bashrc"}) {
    files.push_back(env.home_dir / name);
  }
  return files;
}

}  // namespace drovik
