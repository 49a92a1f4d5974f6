#pragma once
// The marked PATH block in the user's shell profile: asking the login shell for
// its PATH, adding the block for the user's shell, and taking blocks off again.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/env.h"
#include "records/result.h"

namespace drovik {

inline constexpr std::string_view kBeginMarker = "# >>> drovik >>>";
inline constexpr std::string_view kEndMarker = "# <<< drovik <<<";

// The PATH a new login shell gets: SHELL run as `-lc` with a printf between two
// markers, bounded at 5 s (the shell is killed after that). Nothing on any problem.
std::optional<std::string> login_path_probe(const Env& env);

// The text with every marked block cut out; the exact inverse of the writer, so a
// text that received a line ending and a block at its end gets back its bytes.
std::string remove_path_blocks(std::string_view text);

// The three block lines for an sh-family profile, each ended by "\n" whatever the
// file's own line endings: bash and zsh would take a "\r" before it into PATH.
std::string sh_block(const std::filesystem::path& dir);
// A sh-family profile's new text: the old text without its blocks, then one
// block for `dir` at the end.
std::string profile_with_block(std::string_view old_text, const std::filesystem::path& dir);
// The whole fish file for `dir`.
std::string fish_file(const std::filesystem::path& dir);

// The profile file and journal kind for the shell named by SHELL; none for a
// shell we do not write for.
struct ProfileTarget {
  std::filesystem::path file;
  std::string_view kind;  // "profile" or "fish"
};
std::optional<ProfileTarget> profile_target(const Env& env);

// What the profile step needs from the installer around it.
struct ProfileStepHooks {
  // Records the journal entry (kind "profile" or "fish", path = the file); its
  // error text is passed on unchanged.
  std::function<Status(std::string_view kind, const std::filesystem::path& file)> record_journal;
  // Tracked folder creation: creates `folder` and its missing parents, appends
  // each folder it created to `created`.
  std::function<Status(const std::filesystem::path& folder, std::vector<std::filesystem::path>& created)>
      create_folder;
};

// Makes `link_dir` reach new terminals. Success: the profile's display text, or
// nothing when the link dir is already on the login PATH. Folders and the file it
// creates are appended to `created`.
Result<std::optional<std::string>> profile_step(const Env& env, const std::filesystem::path& link_dir,
                                                const std::optional<std::string>& login_path,
                                                std::vector<std::filesystem::path>& created,
                                                const ProfileStepHooks& hooks);

// The profiles the unlink procedure cleans of blocks, in order: ~/.zshenv,
// ~/.zprofile, ~/.bash_profile, ~/.bash_login, ~/.profile, ~/.bashrc.
// Why a profile must not be written, or nothing: it is a link to nothing (writing
// would create the missing tree), it belongs to another user (unless this is
// root), or its owner may not write it (0444 and the like, also for root).
std::optional<std::string> profile_write_refusal(const std::filesystem::path& profile);

std::vector<std::filesystem::path> profile_files_to_clean(const Env& env);

}  // namespace drovik
