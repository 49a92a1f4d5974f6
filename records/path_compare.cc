#include "records/path_compare.h"

#include <algorithm>
#include <vector>

namespace drovik {
namespace {

namespace fs = std::filesystem;

// Separators collapse and a trailing separator or an interior "." does not count;
// ".." is kept, since links make it mean something other than a step back.
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> out;
  for (const fs::path& piece : path) {
    if (piece.empty()) continue;
    if (piece == "." && !out.empty()) continue;
    out.push_back(piece);
  }
  return out;
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

bool path_within(const fs::path& inner, const fs::path& outer) {
  auto in = components(inner);
  auto out = components(outer);
  return in.size() >= out.size() && std::equal(out.begin(), out.end(), in.begin());
}

}  // namespace drovik
