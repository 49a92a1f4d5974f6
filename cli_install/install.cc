/*
 * Installs the bundled command-line tools for the user. Each tool is copied from the bundle into a
 * folder of copies. Then, unless the bundle folder is already on PATH or linking is turned off,
 * symbolic links to those copies are placed in the link folder and a shell profile step may add
 * that folder to PATH. install_cli takes the records lock, turns autoLinkCli on in the desktop
 * settings, runs install_procedure and turns the resulting InstallReport into JSON through
 * install_reply. A copy is written to a temporary file, synced, renamed into place and followed by
 * a sync of its folder, and temporaries left by dead processes are swept away first. Folders,
 * copies and links are recorded in the journal, and each exit of install_procedure goes through
 * finish, which sets the report's state and note.
 */
#include "cli_install/install.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "cli_install/journal.h"
#include "records/path_compare.h"
#include "cli_install/path_test.h"
#include "cli_install/profile.h"
#include "records/desktop_settings.h"
#include "records/records_lock.h"
#include "records/text.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;

// Follows symbolic links, unlike the lstat calls in link_tool and remove_stale_tool_temps, so a
// link to a regular file counts as one and a dangling link counts as absent.
bool stat_following(const fs::path& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

bool is_regular_following(const fs::path& path) {
  struct stat st {};
  return stat_following(path, st) && S_ISREG(st.st_mode);
}

// A copy is current when it is a regular file of the source's size that is not
// older than the source.
bool copy_is_current(const struct stat& source, const fs::path& destination) {
  struct stat st {};
  if (!stat_following(destination, st) || !S_ISREG(st.st_mode) || st.st_size != source.st_size) return false;
  // Seconds are compared first and nanoseconds only when the seconds tie: a source at 100.5 s and
  // a copy at 100.4 s share second 100, and 4e8 < 5e8 makes the copy stale; a copy at 101.0 s is
  // current whatever its nanoseconds.
  if (st.st_mtim.tv_sec != source.st_mtim.tv_sec) return st.st_mtim.tv_sec > source.st_mtim.tv_sec;
  return st.st_mtim.tv_nsec >= source.st_mtim.tv_nsec;
}

// Loops over partial writes and retries on EINTR; on any other failure it returns false with errno
// still set, which copy_bytes reads straight after. A size of 0 returns true without writing.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Negative, so it cannot collide with an errno value, which is positive; copy_tool turns it into
// "not a regular file".
constexpr int kNotRegular = -1;

// Copies the bytes of `source` into a new `temporary` created with the source's
// permission bits. Returns the errno of the first failure, 0 on success.
int copy_bytes(const fs::path& source, const fs::path& temporary) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  struct stat st {};
  // The type check uses fstat on the descriptor already opened, so the file checked is the one
  // that is read. Zero means a readable regular file.
  int status_error = ::fstat(in, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : kNotRegular);
  if (status_error != 0) {
    ::close(in);
    return status_error;
  }
  // The mask keeps the source's permission bits, including the set-id and sticky bits. O_TRUNC
  // empties a leftover file that happens to have the same name.
  int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    int error = errno;
    ::close(in);
    return error;
  }
  int error = 0;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (got == 0) break;
    if (!write_all(out, buffer, static_cast<std::size_t>(got))) {
      error = errno;
      break;
    }
  }
  // On disk before the rename, so that a crash cannot leave a named but empty copy.
  if (error == 0) {
    while (::fsync(out) != 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
  }
  // A close failure is kept only when nothing failed before, and EINTR from close is not counted
  // as a failure.
  if (::close(out) != 0 && error == 0 && errno != EINTR) error = errno;
  ::close(in);
  return error;
}

// The rename is durable only once the folder's entry is on disk too; a file
// system that cannot sync a folder has nothing more to do.
int sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = 0;
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    // EINVAL from fsync on a folder is taken as success, as the comment above says.
    error = errno == EINVAL ? 0 : errno;
    break;
  }
  ::close(fd);
  return error;
}

// Nanoseconds since the epoch in decimal. copy_tool puts it in the temporary name next to the pid,
// and tool_temp_pid parses it back.
std::string now_nanoseconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

