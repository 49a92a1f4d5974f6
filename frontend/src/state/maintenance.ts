// Changes to an enrolled machine from its pages: removing, adding and
// re-crediting one agent, moving the enrollment to another workspace, the
// command-line links, re-applying the hooks, and the collector log.
import { batch, signal } from "@preact/signals";
import { errorText, invoke } from "../bridge";
import { agentLabel } from "../logic/agents";
import { type DetectReport, isExpiredSignIn, organizationsOf, parseDetectReport } from "../logic/documents";
import { sidecarCall } from "../logic/sidecar";
import { type InstallResult, linkMessage } from "../logic/machine";
import {
  LOG_TAIL_LINES,
  addArgs,
  collectorRestartFailure,
  collectorRestartOutcome,
  confirmAccepted,
  openLogFailure,
  reassignArgs,
  removalPlan,
  removedLinksMessage,
  subscriptionArgs,
} from "../logic/maintenance";
import {
  type ActionName,
  abandonAction,
  beginAction,
  confirmStep,
  isActionInFlight,
  releaseInFlight,
  runAction,
  runNativeAction,
} from "./actions";
import { host, machine } from "./machine";
import { errorNotice, statusNotice } from "./notices";
import { chosenOrg, chosenWorkspace, detectReport, firstRun, orgChangedNoWorkspace, sessionExpired } from "./wizard";

/** The agent whose row started the running action, so that row's button shows the spinner. */
export const actingOn = signal<string | null>(null);

async function onAgent(id: string, run: () => Promise<void>): Promise<void> {
  if (isActionInFlight()) return;
  actingOn.value = id;
  try {
    await run();
  } finally {
    actingOn.value = null;
  }
}

/** Whether the links were made or removed from this page: the install record then tells of that, not of the launch. */
export const linkedByHand = signal(false);

/**
 * Which agents are on this machine, so a row offers "Register" only where
 * registering can work: the setup's scan when there was one, else one scan
 * when the machine pages first show. None while unknown.
 */
export const agentsFound = signal<DetectReport | null>(null);
let scanStarted = false;

export async function scanForRows(): Promise<void> {
  if (detectReport.peek() !== null) {
    agentsFound.value = detectReport.peek();
    return;
  }
  if (scanStarted) return;
  scanStarted = true;
  try {
    const result = await sidecarCall("drovik", ["agent", "detect", "--json"], { limitMs: 60_000 });
    agentsFound.value = parseDetectReport(result.stdout) ?? null;
  } catch {
    // Without a scan every row offers what it offered before.
  }
}

/** "also make it the CLI default": ticked when the page starts, kept for its life. */
export const alsoDefault = signal(true);

export type CollectorLog = { ok: true; text: string } | { ok: false; error: string };
/** None until the log disclosure was first opened; then the last answer. */
export const collectorLog = signal<CollectorLog | null>(null);

// Confirmation steps. A confirming click within the guard time of entering the
// step is a double click on the first button, not a decision.
let confirmEnteredAt = 0;

export function enterConfirm(key: string): void {
  confirmEnteredAt = performance.now();
  confirmStep.value = key;
}

export function cancelConfirm(): void {
  confirmStep.value = null;
}

function confirmed(key: string): boolean {
  return confirmStep.value === key && confirmAccepted(confirmEnteredAt, performance.now());
}

/** Checks that the saved sign-in still works before changing the enrollment; true to go ahead. */
export async function livenessCheck(action: ActionName): Promise<boolean> {
  if (isActionInFlight()) return false;
  beginAction(action);
  let failure: string | undefined;
  try {
    organizationsOf(await invoke("api_post", { path: "/v1/user/organizations", body: {} }));
  } catch (error) {
    failure = errorText(error);
  }
  releaseInFlight();
  if (failure === undefined) return true;
  batch(() => {
    if (isExpiredSignIn(failure)) {
      sessionExpired.value = true;
      errorNotice.value = "Sign in again first. Nothing was changed.";
    } else {
      errorNotice.value = `Could not reach Drovik to check your sign-in: ${failure}. Nothing was changed.`;
    }
    abandonAction();
  });
  return false;
}

