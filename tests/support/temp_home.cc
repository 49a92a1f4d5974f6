/*
 * Gives each test a fresh folder as HOME. set_env saves a variable's first value before changing
 * it, so the destructor can restore exactly what the process had, then make the folder tree
 * writable and remove it. write creates files inside the folder and read_file reads any file
 * whole.
 */
#include "tests/support/temp_home.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace drovik::testing {

TempHome::TempHome() {
  std::string templ = (std::filesystem::temp_directory_path() / "drovik-home-XXXXXX").string();
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
  set_env("HOME", path_.string());
  // Cleared so values from the surrounding environment cannot reach the test.
  for (const char* name : {"XDG_DATA_HOME", "LUMBO_HOME", "DROVIK_API_URL", "APPIMAGE"}) set_env(name, std::nullopt);
}

TempHome::~TempHome() {
  for (const auto& [name, value] : saved_) {
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }
  std::error_code error;
  // Make read-only folders removable again before deleting.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, error);
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, error);
  std::filesystem::remove_all(path_, error);
}

void TempHome::set_env(const std::string& name, const std::optional<std::string>& value) {
  // Only the first change to a name saves the old value; later changes keep that original, so one
  // restore undoes them all.
  if (!saved_.contains(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) setenv(name.c_str(), value->c_str(), 1);
  else unsetenv(name.c_str());
}

std::filesystem::path TempHome::write(const std::filesystem::path& relative, const std::string& content) {
  // An absolute path is used as given, even outside the home.
  auto full = relative.is_absolute() ? relative : path_ / relative;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream(full, std::ios::binary) << content;
  return full;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace drovik::testing