Status copy_tool(const fs::path& source, const fs::path& destination, std::string_view tool) {
  struct stat source_status {};
  // A source that cannot be stat'ed is not treated as current. The copy then goes ahead, and
  // copy_bytes reports the failure to open it.
  if (stat_following(source, source_status) && copy_is_current(source_status, destination)) return {};

  // The temporary is kept in the destination's folder so that the rename stays within one file
  // system and replaces the destination in one step. For pid 4242 the name is
  // ".<tool>.4242-<nanoseconds>.tmp", the form tool_temp_pid recognises.
  fs::path temporary = destination.parent_path() /
                       ("." + std::string(tool) + "." + std::to_string(::getpid()) + "-" + now_nanoseconds() + ".tmp");
  std::string message;
  if (int error = copy_bytes(source, temporary); error != 0) {
    message = "cannot copy " + display(source) + " to " + display(temporary) + ": " +
              (error == kNotRegular ? std::string("not a regular file") : os_error(error));
  } else if (::chmod(temporary.c_str(), 0755) != 0) {
    message = "cannot chmod " + display(temporary) + ": " + os_error(errno);
  } else if (::rename(temporary.c_str(), destination.c_str()) != 0) {
    message = "cannot move " + display(temporary) + " to " + display(destination) + ": " + os_error(errno);
  } else if (int error = sync_folder(destination.parent_path()); error != 0) {
    // The rename has already happened here, so the temporary name no longer exists and nothing is
    // unlinked.
    return fail("cannot move " + display(temporary) + " to " + display(destination) + ": " + os_error(error));
  }
  if (message.empty()) return {};
  ::unlink(temporary.c_str());
  return fail(std::move(message));
}

enum class LinkOutcome { linked, already, left_alone };

// Places link dir/tool -> source unless something that is not ours is there.
Result<LinkOutcome> link_tool(const InstallEnv& install_env, std::string_view tool, const fs::path& source,
                              InstallReport& report) {
  const fs::path link = link_dir(install_env.env) / std::string(tool);
  const std::string left_alone =
      std::string(tool) + ": " + display(link) + " was not created by Drovik, left alone";
  struct stat st {};
  bool make = false;
  // lstat does not follow the link. A missing name means a new link is made. A non-link, an
  // unreadable link, or a link to something outside the app's paths is left alone and noted in
  // skipped.
  if (::lstat(link.c_str(), &st) != 0) {
    make = true;
  } else if (!S_ISLNK(st.st_mode)) {
    report.skipped.push_back(left_alone);
    return LinkOutcome::left_alone;
  } else {
    std::error_code error;
    fs::path target = fs::read_symlink(link, error);
    if (error) {
      report.skipped.push_back(left_alone);
      return LinkOutcome::left_alone;
    }
    // A link that already points at the source, either as the same text or through same_path, is
    // kept and reported as already.
    if (target.native() == source.native() || same_path(target, source)) {
      make = false;
    } else if (is_app_owned_path(target, install_env.env)) {
      make = true;
    } else {
      report.skipped.push_back(left_alone);
      return LinkOutcome::left_alone;
    }
  }
  if (make) {
    ::unlink(link.c_str());
    if (::symlink(source.c_str(), link.c_str()) != 0) {
      return fail("cannot link " + display(link) + ": " + os_error(errno));
    }
    report.files.push_back(display(link));
  }
  // The link is recorded on every run, even when it was already in place. A failure to record is
  // only noted in skipped and does not fail the link.
  if (auto recorded = record_entry(install_env.env.home_dir, kKindLink, link, source); !recorded) {
    report.skipped.push_back("could not record what was written: " + recorded.error());
  }
  return make ? LinkOutcome::linked : LinkOutcome::already;
}

