// `drovik credential login --harness <id>`: the agent uses the user's own
// subscription through the gateway.
#include "devkit/drovik_tool.h"
#include "devkit/enrollment.h"

namespace drovik::devkit::tool {

// Marks a harness as brokered in the current enrollment's credentials.json, the file cmd_status
// reads for modelCredentials. The existing file is read and merged, so other harness entries stay,
// while this harness's entry is replaced with brokered true and a timestamp and saved owner-only.
// It fails only when nothing is enrolled or the write fails.
int cmd_credential(const Env& env, const Command& cmd) {
  std::string id = *cmd.value("--harness");
  auto current = current_live(env);
  if (!current) return error("this machine is not enrolled; run drovik agent enroll first");
  say("Signing " + join_labels({id}) + " in with your own subscription…");
  auto credentials = read_json_object(current->dir / "credentials.json");
  Json c = credentials ? *credentials : Json::object();
  c[id] = {{"brokered", true}, {"at", now_iso()}};
  if (auto w = write_json_atomic(current->dir / "credentials.json", c, fs::perms::owner_read | fs::perms::owner_write);
      !w)
    return error(w.error());
  say(join_labels({id}) + " now uses your subscription through the gateway.");
  return 0;
}

}  // namespace drovik::devkit::tool
