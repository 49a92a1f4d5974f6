#pragma once
// After an upgrade: move the hooks and the collector of live enrollments that
// still run an older copy of the tools to this version's copy, by running
// `drovik agent enroll` from that copy.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/env.h"

namespace drovik {

struct ReapplyOutcome {
  std::vector<std::string> from;  // the hook commands that named an older copy
  std::string detail;             // the tool's last lines, or why the move failed
  bool failed = false;
};

// The hook commands that need moving, in enrollment order.
std::vector<std::string> hooks_to_move(const Env& env, std::string_view version);

// The last six non-blank lines of standard output followed by standard error.
std::string output_tail(std::string_view stdout_bytes, std::string_view stderr_bytes);

// Nothing when no live enrollment needs moving.
std::optional<ReapplyOutcome> reapply_after_upgrade(const Env& env, std::chrono::seconds limit = std::chrono::seconds(600));

}  // namespace drovik
