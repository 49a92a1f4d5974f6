#pragma once
// The process-wide lock that serialises every change to the local records
// (desktop.json, the tool links, the shell profiles). Held across a whole
// install, uninstall, removal, setting change or launch task.
#include <mutex>

namespace drovik {

// Blocks until the records lock is free and returns it held.
[[nodiscard]] std::unique_lock<std::mutex> lock_records();

}  // namespace drovik
