#include "records/atomic_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "records/text.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxLinkHops = 16;

// Follows a chain of symbolic links so that a file kept elsewhere (a dotfiles
// repository, say) is replaced in place and the link itself survives. Stops at
// the first path that cannot be examined or link that cannot be read.
fs::path resolve_links(fs::path path) {
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    std::error_code error;
    auto status = fs::symlink_status(path, error);
    if (error || !fs::is_symlink(status)) break;
    fs::path target = fs::read_symlink(path, error);
    if (error) break;
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return path;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

bool sync_file(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// The rename is only durable once the folder's entry is on disk too.
int sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = sync_file(fd) ? 0 : errno;
  ::close(fd);
  // Some file systems cannot sync a folder at all; there is nothing more to do.
  return error == EINVAL ? 0 : error;
}

// A process killed between creating its temporary file and the rename leaves
// ".{name}.drovik-{pid}.tmp" behind; remove those of processes that are gone.
// A live process's file is its own business.
void remove_stale_temps(const fs::path& folder, std::string_view name) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  const std::string prefix = "." + std::string(name) + ".drovik-";
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view entry_name = entry->d_name;
    if (!entry_name.starts_with(prefix) || !entry_name.ends_with(".tmp")) continue;
    std::string_view digits = entry_name.substr(prefix.size(), entry_name.size() - prefix.size() - 4);
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      continue;
    }
    pid_t pid = static_cast<pid_t>(std::stol(std::string(digits)));
    if (pid == ::getpid() || pid <= 0) continue;
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    ::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

// The new file keeps the old one's owner and group: a root process rewriting a
// user's profile must not hand it to root. Best effort: an ordinary user cannot
// give a file away, and a file of another user that reaches this point (a
// desktop.json left by a run under sudo, say) is better owned by the user now.
void keep_owner(int fd, const struct stat& target) {
  struct stat mine {};
  if (::fstat(fd, &mine) != 0 || (mine.st_uid == target.st_uid && mine.st_gid == target.st_gid)) return;
  if (::fchown(fd, target.st_uid, target.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), target.st_gid);
}

// Steps that touch the temporary file; returns errno of the first failure, 0 on success.
int write_temp_and_rename(const fs::path& temp, const fs::path& target, std::string_view bytes) {
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  struct stat target_status {};
  const bool target_exists = ::stat(target.c_str(), &target_status) == 0;
  if (target_exists) keep_owner(fd, target_status);
  if (!write_all(fd, bytes) || !sync_file(fd)) {
    int error = errno;
    ::close(fd);
    return error;
  }
  if (::close(fd) != 0 && errno != EINTR) return errno;
  if (target_exists) {
    if (::chmod(temp.c_str(), target_status.st_mode & 07777) != 0) return errno;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) return errno;
  return 0;
}

}  // namespace

Status atomic_replace(const fs::path& path, std::string_view bytes) {
  fs::path target = resolve_links(path);
  fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");

  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return fail("cannot create " + display(folder) + ": " + os_error(error));

  std::string name = target.has_filename() ? display(target.filename()) : std::string("file");
  fs::path temp = folder / ("." + name + ".drovik-" + std::to_string(::getpid()) + ".tmp");
  remove_stale_temps(folder, name);

  if (int failure = write_temp_and_rename(temp, target, bytes); failure != 0) {
    ::unlink(temp.c_str());
    return fail("cannot write " + display(target) + ": " + os_error(failure));
  }
  if (int failure = sync_folder(folder); failure != 0) {
    return fail("cannot write " + display(target) + ": " + os_error(failure));
  }
  return {};
}

}  // namespace drovik
