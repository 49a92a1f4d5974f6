/*
 * Matches entry names against the product's fixed name lists and against the generated name shapes
 * its writers leave behind. Each shape is a known prefix, and sometimes a suffix, around a run of
 * allowed characters.
 */
#include "records/product_files.h"

#include <algorithm>
#include <string>

namespace drovik {
namespace {

bool all_of(std::string_view text, std::string_view allowed) {
  // An empty run never matches, so "config.json.tmp-" with nothing after it is not the product's.
  return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}

constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kHex = "0123456789abcdef";

bool listed(std::string_view name, const auto& names) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// "{file}.tmp-{hex}": the stand-in tools' atomic writer.
bool tool_temp_of(std::string_view name, std::string_view file) {
  std::string prefix = std::string(file) + ".tmp-";
  // Only lowercase hex counts: "lumbod.pid.tmp-3fa9" matches, "lumbod.pid.tmp-3FA9" does not.
  return name.starts_with(prefix) && all_of(name.substr(prefix.size()), kHex);
}

// ".{file}.drovik-{pid}.tmp": the app's atomic replace.
bool replace_temp_of(std::string_view name, std::string_view file) {
  std::string prefix = "." + std::string(file) + ".drovik-";
  if (!name.starts_with(prefix) || !name.ends_with(".tmp")) return false;
  // Example: ".desktop.json.drovik-4021.tmp" leaves "4021" and matches, while
  // ".desktop.json.drovik-.tmp" leaves an empty run and does not.
  return all_of(name.substr(prefix.size(), name.size() - prefix.size() - 4), kDigits);
}

}  // namespace

bool is_collector_entry(std::string_view name) {
  return listed(name, kCollectorEntries) || tool_temp_of(name, "lumbod.pid");
}

bool is_config_dir_entry(std::string_view name) {
  if (listed(name, kConfigDirEntries)) return true;
  for (std::string_view file : {"config.json", "desktop.json"}) {
    if (tool_temp_of(name, file) || replace_temp_of(name, file)) return true;
  }
  constexpr std::string_view kBroken = "desktop.json.broken-";
  return name.starts_with(kBroken) && all_of(name.substr(kBroken.size()), kDigits);
}

bool is_diagnostics_report(std::string_view name) {
  if (!name.starts_with(kDiagnosticsPrefix) || !name.ends_with(".txt")) return false;
  std::string_view stamp = name.substr(kDiagnosticsPrefix.size(), name.size() - kDiagnosticsPrefix.size() - 4);
  // Example: "diagnostics-123-2.txt" gives the stamp "123-2" and matches.
  return !stamp.empty() && all_of(stamp, "0123456789-");
}

}  // namespace drovik
