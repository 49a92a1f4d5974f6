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

// Why the Lumbo home must not be cleaned, or nothing when it may be: LUMBO_HOME
// is empty or relative; the folder (as written or where it leads) is the root,
// the home dir or one of its parents, or holds a folder that is not the
// collector's alone; or it is the default one inside a refused config dir.
std::optional<std::string> lumbo_home_refusal(const Env& env);

// Why the config dir must not be cleaned, or nothing: only a config dir that is
// a link can be refused, when it leads to the root, the home dir or one of its
// parents, or a folder that holds one the user's other programs share.
std::optional<std::string> config_dir_refusal(const Env& env);

// The remove_local_data command: refuses while an enrollment is live; otherwise
// answers {"removed", "left", "pending_revoke"}.
Result<OrderedJson> remove_local_data(const Env& env, CliInstallState& install_state);

}  // namespace drovik
