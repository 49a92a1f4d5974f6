#include "cli_install/profile.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "cli_install/path_test.h"
#include "platform/bounded_runner.h"
#include "platform/process.h"
#include "records/atomic_write.h"
#include "records/text.h"
#include "records/text_file.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProbeBegin = "__DROVIK_PATH_BEGIN__";
constexpr std::string_view kProbeEnd = "__DROVIK_PATH_END__";
constexpr std::string_view kProbeCommand =
    R"(printf '%s%s%s' '__DROVIK_PATH_BEGIN__' "$PATH" '__DROVIK_PATH_END__')";
constexpr auto kProbeLimit = std::chrono::seconds(5);

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// The two forms of the middle line: the folder appended, or put in front.
bool is_export_line(std::string_view line) {
  if (line.size() > 18 && line.starts_with("export PATH=\"$PATH:") && line.ends_with('"')) return true;
  return line.size() >= 13 && line.starts_with("export PATH=\"") && line.ends_with(":$PATH\"");
}

struct Line {
  std::size_t start;        // first byte
  std::size_t content_end;  // end of the text without its line ending
  std::size_t end;          // after the line ending
};

std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  std::size_t pos = 0;
  for (;;) {
    auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back({pos, text.size(), text.size()});
      return lines;
    }
    std::size_t content_end = (nl > pos && text[nl - 1] == '\r') ? nl - 1 : nl;
    lines.push_back({pos, content_end, nl + 1});
    pos = nl + 1;
  }
}

// One pass over the text; `found` tells whether any block was cut.
std::string remove_blocks_once(std::string_view text, bool& found) {
  auto lines = split_lines(text);
  auto content = [&](std::size_t i) {
    return text.substr(lines[i].start, lines[i].content_end - lines[i].start);
  };
  std::string out;
  std::size_t kept_from = 0;  // end of the previous cut
  found = false;
  for (std::size_t j = 0; j + 2 < lines.size();) {
    if (content(j) != kBeginMarker || content(j + 2) != kEndMarker || !is_export_line(content(j + 1))) {
      ++j;
      continue;
    }
    found = true;
    std::size_t cut_start = lines[j].start;
    std::size_t cut_end = lines[j + 2].end;
    if (cut_end == text.size()) {
      // A block that ends the text also takes the line ending before it, which
      // the writer added to separate it from the user's text.
      std::string_view before = text.substr(kept_from, cut_start - kept_from);
      if (before.ends_with("\r\n")) {
        cut_start -= 2;
      } else if (before.ends_with('\n')) {
        cut_start -= 1;
      }
    }
    out.append(text.substr(kept_from, cut_start - kept_from));
    kept_from = cut_end;
    j += 3;
  }
  out.append(text.substr(kept_from));
  return out;
}

std::string sh_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '$' || c == '\\' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

std::string fish_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\'') {
      out += "\\'";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string shell_name(std::string_view shell) {
  auto slash = shell.rfind('/');
  return std::string(slash == std::string_view::npos ? shell : shell.substr(slash + 1));
}

}  // namespace

std::optional<std::string> login_path_probe(const Env& env) {
  if (!env.shell || env.shell->empty()) return std::nullopt;
  SpawnOptions options;
  options.program = *env.shell;
  options.args = {"-lc", std::string(kProbeCommand)};
  options.pipe_stderr = false;
  options.stderr_to_null = true;
  // Its own process group, so that whatever a hanging profile started can be
  // stopped along with the shell.
  options.new_process_group = true;
  auto child = spawn_process(options);
  if (!child) return std::nullopt;
  auto output = run_bounded(*child, "the login shell", kProbeLimit);
  if (!output) {
    ::kill(-child->pid, SIGKILL);
    return std::nullopt;
  }
  if (!exited_ok(output->wait_status)) return std::nullopt;

  std::string text = lossy_utf8(output->stdout_bytes);
  auto begin = text.find(kProbeBegin);
  if (begin == std::string::npos) return std::nullopt;
  begin += kProbeBegin.size();
  auto end = text.find(kProbeEnd, begin);
  if (end == std::string::npos) return std::nullopt;
  std::string_view path = trim(std::string_view(text).substr(begin, end - begin));
  if (path.empty()) return std::nullopt;
  return std::string(path);
}

std::string remove_path_blocks(std::string_view text) {
  // Cutting a block can join the lines around it into a new block ("begin" before
  // the cut, "export" and "end" after it); repeat until none is left, so that
  // removing twice gives what removing once gave.
  bool found = false;
  std::string out = remove_blocks_once(text, found);
  while (found) out = remove_blocks_once(std::string(out), found);
  return out;
}

