#include "records/desktop_settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <system_error>

#include "records/atomic_write.h"
#include "records/text.h"
#include "records/text_file.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;

// The file's bytes, UTF-8 or not; none when it is missing, unreadable, not a
// regular file (a FIFO or a device must not hold the reader up) or past the cap.
std::optional<std::string> read_whole_file(const fs::path& path) {
  auto opened = open_regular_file(path);
  if (!opened || *opened < 0) return std::nullopt;
  const int fd = *opened;
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > kMaxTextFileBytes) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return text;
}

fs::path config_dir_of(const fs::path& home_dir) { return home_dir / ".config" / "drovik"; }

// The settings object held by the file's text, or none when it holds none.
std::optional<Json> settings_from_text(std::string_view text) {
  if (!is_utf8(text)) return std::nullopt;
  Json value = parse_json_or_discarded(text);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

Status write_new_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail("cannot write " + display(path) + ": " + os_error(errno));
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return fail("cannot write " + display(path) + ": " + os_error(error));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int error = errno;
    ::unlink(path.c_str());
    return fail("cannot write " + display(path) + ": " + os_error(error));
  }
  return {};
}

// A file that exists but holds no settings object loads as empty, so the save
// would replace it and with it the journal, the only record of what the installer
// must undo. Its bytes are kept beside it first; the save does not go ahead
// without that copy.
Status keep_unusable_settings(const fs::path& file) {
  auto text = read_whole_file(file);
  if (!text || text->empty() || settings_from_text(*text)) return {};
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  fs::path kept = file;
  kept += ".broken-" + std::to_string(nanos);
  if (auto written = write_new_file(kept, *text, 0600); !written) return written;
  std::fprintf(stderr, "drovik: %s could not be read as settings; its bytes are kept in %s\n",
               display(file).c_str(), display(kept).c_str());
  return {};
}

}  // namespace

fs::path desktop_settings_path(const fs::path& home_dir) { return config_dir_of(home_dir) / "desktop.json"; }

Json load_desktop_settings(const fs::path& home_dir) {
  auto text = read_whole_file(desktop_settings_path(home_dir));
  if (!text) return Json::object();
  return settings_from_text(*text).value_or(Json::object());
}

Json desktop_settings_from_text(std::string_view text) { return settings_from_text(text).value_or(Json::object()); }

std::string desktop_settings_text(const Json& settings) {
  // Strings that came in as invalid UTF-8 (from a caller, never from a loaded
  // file) are written with replacement characters rather than failing the save.
  return settings.dump(2, ' ', false, Json::error_handler_t::replace);
}

Status save_desktop_settings(const fs::path& home_dir, const Json& settings) {
  Json copy = settings.is_object() ? settings : Json::object();

  // Recorded so that removing local data can also remove a ~/.config that only
  // exists because of us.
  std::error_code error;
  auto root_status = fs::status(home_dir / ".config", error);
  if (root_status.type() == fs::file_type::not_found) copy["configDirCreated"] = true;

  fs::path dir = config_dir_of(home_dir);
  error.clear();
  fs::create_directories(dir, error);
  if (error) return fail("cannot create " + display(dir) + ": " + os_error(error));

  if (auto kept = keep_unusable_settings(desktop_settings_path(home_dir)); !kept) return kept;
  return atomic_replace(desktop_settings_path(home_dir), desktop_settings_text(copy));
}

}  // namespace drovik