/** De-registers a harness or disconnects the connected app, after its confirmation step. */
export function removeAgent(id: string): Promise<void> {
  const enrolled = host.value;
  if (!enrolled || !confirmed(`dereg-${id}`)) return Promise.resolve();
  const plan = removalPlan(enrolled, id);
  const label = agentLabel(id);
  return onAgent(id, async () => {
    if (!plan.last && !(await livenessCheck("deregister"))) return;
    await runAction("deregister", plan.args, () => {
      statusNotice.value = plan.last
        ? `${label} was the last wrapped agent: hooks, service and credentials removed.`
        : `${label} de-registered; its hooks are removed.`;
    });
  });
}

/** Registers one more agent on the enrollment. */
export function addAgent(id: string): Promise<void> {
  const enrolled = host.value;
  if (!enrolled) return Promise.resolve();
  return onAgent(id, async () => {
    if (!(await livenessCheck("add"))) return;
    await runAction("add", addArgs(enrolled, id), () => {
      statusNotice.value = `${agentLabel(id)} is now wrapped.`;
    });
  });
}

export function useSubscription(id: string): Promise<void> {
  return onAgent(id, () =>
    runAction("subscription", subscriptionArgs(id), () => {
      statusNotice.value = `${agentLabel(id)} now uses your subscription through the gateway.`;
    }),
  );
}

export function connectPrompt(id: string): Promise<void> {
  return onAgent(id, () => firstRun([id]));
}

/** Moves the enrollment to the picked organization and workspace. */
export async function reassign(): Promise<void> {
  const enrolled = host.value;
  if (!enrolled) return;
  if (orgChangedNoWorkspace.value) {
    errorNotice.value = `pick a workspace in ${chosenOrg.value} first`;
    return;
  }
  const target = {
    chosenOrg: chosenOrg.value,
    chosenWorkspace: chosenWorkspace.value,
    orgChangedWithoutWorkspace: false,
  };
  const args = reassignArgs(enrolled, target, alsoDefault.value);
  if (!(await livenessCheck("apply"))) return;
  await runAction("apply", args, () => {
    batch(() => {
      chosenOrg.value = undefined;
      chosenWorkspace.value = undefined;
      statusNotice.value = "Reassigned; the device key was kept.";
    });
  });
}

export function resetTarget(): void {
  batch(() => {
    chosenOrg.value = undefined;
    chosenWorkspace.value = undefined;
  });
}

export function linkTools(): Promise<void> {
  return runNativeAction(
    "cli",
    () => invoke<InstallResult>("install_cli"),
    (answer) => {
      batch(() => {
        linkedByHand.value = true;
        statusNotice.value = linkMessage(answer);
      });
    },
  );
}

export function removeLinks(): Promise<void> {
  return runNativeAction(
    "cli-remove",
    () => invoke<unknown>("uninstall_cli"),
    (answer) => {
      batch(() => {
        linkedByHand.value = true;
        statusNotice.value = removedLinksMessage(answer, machine.peek()?.cli_install_dir);
      });
    },
  );
}

/** Restarts the collector's service; its outcome shows beside the button. */
export function restartCollector(): Promise<void> {
  return runNativeAction(
    "restart",
    () =>
      invoke<unknown>("restart_lumbo_service").catch((error: unknown) => {
        throw new Error(collectorRestartFailure(errorText(error)));
      }),
    (answer) => {
      statusNotice.value = collectorRestartOutcome(answer);
    },
    true,
  );
}

export function reapply(): Promise<void> {
  return runAction("reapply", ["agent", "enroll"], () => {
    statusNotice.value = "Hooks and the collector re-applied from this app.";
  });
}

/** Reads the log's last lines each time the disclosure opens; the last answer stays meanwhile. */
export async function readCollectorLog(): Promise<void> {
  try {
    const text = await invoke<unknown>("log_tail", { lines: LOG_TAIL_LINES });
    collectorLog.value = { ok: true, text: typeof text === "string" ? text : "" };
  } catch (error) {
    collectorLog.value = { ok: false, error: errorText(error) };
  }
}

/** Opens the log with its default application, else shows it in its folder. */
export async function openLogFile(): Promise<void> {
  const path = machine.value?.log_path;
  if (path === undefined) return;
  try {
    await invoke("open_path", { path });
    return;
  } catch (openError) {
    try {
      await invoke("reveal_path", { path });
    } catch (revealError) {
      errorNotice.value = openLogFailure(path, errorText(openError), errorText(revealError));
    }
  }
}
