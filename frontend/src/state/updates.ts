// Updating the app in place and removing the product: the update caption and
// offer in the header, the prompt, the background install where the policy
// allows it, the manual check and install, and the removal flow.
import { batch, effect, signal, untracked } from "@preact/signals";
import { Channel, errorText, invoke } from "../bridge";
import {
  CHECK_EVERY_MS,
  CHECK_FAILED_CAPTION,
  CheckErrorCaption,
  type CheckResult,
  type CollectorRestart,
  type DownloadEvent,
  INSTALL_LIMIT_MS,
  type Offer,
  ProgressLines,
  type RemovalResult,
  type UpdateHandle,
  type UpdatePolicy,
  UpdateChecker,
  askFacility,
  collectorRestartMessage,
  finishingHint,
  installFailedMessage,
  removalSummary,
  versionCaption,
} from "../logic/updates";
import { type SidecarResult, sidecarCall } from "../logic/sidecar";
import { automaticInstallBusy, beginAction, confirmStep, currentAction, endAction, isActionInFlight } from "./actions";
import { host, invalidateReads, machine, machineFacts, refresh } from "./machine";
import { appendLog, errorNotice, logLines, noticePlace, replaceLog, showToast, statusNotice } from "./notices";
import { setUpAgain as restartWizard } from "./wizard";

export const updateCaption = signal<string | null>(null);
/** Why the last automatic check failed, shown on hover and focus of its caption. */
export const checkFailure = signal<string | null>(null);
/** How far the running install's download is. */
export const installProgress = signal<string | null>(null);
export const offeredUpdate = signal<UpdateHandle | null>(null);
export const updatePrompt = signal<Offer | null>(null);
export const updatePolicy = signal<UpdatePolicy | null>(null);
export const checking = signal(false);
export const installing = signal(false);
export const beingInstalled = signal<UpdateHandle | null>(null);
export const automaticInstallVersion = signal<string | null>(null);
export const installedVersion = signal<string | null>(null);
export const removed = signal(false);
export const pendingRevokeKey = signal<string | null>(null);

export const REMOVAL_ARGS = ["agent", "unenroll", "--all", "--purge"];

/** An offer of the native update facility; the page holds only its id. */
class FacilityUpdate implements UpdateHandle {
  constructor(
    readonly id: number,
    readonly version: string,
    readonly currentVersion: string,
    readonly body: string,
  ) {}

  download(onEvent: (event: DownloadEvent) => void, timeoutMs: number): Promise<void> {
    return withEvents("update_download", this.id, onEvent, timeoutMs);
  }
  async install(): Promise<void> {
    await invoke("update_install", { id: this.id });
  }
  downloadAndInstall(onEvent: (event: DownloadEvent) => void, timeoutMs: number): Promise<void> {
    return withEvents("update_download_and_install", this.id, onEvent, timeoutMs);
  }
  async close(): Promise<void> {
    await invoke("update_close", { id: this.id });
  }
}

