#include "records/desktop_settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "records/atomic_write.h"
#include "records/text.h"
#include "records/text_file.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;

fs::path config_dir_of(const fs::path& home_dir) { return home_dir / ".config" / "drovik"; }

}  // namespace

fs::path desktop_settings_path(const fs::path& home_dir) { return config_dir_of(home_dir) / "desktop.json"; }

Json load_desktop_settings(const fs::path& home_dir) {
  // A missing, special, oversized or non-UTF-8 file reads as no settings.
  auto text = read_text_file(desktop_settings_path(home_dir));
  if (!text || !*text) return Json::object();
  return desktop_settings_from_text(**text);
}

Json desktop_settings_from_text(std::string_view text) {
  Json value = parse_json_or_discarded(text);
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
