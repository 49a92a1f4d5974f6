#pragma once
// The machine state report the page polls: every value computed afresh from the
// local files, the environment and one short request to the collector.
#include <chrono>
#include <cstddef>

#include "cli_install/install_state.h"
#include "records/json.h"
#include "state/host_values.h"

namespace drovik {

inline constexpr std::chrono::milliseconds kCollectorProbeLimit{1500};
inline constexpr std::size_t kCollectorProbeMaxBody = 10 * 1024 * 1024;

// Never fails: every problem on the machine becomes a value in the object.
OrderedJson desktop_state(const CliInstallState& install_state);

// The collector's status answer for an enrollment record, or null when the record
// names no usable port and token or the collector does not answer with JSON
// within `limit`.
Json probe_collector(const Json& record, std::chrono::milliseconds limit = kCollectorProbeLimit);

}  // namespace drovik