// ".{tool}.{pid}-{nanoseconds}.tmp", the copy's temporary file; gives the pid.
std::optional<pid_t> tool_temp_pid(std::string_view name) {
  for (auto tool : kToolNames) {
    const std::string prefix = "." + std::string(tool) + ".";
    if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
    std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    auto dash = middle.find('-');
    if (dash == std::string_view::npos) continue;
    std::string_view pid = middle.substr(0, dash), nanos = middle.substr(dash + 1);
    auto digits = [](std::string_view text) {
      return !text.empty() && text.size() <= 20 && text.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (!digits(pid) || !digits(nanos) || pid.size() > 9) continue;
    return static_cast<pid_t>(std::stol(std::string(pid)));
  }
  return std::nullopt;
}

// An empty note is replaced by the standard text for the state, so callers pass a note only for
// failures.
void finish(InstallReport& report, ReportState state, std::string note = {}) {
  report.state = state;
  report.note = note.empty() ? note_for(report) : std::move(note);
}

void append(std::vector<fs::path>& to, const std::vector<fs::path>& more) { to.insert(to.end(), more.begin(), more.end()); }

}  // namespace

// Removes copy temporaries whose pid is this process or a process that no longer exists (kill
// gives ESRCH). A live process, or one that kill cannot reach for another reason such as EPERM,
// keeps its file, and a pid of 0 or less is skipped.
std::vector<fs::path> remove_stale_tool_temps(const fs::path& folder) {
  std::vector<fs::path> removed;
  std::error_code error;
  std::vector<fs::path> stale;
  // An error from opening or iterating the folder ends the scan quietly; whatever was found up to
  // then is still handled.
  for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator(); it.increment(error)) {
    auto pid = tool_temp_pid(it->path().filename().native());
    if (!pid) continue;
    // Copies run under the records lock, so this process has none under way; a
    // live other process's file is its own business.
    if (*pid != ::getpid() && (*pid <= 0 || ::kill(*pid, 0) == 0 || errno != ESRCH)) continue;
    stale.push_back(it->path());
  }
  // Sorted so that files are removed and reported in a fixed order. lstat keeps folders out and
  // deletes a symbolic link itself rather than its target.
  std::sort(stale.begin(), stale.end());
  for (const fs::path& path : stale) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::unlink(path.c_str()) == 0) removed.push_back(path);
  }
  return removed;
}

InstallEnv read_install_env() {
  InstallEnv install_env;
  install_env.env = read_env();
  install_env.bundle = bundle_dir();
  install_env.transient = transient_bundle();
  // Without PATH the process_path is left empty, which turns off the already-on-PATH shortcut and
  // the fallback for the login probe.
  if (const char* path = std::getenv("PATH")) install_env.process_path = lossy_utf8(path);
  return install_env;
}

// Walks up from folder until an ancestor exists and returns the missing ones outermost first. With
// only /h present, /h/a/b gives [/h/a, /h/a/b]; a folder that already exists gives an empty list.
// The caller records these as created.
Result<std::vector<fs::path>> create_tracked_folder(const fs::path& folder) {
  std::vector<fs::path> missing;
  fs::path current = folder;
  for (;;) {
    struct stat st {};
    if (stat_following(current, st)) break;
    missing.push_back(current);
    fs::path parent = current.parent_path();
    if (parent.empty() || parent == current) break;
    current = parent;
  }
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return fail("cannot create " + display(folder) + ": " + os_error(error));
  return std::vector<fs::path>(missing.rbegin(), missing.rend());
}

Result<fs::path> copy_step(const InstallEnv& install_env, std::vector<fs::path>& created,
                           std::vector<std::string>& skipped) {
  if (!install_env.bundle) return fail("cannot locate the bundled binaries");
  const fs::path copy_dir = tools_copy_dir(install_env.env);
  auto made = create_tracked_folder(copy_dir);
  if (!made) return fail(made.error());
  append(created, *made);
  // The copy folder is recorded even when it existed already. A recording failure is only noted in
  // skipped.
  if (auto recorded = record_entry(install_env.env.home_dir, kKindCopy, copy_dir); !recorded) {
    skipped.push_back("could not record what was written: " + recorded.error());
  }
  // What a copy killed halfway left behind.
  (void)remove_stale_tool_temps(copy_dir);
  for (auto tool : kToolNames) {
    std::string name(tool);
    // The first tool that fails to copy stops the step. Folders made before that are already in
    // created, so the caller can still record them.
    if (auto copied = copy_tool(*install_env.bundle / name, copy_dir / name, tool); !copied) return fail(copied.error());
  }
  return copy_dir;
}

