// Changes to the machine outside the wizard: the command-line links.
import { invoke } from "../bridge";
import { type InstallResult, linkMessage } from "../logic/machine";
import { runNativeAction } from "./actions";
import { statusNotice } from "./notices";

export function linkTools(): Promise<void> {
  return runNativeAction(
    "cli",
    () => invoke<InstallResult>("install_cli"),
    (answer) => {
      statusNotice.value = linkMessage(answer);
    },
  );
}
