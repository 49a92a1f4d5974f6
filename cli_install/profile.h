#pragma once
// The shell-profile PATH block: the login PATH probe, the profile step and block removal.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/env.h"
#include "records/result.h"

namespace drovik {

std::optional<std::string> login_path_probe(const Env& env);
std::string remove_path_blocks(std::string_view text);

struct ProfileStepHooks {
  std::function<Status(std::string_view kind, const std::filesystem::path& file)> record_journal;
  std::function<Status(const std::filesystem::path& folder, std::vector<std::filesystem::path>& created)> create_folder;
};

Result<std::optional<std::string>> profile_step(const Env& env, const std::filesystem::path& link_dir,
                                                const std::optional<std::string>& login_path,
                                                std::vector<std::filesystem::path>& created,
                                                const ProfileStepHooks& hooks);

std::vector<std::filesystem::path> profile_files_to_clean(const Env& env);

}  // namespace drovik
