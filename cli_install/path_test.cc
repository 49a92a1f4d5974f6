#include "cli_install/path_test.h"

#include <string>

#include "cli_install/path_compare.h"
#include "records/text.h"

namespace drovik {

bool path_has_dir(std::string_view path_text, const std::filesystem::path& dir) {
  const std::string dir_text = dir.string();
  std::size_t start = 0;
  while (start <= path_text.size()) {
    auto colon = path_text.find(':', start);
    if (colon == std::string_view::npos) colon = path_text.size();
    std::string_view entry = path_text.substr(start, colon - start);
    if (entry == dir_text || (!entry.empty() && same_path(std::filesystem::path(std::string(entry)), dir))) return true;
    start = colon + 1;
  }
  return false;
}

}  // namespace drovik
