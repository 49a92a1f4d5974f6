/*
 * Writes the tray picture into the first of the given folders that can be created and written to,
 * and returns that folder or the last failure met.
 */
#include "app/tray_icon.h"

#include <system_error>

#include "records/atomic_write.h"
#include "records/text.h"

namespace drovik {

Result<std::filesystem::path> write_tray_icon(std::string_view png, std::span<const std::filesystem::path> folders,
                                              std::string_view file_name) {
  namespace fs = std::filesystem;
  // This message is returned only when `folders` is empty.
  std::string failure = "no folder for the tray icon";
  for (const fs::path& folder : folders) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
      failure = "cannot create " + display(folder) + ": " + error.message();
      continue;
    }
    // Narrows the folder to owner-only (0700); the write goes ahead whether or not this succeeds.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, error);
    // Written whole and renamed into place, so a second instance never shows half a file.
    if (auto written = atomic_replace(folder / file_name, png); !written) {
      // Each failure replaces the one before, so only the last folder's reason is returned.
      failure = written.error();
      continue;
    }
    return folder;
  }
  return fail(failure);
}

}  // namespace drovik
