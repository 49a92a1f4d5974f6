/*
 * Checks what the page asks the opener for: addresses by their scheme and shape, and paths by
 * whether they stay under home/.config/drovik, both lexically and after links are resolved. Each
 * check builds its own refusal message, naming the input, so the caller can pass it on as it is.
 */
#include "app/opener_scope.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "records/text.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// Whether `inner` equals `outer` or lies below it, by whole path components.
bool inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // the trailing separator of a folder
    // If inner runs out of components first, it is shorter than outer and so lies above it, not
    // inside it.
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

bool escapes_upwards(const fs::path& normal) {
  return std::any_of(normal.begin(), normal.end(), [](const fs::path& part) { return part == ".."; });
}

}  // namespace

Status check_open_url(std::string_view address) {
  auto refused = [&] {
    return fail("refused to open " + lossy_utf8(address) +
                ": only web, mail (mailto:) and telephone (tel:) addresses can be opened");
  };
  auto colon = address.find(':');
  // A control character anywhere refuses the address, even a newline after a valid scheme.
  if (colon == std::string_view::npos || has_control_character(address)) return refused();
  std::string scheme = lower_ascii(address.substr(0, colon));
  std::string_view rest = address.substr(colon + 1);
  if (scheme == "http" || scheme == "https") {
    // A web address needs a host: "https:foo" or "https:///x" open nothing useful.
    if (!rest.starts_with("//") || rest.size() < 3 || rest[2] == '/') return refused();
    return {};
  }
  if (scheme == "mailto" || scheme == "tel") {
    if (rest.empty()) return refused();
    return {};
  }
  return refused();
}

Result<fs::path> check_open_path(const fs::path& requested, const fs::path& home_dir) {
  const fs::path root = (home_dir / ".config" / "drovik").lexically_normal();
  auto refused = [&] {
    return fail("refused to open " + display(requested) + ": only files in " + display(root) +
                " can be opened");
  };
  if (requested.empty() || !requested.is_absolute()) return refused();
  fs::path normal = requested.lexically_normal();
  if (escapes_upwards(normal) || !inside(normal, root)) return refused();

  std::error_code error;
  // A path under the root that does not exist yet is returned in its normal form, with nothing
  // resolved.
  if (!fs::exists(normal, error)) return normal;
  // The folder itself may be a link (a synced dotfiles tree), so both sides are
  // compared after resolving.
  fs::path resolved = fs::canonical(normal, error);
  if (error) return fail("cannot open " + display(requested) + ": " + os_error(error));
  fs::path resolved_root = fs::canonical(root, error);
  // Resolving the root too keeps a linked config folder working, because both sides then name the
  // same real tree.
  if (error || !inside(resolved, resolved_root)) return refused();
  return resolved;
}

Status check_reveal_path(const fs::path& requested) {
  // Only the form of the path is checked here; it need not exist.
  if (requested.empty() || !requested.is_absolute()) {
    return fail("cannot reveal " + display(requested) + ": not an absolute path");
  }
  return {};
}

}  // namespace drovik