// A boolean autoLinkCli setting decides on its own. Otherwise linking happens only when one of the
// four agent commands exists in one of the listed folders.
bool should_link(const fs::path& home_dir) {
  bool agent_found = false;
  const fs::path folders[] = {home_dir / ".local/bin", home_dir / ".claude/local", home_dir / ".codex/bin",
                              home_dir / ".cargo/bin",  "/opt/homebrew/bin",         "/usr/local/bin",
                              home_dir / ".npm-global/bin", home_dir / ".volta/bin", home_dir / ".bun/bin"};
  for (const fs::path& folder : folders) {
    for (const char* command : {"claude", "codex", "cursor-agent", "nimbra"}) {
      struct stat st {};
      if (stat_following(folder / command, st)) {
        agent_found = true;
        break;
      }
    }
    if (agent_found) break;
  }
  Json settings = load_desktop_settings(home_dir);
  if (auto it = settings.find("autoLinkCli"); it != settings.end() && it->is_boolean()) return it->get<bool>();
  return agent_found;
}

std::string note_for(const InstallReport& report) {
  switch (report.state) {
    case ReportState::pending: return "Checking whether the CLIs are on PATH…";
    case ReportState::linked:
      if (report.profile) return "Linked into " + report.dir + "; added to " + *report.profile + " for new terminals.";
      if (report.path_not_updated) {
        return "Linked into " + report.dir + ", but PATH was not updated: " + *report.path_not_updated + ".";
      }
      return "Linked into " + report.dir + ", already on PATH.";
    case ReportState::already: return "drovik and lumbo are on PATH from " + report.dir + ".";
    case ReportState::skipped: return "Existing binaries were left alone; see skipped for details.";
    case ReportState::opted_out: return "Automatic linking is turned off; use \"Link into PATH\" to link manually.";
    // A failed report keeps the note finish was given.
    case ReportState::failed: return report.note;
  }
  return report.note;
}

void record_created_into(const InstallEnv& install_env, const std::vector<fs::path>& created, InstallReport& report) {
  // A failure to record is added to skipped and does not change the install's state.
  if (auto recorded = record_created(install_env.env.home_dir, created); !recorded) {
    report.skipped.push_back("could not record what was created: " + recorded.error());
  }
}

