#pragma once
// The diagnostics report support asks for: versions, the session, sign-in and
// enrollments, the collector, linking and updates, and the end of the collector
// log, as one redacted UTF-8 text of at most 256 KiB.
//
// What only the window shell or the update facility know arrives as
// `AppFacts`; `read_machine_facts` reads the rest. Every text from outside (files,
// the collector's answer, the log, error texts) passes the redactor.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "records/enrollments.h"
#include "records/env.h"
#include "records/json.h"
#include "records/result.h"
#include "records/signin_config.h"

namespace drovik {

inline constexpr std::size_t kDiagnosticsMaxBytes = 256 * 1024;
inline constexpr std::uint64_t kDiagnosticsLogLines = 200;
// One log line or value longer than this is cut (after redaction).
inline constexpr std::size_t kDiagnosticsLineCap = 1024;

struct DisplayFacts {
  std::string gtk_version;
  std::string webkit_version;
  std::optional<bool> tray_host;  // none: the session bus could not be asked
};

struct AppFacts {
  std::string install_kind;  // "deb", "AppImage" or "none"
  std::optional<std::string> bundle_dir;
  DisplayFacts display;
  OrderedJson linking_report;  // the install report as desktop_state shows it
  std::string update_policy;   // in words
  std::optional<std::string> last_update_check;
};

struct MachineFacts {
  std::string home;
  std::optional<std::string> os_release;  // the file's text
  std::string kernel;
  std::optional<std::string> session_type;
  std::optional<std::string> current_desktop;
  std::optional<std::string> renderer_variable;  // WEBKIT_DISABLE_DMABUF_RENDERER
  SignInConfig signin;
  std::vector<HostRecord> enrollments;
  Json collector;  // the status answer of the current enrollment's collector, or null
  Result<std::string> log_tail = std::string();
};

// Reads the machine: /etc/os-release (`os_release_path`), uname, the session
// variables, config.json, the enrollments, one collector probe and the log tail.
MachineFacts read_machine_facts(const Env& env, const fs::path& os_release_path = "/etc/os-release");

std::string diagnostics_report(const AppFacts& app, const MachineFacts& machine);

// Writes `report` to a new file data dir/drovik/diagnostics-<UTC time>.txt,
// mode 0600, never over an existing file; answers its path.
Result<fs::path> save_diagnostics(const Env& env, std::string_view report, std::chrono::system_clock::time_point now);

// PRETTY_NAME of an os-release text, unquoted; none when absent.
std::optional<std::string> pretty_name(std::string_view os_release);

// The outcome of the last update check, kept for the report.
class LastUpdateCheck {
 public:
  void record(std::string outcome) {
    std::lock_guard lock(mutex_);
    outcome_ = std::move(outcome);
  }
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return outcome_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> outcome_;
};

}  // namespace drovik
