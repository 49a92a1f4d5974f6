#pragma once
// The installer's last report, shared between the launch task, the install
// commands and the machine state.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "records/env.h"
#include "records/json.h"

namespace drovik {

enum class ReportState { pending, linked, already, skipped, opted_out, failed };
std::string_view to_string(ReportState state);

struct ReapplyRecord {
  std::vector<std::string> from;
  std::string detail;
  bool failed = false;
};

struct InstallReport {
  ReportState state = ReportState::pending;
  std::string dir;
  std::vector<std::string> files;
  std::vector<std::string> skipped;
  std::optional<std::string> profile;
  bool path_updated = false;
  // Why the profile step could not make the link dir reach new terminals.
  std::optional<std::string> path_not_updated;
  std::string note;
  std::optional<ReapplyRecord> reapply;
  // For a report that did not link: whether the user chose that (the stored
  // "autoLinkCli"), as against no agent having been found. Unset otherwise.
  std::optional<bool> chosen;
};

// The start-up value: state "pending" about the link dir.
InstallReport pending_report(const Env& env);
// Keys in the fixed order state, dir, files, skipped, profile, path_updated, note[, reapply][, chosen].
OrderedJson to_json(const InstallReport& report);

class CliInstallState {
 public:
  explicit CliInstallState(InstallReport initial) : report_(std::move(initial)) {}
  InstallReport get() const {
    std::lock_guard lock(mutex_);
    return report_;
  }
  void set(InstallReport report) {
    std::lock_guard lock(mutex_);
    report_ = std::move(report);
  }

 private:
  mutable std::mutex mutex_;
  InstallReport report_;
};

}  // namespace drovik
