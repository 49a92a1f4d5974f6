#pragma once
// Removing everything the product keeps on the machine: the kept copies of the
// tools, the links and profile blocks, the Lumbo home and the config dir.
#include <filesystem>
#include <optional>
#include <string>

#include "cli_install/install_state.h"
#include "records/env.h"
#include "records/json.h"
#include "records/result.h"

namespace drovik {

// Why a Lumbo home named by LUMBO_HOME must not be deleted whole, or nothing
// when it may be: it is empty or relative, the root, the home dir or one of its
// parents, or it holds a folder that is not the collector's alone.
std::optional<std::string> lumbo_home_refusal(const Env& env);

// The remove_local_data command: refuses while an enrollment is live; otherwise
// answers {"removed", "left", "pending_revoke"}.
Result<OrderedJson> remove_local_data(const Env& env, CliInstallState& install_state);

}  // namespace drovik
