/*
 * Turns a report's state into its stored text, builds the start-up report, and writes a report as
 * ordered JSON for the install commands and the machine state.
 */
#include "cli_install/install_state.h"

#include "records/text.h"

namespace drovik {

std::string_view to_string(ReportState state) {
  switch (state) {
    case ReportState::pending: return "pending";
    case ReportState::linked: return "linked";
    case ReportState::already: return "already";
    case ReportState::skipped: return "skipped";
    case ReportState::opted_out: return "opted_out";
    case ReportState::failed: return "failed";
  }
  // Reached only for a value outside the listed enumerators, which then reads as "pending".
  return "pending";
}

InstallReport pending_report(const Env& env) {
  InstallReport report;
  report.state = ReportState::pending;
  report.dir = display(link_dir(env));
  report.note = "Checking whether the CLIs are on PATH…";
  return report;
}

OrderedJson to_json(const InstallReport& report) {
  OrderedJson out = OrderedJson::object();
  out["state"] = to_string(report.state);
  out["dir"] = report.dir;
  out["files"] = report.files;
  out["skipped"] = report.skipped;
  // An absent profile is written as null rather than left out, so the "profile" key is present in
  // every reply.
  out["profile"] = report.profile ? OrderedJson(*report.profile) : OrderedJson(nullptr);
  out["path_updated"] = report.path_updated;
  out["note"] = report.note;
  if (report.reapply) {
    OrderedJson reapply = OrderedJson::object();
    // The reapply record has only a failed flag, so any record that did not fail reads as "moved".
    reapply["state"] = report.reapply->failed ? "failed" : "moved";
    reapply["from"] = report.reapply->from;
    reapply["detail"] = report.reapply->detail;
    out["reapply"] = std::move(reapply);
  }
  // Left out when unset, so only reports that did not link carry "chosen".
  if (report.chosen) out["chosen"] = *report.chosen;
  return out;
}

}  // namespace drovik