// The answer may come before the last progress events: wait for the channel's end.
async function withEvents(
  command: string,
  id: number,
  onEvent: (event: DownloadEvent) => void,
  timeoutMs: number,
): Promise<void> {
  const channel = new Channel<DownloadEvent>(onEvent);
  try {
    await invoke(command, { id, timeout: timeoutMs, onEvent: channel });
  } finally {
    for (let waited = 0; !channel.isClosed && waited < 2000; waited += 20) {
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    channel.close();
  }
}

interface FacilityOffer {
  id: number;
  version: string;
  currentVersion: string;
  body: string;
}

/** The services the flows use; the real bridge unless a test puts in its own. */
export interface UpdateServices {
  check(limitMs: number): Promise<UpdateHandle | null>;
  policy(): Promise<UpdatePolicy>;
  setAutoUpdate(enabled: boolean): Promise<UpdatePolicy>;
  restartCollector(): Promise<CollectorRestart>;
  restartApp(): Promise<void>;
  setBusy(busy: boolean): Promise<void>;
}

export const services: UpdateServices = {
  async check(limitMs) {
    const answer = await Promise.race([
      invoke<FacilityOffer | null>("update_check"),
      new Promise<never>((_, reject) =>
        setTimeout(() => reject(new Error(`no answer within ${limitMs / 1000} s`)), limitMs),
      ),
    ]);
    if (!answer) return null;
    return new FacilityUpdate(answer.id, answer.version, answer.currentVersion, answer.body);
  },
  policy: () => invoke<UpdatePolicy>("update_policy"),
  setAutoUpdate: (enabled) => invoke<UpdatePolicy>("set_auto_update", { enabled }),
  async restartCollector() {
    try {
      return { ok: true, outcome: await invoke<string>("restart_lumbo_service") };
    } catch (error) {
      return { ok: false, error: errorText(error) };
    }
  },
  async restartApp() {
    await invoke("restart");
  },
  async setBusy(busy) {
    await invoke("set_busy", { busy });
  },
};

function runningVersion(): string {
  return machine.value?.app_version ?? "";
}

function ask(): Promise<CheckResult> {
  return askFacility((limitMs) => services.check(limitMs), runningVersion());
}

/** Replaces the caption and the offered update, closing the handle it replaces. */
function setOffer(caption: string | null, update: UpdateHandle | null): void {
  const previous = offeredUpdate.value;
  batch(() => {
    updateCaption.value = caption;
    offeredUpdate.value = update;
  });
  if (previous && previous !== update && previous !== beingInstalled.value) void previous.close().catch(() => {});
}

let checker: UpdateChecker<UpdateHandle> | null = null;
const errorCaption = new CheckErrorCaption();

function paused(): boolean {
  return installing.value || checking.value;
}

async function readPolicy(): Promise<UpdatePolicy | null> {
  try {
    const policy = await services.policy();
    updatePolicy.value = policy;
    return policy;
  } catch {
    return null;
  }
}

function prompt(offer: Offer): void {
  setOffer(`v${offer.version} available`, offer.update);
  updatePrompt.value = offer;
}

async function offerUpdate(offer: Offer): Promise<void> {
  const policy = await readPolicy();
  if (!policy || !policy.silent || installing.value) {
    prompt(offer);
    return;
  }
  if (!(await automaticInstall(offer))) prompt(offer);
}

function busyNow(): boolean {
  const action = currentAction.value;
  return (action !== null && action !== "signin" && action !== "signup" && action !== "connect" &&
    action !== "subscription") || automaticInstallBusy.value;
}

/** Installs in the background; true when it worked. */
export async function automaticInstall(offer: Offer): Promise<boolean> {
  const { version, update } = offer;
  batch(() => {
    installing.value = true;
    beingInstalled.value = update;
    automaticInstallVersion.value = version;
  });
  setOffer(`installing v${version}…`, null);
  const lines: { text: string; error: boolean }[] = [{ text: `$ update to v${version} (automatic)`, error: false }];
  const progress = new ProgressLines();
  try {
    await update.download((event) => {
      const line = progress.line(event);
      installProgress.value = progress.short;
      if (line !== null) lines.push({ text: line, error: false });
    }, INSTALL_LIMIT_MS);
    installProgress.value = null;
    automaticInstallBusy.value = true;
    void services.setBusy(busyNow()).catch(() => {});
    try {
      await update.install();
      lines.push({ text: `Installed v${version}. Restart Drovik to use it.`, error: false });
      try {
        const restart = await services.restartCollector();
        const message = collectorRestartMessage(restart);
        if (!restart.ok && message !== null) appendLog(message, true);
      } catch (error) {
        lines.push({ text: `After the install: ${errorText(error)}`, error: false });
      }
    } finally {
      automaticInstallBusy.value = false;
      void services.setBusy(busyNow()).catch(() => {});
    }
    checker?.markHandled(version);
    batch(() => {
      installedVersion.value = version;
      beingInstalled.value = null;
    });
    setOffer(`v${version} installed`, null);
    void update.close().catch(() => {});
    return true;
  } catch (error) {
    beingInstalled.value = null;
    for (const line of lines) appendLog(line.text, line.error);
    appendLog(errorText(error), true);
    return false;
  } finally {
    batch(() => {
      installing.value = false;
      installProgress.value = null;
      automaticInstallVersion.value = null;
    });
  }
}

/** "Check for updates" in the header. */
export async function manualCheck(): Promise<void> {
  if (!machine.value || checking.value) return;
  checking.value = true;
  setOffer("checking…", null);
  try {
    const result = await ask();
    if (result.available) checker?.markHandled(result.version);
    setOffer(versionCaption(result), result.available ? result.update : null);
  } catch (error) {
    setOffer(null, null);
    errorNotice.value = `Update check failed: ${errorText(error)}. Check your connection, then Check for updates again.`;
  } finally {
    checking.value = false;
  }
}

let manualInFlight = false;

/** "Install" in the header and "Install and relaunch" in the prompt. */
export async function manualInstall(): Promise<void> {
  const update = offeredUpdate.value;
  if (!update || isActionInFlight() || manualInFlight) return;
  const version = update.version;
  manualInFlight = true;
  batch(() => {
    installing.value = true;
    beingInstalled.value = update;
    updatePrompt.value = null;
    updateCaption.value = `installing v${version}…`;
  });
  beginAction("update");
  replaceLog([{ text: `$ update to v${version}`, error: false }]);
  const progress = new ProgressLines();
  let relaunched = false;
  try {
    await update.downloadAndInstall((event) => {
      const line = progress.line(event);
      installProgress.value = progress.short;
      if (line !== null) appendLog(line);
    }, INSTALL_LIMIT_MS);
    installProgress.value = null;
    appendLog(`Installed v${version}.`);
    try {
      const restart = await services.restartCollector();
      const message = collectorRestartMessage(restart);
      if (message !== null) appendLog(message, !restart.ok);
      await services.setBusy(false);
    } catch (error) {
      appendLog(`After the install: ${errorText(error)}`);
    }
    appendLog("Relaunching…");
    try {
      await services.restartApp();
      relaunched = true;
    } catch (error) {
      appendLog(
        `Installed v${version}. Quit Drovik and open it again to use it (the relaunch did not happen: ${errorText(error)}).`,
      );
    }
    checker?.markHandled(version);
    if (!relaunched) {
      beingInstalled.value = null;
      setOffer(`v${version} installed; quit and reopen Drovik`, null);
      statusNotice.value = `Version ${version} is installed. Quit Drovik and open it again to use it.`;
    }
  } catch (error) {
    const text = errorText(error);
    beingInstalled.value = null;
    appendLog(text, true);
    installProgress.value = null;
    errorNotice.value = installFailedMessage(text);
    updateCaption.value = `v${version} available`;
    offeredUpdate.value = update;
  } finally {
    manualInFlight = false;
    installing.value = false;
    installProgress.value = null;
    if (!relaunched) await endAction(true);
  }
}

/** "Restart" after a background install. */
export async function restartApp(): Promise<void> {
  try {
    await services.restartApp();
  } catch (error) {
    errorNotice.value = `Drovik did not restart: ${errorText(error)}. Quit it and open it again to use v${installedVersion.value}.`;
  }
}

/** The "Install updates automatically" box. */
export async function setAutoUpdate(enabled: boolean): Promise<void> {
  try {
    updatePolicy.value = await services.setAutoUpdate(enabled);
  } catch (error) {
    errorNotice.value = `Could not save the update setting: ${errorText(error)}. Check that you can write to ~/.config/drovik/desktop.json, then try again.`;
  }
}

/** "Later" in the prompt: the update stays offered in the header. */
export function later(): void {
  updatePrompt.value = null;
}

/** "Yes, remove Drovik from this machine". */
export async function removeDrovik(): Promise<void> {
  if (isActionInFlight()) return;
  invalidateReads();
  beginAction("uninstall");
  replaceLog([{ text: "Removing Drovik from this machine", error: false }]);
  try {
    const result: SidecarResult = await sidecarCall("drovik", REMOVAL_ARGS, { onLine: logLines });
    if (result.code !== 0) {
      errorNotice.value = `Unenrolling this machine could not finish (exit ${result.code ?? "?"}). Nothing else was removed. The output below says what is still in place.`;
      return;
    }
    const answer = await invoke<RemovalResult>("remove_local_data");
    for (const item of answer.removed) appendLog(`removed ${item}`);
    for (const item of answer.left) appendLog(`left: ${item}`, true);
    pendingRevokeKey.value = answer.pending_revoke?.agent_key ?? null;
    const hint = finishingHint(machine.value?.platform);
    statusNotice.value = removalSummary(answer, hint);
    if (answer.left.length === 0) {
      removed.value = true;
      showToast(`Drovik was removed from this machine. ${hint}`);
    }
  } catch (error) {
    errorNotice.value = errorText(error);
  } finally {
    await endAction(true);
  }
}

/** "Set up again" in the not-set-up view. */
export function setUpAgain(): void {
  removed.value = false;
  // The wizard's notices head its steps; none belongs beside a control of the machine pages.
  noticePlace.value = null;
  restartWizard();
}

/** Starts the checker once the app version is known; returns the teardown. */
export function startUpdates(): () => void {
  let timer: ReturnType<typeof setInterval> | undefined;
  let version: string | undefined;
  const onFocus = () => void checker?.onFocus();
  const stopChecker = () => {
    checker?.stop();
    checker = null;
    clearInterval(timer);
  };
  const disposeVersion = effect(() => {
    const next = machineFacts.value?.app_version;
    if (next === undefined || next === version) return;
    version = next;
    untracked(() => {
      stopChecker();
      void readPolicy();
      checker = new UpdateChecker<UpdateHandle>({
        running: next,
        ask,
        now: () => Date.now(),
        paused,
        completed: () => (updateCaption.value = errorCaption.completed(updateCaption.value)),
        failed: (text) => {
          const caption = errorCaption.failed(updateCaption.value, text);
          if (caption === CHECK_FAILED_CAPTION && checkFailure.value !== text) {
            appendLog(`Automatic update check failed: ${text}`, true);
          }
          batch(() => {
            if (caption === CHECK_FAILED_CAPTION) checkFailure.value = text;
            updateCaption.value = caption;
          });
        },
        offer: offerUpdate,
      });
      void checker.check();
      timer = setInterval(() => void checker?.check(), CHECK_EVERY_MS);
    });
  });
  // An active enrollment ends a removal's leftovers.
  const disposeEnrolled = effect(() => {
    if (host.value) {
      untracked(() =>
        batch(() => {
          removed.value = false;
          pendingRevokeKey.value = null;
        }),
      );
    }
  });
  if (typeof window !== "undefined") window.addEventListener("focus", onFocus);
  return () => {
    disposeVersion();
    disposeEnrolled();
    if (typeof window !== "undefined") window.removeEventListener("focus", onFocus);
    stopChecker();
  };
}

// Used by the tests to start from a clean page.
export function resetUpdatesForTest(): void {
  checker = null;
  manualInFlight = false;
  batch(() => {
    updateCaption.value = null;
    offeredUpdate.value = null;
    updatePrompt.value = null;
    updatePolicy.value = null;
    checking.value = false;
    installing.value = false;
    installProgress.value = null;
    beingInstalled.value = null;
    automaticInstallVersion.value = null;
    installedVersion.value = null;
    removed.value = false;
    pendingRevokeKey.value = null;
    confirmStep.value = null;
  });
}
