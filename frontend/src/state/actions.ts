// The action runner: one user action at a time, its tool output in the
// Activity log, busy reporting, and Stop.
import { batch, computed, effect, signal } from "@preact/signals";
import { errorText, invoke } from "../bridge";
import { exitedMessage } from "../logic/machine";
import { type SidecarResult, SidecarStopped, raceDoneCheck, sidecarCall, stopAllCalls } from "../logic/sidecar";
import { invalidateReads, refresh } from "./machine";
import { appendLog, errorNotice, logLines, replaceLog, statusNotice } from "./notices";

export type ActionName =
  | "signin"
  | "signup"
  | "connect"
  | "subscription"
  | "signout"
  | "enroll"
  | "apply"
  | "deregister"
  | "add"
  | "reapply"
  | "cli"
  | "cli-remove"
  | "uninstall"
  | "update"
  | "restart";

const STOPPABLE: ReadonlySet<ActionName> = new Set(["signin", "signup", "connect", "subscription"]);

export const currentAction = signal<ActionName | null>(null);
export const confirmStep = signal<string | null>(null);
export const stoppable = computed(() => currentAction.value !== null && STOPPABLE.has(currentAction.value));
/** Set while an update installs in the background; it holds back an exit like an action. */
export const automaticInstallBusy = signal(false);

let inFlight = false;
let stopRequested = false;

export function isActionInFlight(): boolean {
  return inFlight;
}
export function isStopRequested(): boolean {
  return stopRequested;
}

type Step = (result: SidecarResult) => void | Promise<void>;

export function beginAction(name: ActionName): void {
  inFlight = true;
  stopRequested = false;
  batch(() => {
    currentAction.value = name;
    errorNotice.value = null;
    statusNotice.value = null;
    confirmStep.value = null;
  });
}

/** Lets another action start while the current one keeps its name (a check that hands over to its action). */
export function releaseInFlight(): void {
  inFlight = false;
}

/** Ends an action that was refused before it changed anything: no read follows. */
export function abandonAction(): void {
  inFlight = false;
  currentAction.value = null;
}

export async function endAction(withAgentStatus: boolean): Promise<void> {
  inFlight = false;
  currentAction.value = null;
  await refresh(withAgentStatus);
}

/** Runs `drovik {args}` as the action `name`, its output going to the Activity log. */
export async function runAction(
  name: ActionName,
  args: string[],
  onSuccess?: Step,
  onFailure?: Step,
  isDone?: () => Promise<boolean>,
): Promise<void> {
  if (inFlight) return;
  invalidateReads();
  beginAction(name);
  replaceLog([{ text: `$ drovik ${args.join(" ")}`, error: false }]);
  try {
    const call = sidecarCall("drovik", args, { onLine: logLines });
    let result: SidecarResult;
    try {
      result = isDone
        ? await raceDoneCheck(call, isDone, (error) => (errorNotice.value = error.message))
        : await call;
    } catch (error) {
      const text = errorText(error);
      if (error instanceof SidecarStopped) {
        statusNotice.value = text;
        // The log ends with the stop, not with the tool's last words.
        appendLog(text);
      } else {
        errorNotice.value = text;
      }
      await onFailure?.({ code: null, stdout: "", stderr: text });
      return;
    }
    if (result.code === 0) {
      await onSuccess?.(result);
    } else {
      errorNotice.value = exitedMessage(args, result.code);
      await onFailure?.(result);
    }
  } finally {
    await endAction(true);
  }
}

/** Runs a native command as the action `name`; its answer goes to `onAnswer`, its error to the error line. */
export async function runNativeAction<T>(
  name: ActionName,
  call: () => Promise<T>,
  onAnswer: (answer: T) => void | Promise<void>,
  withAgentStatus = false,
): Promise<void> {
  if (inFlight) return;
  inFlight = true;
  currentAction.value = name;
  errorNotice.value = null;
  try {
    await onAnswer(await call());
  } catch (error) {
    errorNotice.value = errorText(error);
  } finally {
    await endAction(withAgentStatus);
  }
}

export function stopActions(): void {
  stopRequested = true;
  void stopAllCalls();
}

/** Reports the page busy while a non-stoppable action or a background install runs. */
export function startBusyReporting(): () => void {
  let first = true;
  const dispose = effect(() => {
    const action = currentAction.value;
    const busy = (action !== null && !STOPPABLE.has(action)) || automaticInstallBusy.value;
    if (first) {
      first = false;
      return;
    }
    invoke("set_busy", { busy }).catch(() => {});
  });
  return () => {
    dispose();
    if (stoppable.value) void stopAllCalls();
  };
}