std::string sh_block(const fs::path& dir) {
  std::string out;
  out.append(kBeginMarker).append("\n");
  out.append("export PATH=\"$PATH:").append(sh_escape(display(dir))).append("\"\n");
  out.append(kEndMarker).append("\n");
  return out;
}

std::string profile_with_block(std::string_view old_text, const fs::path& dir) {
  std::string rest = remove_path_blocks(old_text);
  if (rest.empty()) return sh_block(dir);
  // The line ending that separates the block from the user's text follows the
  // file. A text ending in a lone "\r" gets "\r\n" too: after a "\n" its "\r"
  // would read back as part of the line ending and be lost with the block.
  bool crlf = rest.find("\r\n") != std::string::npos || rest.ends_with('\r');
  return rest + (crlf ? "\r\n" : "\n") + sh_block(dir);
}

std::string fish_file(const fs::path& dir) {
  std::string out;
  out.append(kBeginMarker).append("\n");
  out.append("fish_add_path --global --path --append ").append(fish_quote(display(dir))).append("\n");
  out.append(kEndMarker).append("\n");
  return out;
}

std::optional<ProfileTarget> profile_target(const Env& env) {
  if (!env.shell || env.shell->empty()) return std::nullopt;
  std::string name = shell_name(*env.shell);
  // zsh reads ~/.zshenv in every shell, login or not; terminals on Linux start
  // non-login shells, which never read ~/.zprofile.
  if (name == "zsh") return ProfileTarget{env.home_dir / ".zshenv", "profile"};
  if (name == "bash") return ProfileTarget{env.home_dir / ".bashrc", "profile"};
  if (name == "fish") return ProfileTarget{env.home_dir / ".config" / "fish" / "conf.d" / "drovik.fish", "fish"};
  return std::nullopt;
}

Result<std::optional<std::string>> profile_step(const Env& env, const fs::path& link_dir,
                                                const std::optional<std::string>& login_path,
                                                std::vector<fs::path>& created, const ProfileStepHooks& hooks) {
  if (login_path && path_has_dir(*login_path, link_dir)) return std::optional<std::string>();

  auto target = profile_target(env);
  if (!target) {
    return fail(display(link_dir) + ": not on PATH for new terminals; add it to your shell's profile manually");
  }

  auto old = read_text_file(target->file);
  if (!old) return fail(old.error());
  if (auto refusal = profile_write_refusal(target->file)) return fail(*refusal);
  const bool existed = old->has_value();
  const std::string old_text = existed ? **old : std::string();

  std::string new_text;
  if (target->kind == "fish") {
    if (existed && !old_text.starts_with(kBeginMarker)) {
      return fail(display(target->file) + ": not written by Drovik, left alone");
    }
    new_text = fish_file(link_dir);
  } else {
    new_text = profile_with_block(old_text, link_dir);
  }

  if (auto recorded = hooks.record_journal(target->kind, target->file); !recorded) return fail(recorded.error());

  if (!existed || new_text != old_text) {
    if (auto made = hooks.create_folder(target->file.parent_path(), created); !made) return fail(made.error());
    if (!existed) created.push_back(target->file);
    if (auto written = atomic_replace(target->file, new_text); !written) return fail(written.error());
  }
  return std::optional<std::string>(display(target->file));
}

std::optional<std::string> profile_write_refusal(const fs::path& profile) {
  struct stat own {};
  if (::lstat(profile.c_str(), &own) != 0) return std::nullopt;
  struct stat st {};
  if (::stat(profile.c_str(), &st) != 0) {
    if (S_ISLNK(own.st_mode) && (errno == ENOENT || errno == ENOTDIR)) {
      // Writing would create the link's target and the folders on its way, in
      // the place where the user means to put something of their own.
      std::error_code error;
      fs::path target = fs::read_symlink(profile, error);
      return display(profile) + " links to " + (error ? std::string("a path") : display(target)) +
             ", which does not exist; left alone";
    }
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  // The mode bits and the owner say what the user wants; access() would answer
  // yes to everything for root.
  if (::geteuid() != 0 && st.st_uid != ::geteuid()) return display(profile) + " belongs to another user, left alone";
  if ((st.st_mode & S_IWUSR) == 0) return display(profile) + " is read-only, left alone";
  return std::nullopt;
}

std::vector<fs::path> profile_files_to_clean(const Env& env) {
  const fs::path& home = env.home_dir;
  return {home / ".zshenv", home / ".zprofile", home / ".bash_profile",
          home / ".bash_login", home / ".profile", home / ".bashrc"};
}

}  // namespace drovik
