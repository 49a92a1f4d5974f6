#include "cli_install/path_test.h"

#include <vector>

namespace drovik {
namespace {

// The path's pieces between separators; empty pieces (doubled or trailing
// separators) do not count, but whether it starts at the root does.
struct Components {
  bool absolute = false;
  std::vector<std::string_view> pieces;
  bool operator==(const Components&) const = default;
};

Components components(std::string_view text) {
  Components out;
  out.absolute = text.starts_with('/');
  while (!text.empty()) {
    auto slash = text.find('/');
    std::string_view piece = text.substr(0, slash);
    if (!piece.empty()) out.pieces.push_back(piece);
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

bool path_has_dir(std::string_view path_text, const std::filesystem::path& dir) {
  const std::string& wanted = dir.native();
  const Components wanted_components = components(wanted);
  for (;;) {
    auto colon = path_text.find(':');
    std::string_view entry = path_text.substr(0, colon);
    // An empty entry means the current folder to a shell; it never names `dir`.
    if (!entry.empty() && (entry == wanted || components(entry) == wanted_components)) return true;
    if (colon == std::string_view::npos) return false;
    path_text.remove_prefix(colon + 1);
  }
}

}  // namespace drovik
