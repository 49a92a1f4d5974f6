#pragma once
// A throwaway HOME for one test: the variables the app reads are cleared or
// pointed into it, and everything is restored and removed afterwards.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace drovik::testing {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Sets or clears an environment variable for the test's duration.
  void set_env(const std::string& name, const std::optional<std::string>& value);
  // Writes a file (creating folders) and returns its path.
  std::filesystem::path write(const std::filesystem::path& relative, const std::string& content);

 private:
  std::filesystem::path path_;
  std::map<std::string, std::optional<std::string>> saved_;
};

std::string read_file(const std::filesystem::path& path);

}  // namespace drovik::testing
