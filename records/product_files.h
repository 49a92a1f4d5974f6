#pragma once
// The one list of what the product keeps, by name, in its two folders: the
// config dir and the Lumbo home. Removal deletes these names and nothing else
// there; whatever else a folder holds belongs to someone else.
#include <string_view>

namespace drovik {

// What the collector and its tools write in the Lumbo home: the enrollment
// folders, the collector's log and its pid file.
inline constexpr std::string_view kCollectorEntries[] = {"agents", "lumbod.log", "lumbod.pid"};

// What the app and the drovik tool write in the config dir: the sign-in
// configuration, the desktop settings and the default Lumbo home.
inline constexpr std::string_view kConfigDirEntries[] = {"config.json", "desktop.json", "lumbo"};

// Whether an entry of the Lumbo home is the collector's: a name of the list, or
// the temporary file a writer of the pid file leaves when it is killed.
bool is_collector_entry(std::string_view name);

// Whether an entry of the config dir is the product's: a name of the list, a
// temporary file of the atomic replace or of the drovik tool's writer, or the
// kept bytes of a desktop.json that could not be read.
bool is_config_dir_entry(std::string_view name);

// Diagnostics reports the user saved: `diagnostics-<stamp>[-n].txt` in
// `<data dir>/drovik`. They describe this machine, so removal takes them too.
inline constexpr std::string_view kDiagnosticsPrefix = "diagnostics-";
bool is_diagnostics_report(std::string_view name);

}  // namespace drovik
