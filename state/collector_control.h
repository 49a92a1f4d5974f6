#pragma once
// Restarting the collector's systemd user unit and reading the end of its log.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/env.h"
#include "records/result.h"
#include "platform/bounded_runner.h"

namespace drovik {

inline constexpr std::string_view kCollectorUnit = "lumbod.service";
inline constexpr std::chrono::seconds kSystemctlLimit{30};
inline constexpr std::size_t kLogTailWindow = 262144;
inline constexpr std::uint64_t kLogTailMaxLines = 5000;

enum class RestartOutcome { restarted, not_running, unsupported };
std::string_view to_string(RestartOutcome outcome);

// Runs `systemctl` from PATH with stdin on the null device, under the 30 s limit.
Result<BoundedOutput> run_systemctl(const std::vector<std::string>& args);

// Restarts the unit when `systemctl --user is-active` says it runs; "not_running" otherwise.
Result<RestartOutcome> restart_lumbo_service();

// The last `lines` lines (at most 5000) of the collector log's final 256 KiB,
// joined with "\n". A missing log is the empty text.
Result<std::string> log_tail(const Env& env, std::uint64_t lines);

// The splitting half of log_tail over bytes already read: decodes them, drops the
// first line when the window was cut out of a longer file, keeps the last `lines`.
std::string tail_lines(std::string_view bytes, bool window_is_cut, std::uint64_t lines);

}  // namespace drovik