InstallReport install_procedure(const InstallEnv& install_env) {
  const Env& env = install_env.env;
  const fs::path links = link_dir(env);
  InstallReport report;
  report.dir = display(links);
  std::vector<fs::path> created;

  if (!install_env.bundle) {
    finish(report, ReportState::failed, "cannot locate the bundled binaries");
    return report;
  }
  // Each shipped tool must be a regular file, following links, before anything is copied.
  for (auto tool : kToolNames) {
    fs::path shipped = *install_env.bundle / std::string(tool);
    if (!is_regular_following(shipped)) {
      finish(report, ReportState::failed, "bundled " + std::string(tool) + " is missing at " + display(shipped));
      return report;
    }
  }

  auto copy_dir = copy_step(install_env, created, report.skipped);
  if (!copy_dir) {
    record_created_into(install_env, created, report);
    finish(report, ReportState::failed, copy_dir.error());
    return report;
  }

  // A transient bundle never counts as being on PATH. Otherwise, a bundle folder on the process
  // PATH ends the install as already, with dir pointing at the bundle and no links made.
  if (!install_env.transient && install_env.process_path &&
      path_has_dir(*install_env.process_path, *install_env.bundle)) {
    record_created_into(install_env, created, report);
    report.dir = display(*install_env.bundle);
    finish(report, ReportState::already);
    return report;
  }

  std::optional<std::string> login_path = login_path_probe(env);
  // If the login shell probe fails, the process's own PATH is used instead. With neither, no tool
  // is found, so every tool is linked.
  if (!login_path) login_path = install_env.process_path;

  // When linking is turned off the copies have still been made and their folders recorded.
  if (!should_link(env.home_dir)) {
    record_created_into(install_env, created, report);
    finish(report, ReportState::opted_out);
    return report;
  }

  std::vector<std::string_view> to_link;
  for (auto tool : kToolNames) {
    auto found = login_path ? find_on_path(tool, *login_path) : std::nullopt;
    if (found) {
      std::error_code error;
      // Resolving the found path means a link in the link folder that points into the copy folder
      // is seen as the app's own. If resolving fails, the path is used as found.
      fs::path canonical = fs::canonical(fs::path(*found), error);
      if (error) canonical = fs::path(*found);
      // A tool found somewhere that is neither the link folder nor one of the app's paths is left
      // to win on PATH and is not linked.
      if (!path_within(canonical, links) && !is_app_owned_path(canonical, env)) {
        report.skipped.push_back(std::string(tool) + " already on PATH at " + *found + "; left in place");
        continue;
      }
    }
    to_link.push_back(tool);
  }

  bool any_linked = false;
  if (!to_link.empty()) {
    auto made = create_tracked_folder(links);
    if (!made) {
      record_created_into(install_env, created, report);
      finish(report, ReportState::failed, made.error());
      return report;
    }
    append(created, *made);
    for (auto tool : to_link) {
      auto outcome = link_tool(install_env, tool, *copy_dir / std::string(tool), report);
      if (!outcome) {
        record_created_into(install_env, created, report);
        finish(report, ReportState::failed, outcome.error());
        return report;
      }
      // already counts as linked too, so the profile step still runs when every link was already
      // in place.
      if (*outcome != LinkOutcome::left_alone) any_linked = true;
    }
  }

  if (any_linked) {
    ProfileStepHooks hooks{
        .record_journal = [&](std::string_view kind, const fs::path& file) { return record_entry(env.home_dir, kind, file); },
        .create_folder = [](const fs::path& folder, std::vector<fs::path>& into) -> Status {
          auto made = create_tracked_folder(folder);
          if (!made) return fail(made.error());
          append(into, *made);
          return {};
        },
    };
    // A profile failure does not fail the install: it goes into skipped and into path_not_updated,
    // and note_for shows it.
    auto profile = profile_step(env, links, login_path, created, hooks);
    if (profile) {
      report.path_updated = true;
      report.profile = *profile;
    } else {
      report.skipped.push_back(profile.error());
      report.path_not_updated = profile.error();
    }
  }

  record_created_into(install_env, created, report);

  // Nothing written and nothing skipped means already. Otherwise the state is linked when a link
  // was placed or kept, and skipped when every tool was left alone.
  if (report.files.empty() && report.skipped.empty()) {
    finish(report, ReportState::already);
  } else {
    finish(report, any_linked || !report.files.empty() ? ReportState::linked : ReportState::skipped);
  }
  return report;
}

OrderedJson install_reply(const InstallReport& report) {
  OrderedJson out = OrderedJson::object();
  out["state"] = to_string(report.state);
  out["dir"] = report.dir;
  out["files"] = report.files;
  out["skipped"] = report.skipped;
  // on_path is true for already, or when the profile step succeeded.
  out["on_path"] = report.state == ReportState::already || report.path_updated;
  out["note"] = report.note;
  out["profile"] = report.profile ? OrderedJson(*report.profile) : OrderedJson(nullptr);
  return out;
}

Result<OrderedJson> install_cli(const InstallEnv& install_env, CliInstallState& install_state) {
  // The lock covers both the settings write and the whole procedure, and it is released before the
  // reply is built.
  auto lock = lock_records();
  Json settings = load_desktop_settings(install_env.env.home_dir);
  // Already on: saving the same object again would only rewrite the file.
  if (settings.value("autoLinkCli", Json()) != Json(true)) {
    settings["autoLinkCli"] = true;
    if (auto saved = save_desktop_settings(install_env.env.home_dir, settings); !saved) return fail(saved.error());
  }
  InstallReport report = install_procedure(install_env);
  // The state is stored before any failure is returned, so a failed report is kept as well.
  install_state.set(report);
  lock.unlock();
  if (report.state == ReportState::failed) return fail(report.note);
  return install_reply(report);
}

}  // namespace drovik
