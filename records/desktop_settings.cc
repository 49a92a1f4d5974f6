#include "records/desktop_settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "records/atomic_write.h"
#include "records/text.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_whole_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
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
  }
  ::close(fd);
  return text;
}

fs::path config_dir_of(const fs::path& home_dir) { return home_dir / ".config" / "drovik"; }

}  // namespace

fs::path desktop_settings_path(const fs::path& home_dir) { return config_dir_of(home_dir) / "desktop.json"; }

Json load_desktop_settings(const fs::path& home_dir) {
  auto text = read_whole_file(desktop_settings_path(home_dir));
  if (!text || !is_utf8(*text)) return Json::object();
  Json value = Json::parse(*text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return Json::object();
  return value;
}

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

  return atomic_replace(desktop_settings_path(home_dir), desktop_settings_text(copy));
}

}  // namespace drovik
