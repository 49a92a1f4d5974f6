// The page's state and the routines that change it. Components read the
// signals and call the routines; nothing else writes the state.
import { batch, computed, effect, signal, untracked } from "@preact/signals";
import { errorText, invoke } from "./bridge";
import { agentLabels } from "./logic/agents";
import {
  type AgentStatus,
  type DetectReport,
  type Organization,
  type VerifyResult,
  type Workspace,
  isExpiredSignIn,
  organizationsOf,
  parseAgentStatus,
  parseDetectReport,
  parseVerifyResult,
  workspacesOf,
} from "./logic/documents";
import {
  type DesktopState,
  type InstallResult,
  activeHost,
  exitedMessage,
  hostAgents,
  linkMessage,
  registeredDetail,
} from "./logic/machine";
import { LatestWins, PollSchedule, dedupeNotice } from "./logic/reader";
import {
  type LineHandler,
  type SidecarResult,
  SidecarStopped,
  raceDoneCheck,
  sidecarCall,
  stopAllCalls,
} from "./logic/sidecar";
import {
  drivable,
  enrollArgs,
  organizationInUse,
  orgChangedWithoutWorkspace,
  registrationFailure,
  signedIn as isSignedIn,
  toolsTransient,
  wizardStep,
  workspaceInUse,
} from "./logic/wizard";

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
  | "update";

const STOPPABLE: ReadonlySet<ActionName> = new Set(["signin", "signup", "connect", "subscription"]);

export const LOG_LIMIT = 2000;
const AGENT_STATUS_LIMIT_MS = 20_000;
const SCAN_LIMIT_MS = 150_000;
const VERIFY_LIMIT_MS = 240_000;
const TOAST_MS = 8000;

export interface LogLine {
  text: string;
  error: boolean;
}

// Root state.
export const machine = signal<DesktopState | null>(null);
export const agentStatus = signal<AgentStatus | null>(null);
export const currentAction = signal<ActionName | null>(null);
export const activityLog = signal<LogLine[]>([]);
export const errorNotice = signal<string | null>(null);
export const statusNotice = signal<string | null>(null);
export const toast = signal<string | null>(null);
export const wizardMode = signal<boolean | null>(null);
export const confirmStep = signal<string | null>(null);
export const stoppable = computed(() => currentAction.value !== null && STOPPABLE.has(currentAction.value));
let inFlight = false;
let stopRequested = false;
let busyForAction = false;
// Set by the background update install, which this build does not carry yet.
const busyForAutomaticInstall = false;
let lastAgentStatusFailure: string | null = null;

// Wizard state.
export const sessionExpired = signal(false);
export const organizations = signal<Organization[] | null>(null);
export const workspaces = signal<Workspace[] | null>(null);
export const organizationsFailed = signal(false);
export const workspacesFailed = signal(false);
export const chosenOrg = signal<string | undefined>(undefined);
export const chosenWorkspace = signal<string | undefined>(undefined);
const signInCounter = signal(0);
const retryCounter = signal(0);
let listError: string | null = null;
let scanErrorNotice: string | null = null;
export const targetChosen = signal(false);
export const outcomeSeen = signal(false);
export const detectReport = signal<DetectReport | null>(null);
export const scanning = signal(false);
export const scanError = signal<string | null>(null);
export const registrationSelection = signal<string[] | null>(null);
export const registrationResult = signal<{ ok: boolean; detail: string } | null>(null);
export const firstRunSelection = signal<string[] | null>(null);
export const firstRunResults = signal<ReadonlyMap<string, VerifyResult>>(new Map());
export const firstRunDone = signal(false);

// Derived values.
export const host = computed(() => activeHost(machine.value));
export const wizardInputs = computed(() => ({
  state: machine.value,
  sessionExpired: sessionExpired.value,
  chosenOrg: chosenOrg.value,
  chosenWorkspace: chosenWorkspace.value,
  targetChosen: targetChosen.value,
  outcomeSeen: outcomeSeen.value,
}));
export const signedIn = computed(() => isSignedIn(wizardInputs.value));
export const orgInUse = computed(() => organizationInUse(wizardInputs.value));
export const workspaceInUseNow = computed(() => workspaceInUse(wizardInputs.value));
export const orgChangedNoWorkspace = computed(() => orgChangedWithoutWorkspace(wizardInputs.value));
export const step = computed(() => wizardStep(wizardInputs.value));
export const listsFailed = computed(() => organizationsFailed.value || workspacesFailed.value);
export const selectsLocked = computed(
  () => currentAction.value !== null && currentAction.value !== "signin" && currentAction.value !== "signup",
);
export const transient = computed(() => toolsTransient(machine.value));
export const hostAgentIds = computed(() => hostAgents(host.value));
export const report = computed(() => detectReport.value ?? undefined);
/** The agents a first run drives: L of the last wizard step. */
export const firstRunAgents = computed(() =>
  drivable(firstRunSelection.value ?? hostAgentIds.value, report.value),
);

// Activity log. Lines of one delivered batch are added in one update.
let pendingLines: LogLine[] = [];
function flushLog(): void {
  if (pendingLines.length === 0) return;
  const next = activityLog.value.concat(pendingLines);
  pendingLines = [];
  activityLog.value = next.length > LOG_LIMIT ? next.slice(next.length - LOG_LIMIT) : next;
}
export function appendLog(text: string, error = false): void {
  if (pendingLines.length === 0) queueMicrotask(flushLog);
  pendingLines.push({ text, error });
}
function replaceLog(lines: LogLine[]): void {
  pendingLines = [];
  activityLog.value = lines;
}
const logLines: LineHandler = (line, stream) => appendLog(line, stream === "stderr");

// Machine-state reads.
type ReadResult = { state: DesktopState; agent?: { ok: true; doc: AgentStatus | null } | { ok: false; text: string } };

async function readAgentStatus(): Promise<AgentStatus | null> {
  const result = await sidecarCall("drovik", ["agent", "status", "--json"], { limitMs: AGENT_STATUS_LIMIT_MS });
  const doc = parseAgentStatus(result.stdout);
  if (doc) return doc;
  const message = result.stderr.trim();
  if (message !== "" || result.code !== 0) {
    throw new Error(
      message ||
        `Reading this machine's status exited ${result.code ?? "?"} without a document. Run drovik agent status in a terminal to see why.`,
    );
  }
  return null;
}

async function readMachine(): Promise<ReadResult> {
  const wantsAgentStatus = schedule.takeAgentStatusRequest();
  const state = await invoke<DesktopState>("desktop_state");
  if (!activeHost(state)) return { state, agent: { ok: true, doc: null } };
  if (!wantsAgentStatus || inFlight) return { state };
  try {
    return { state, agent: { ok: true, doc: await readAgentStatus() } };
  } catch (error) {
    return { state, agent: { ok: false, text: `Reading this machine's status failed: ${errorText(error)}` } };
  }
}

function onMachine(result: ReadResult): void {
  batch(() => {
    machine.value = result.state;
    const enrolled = activeHost(result.state) !== undefined;
    if (wizardMode.value === null) wizardMode.value = !enrolled;
    const agent = result.agent;
    if (!agent) return;
    agentStatus.value = agent.ok ? agent.doc : null;
    if (agent.ok && !enrolled) return;
    const failure = agent.ok ? null : agent.text;
    errorNotice.value = dedupeNotice(errorNotice.value, lastAgentStatusFailure, failure);
    lastAgentStatusFailure = failure;
  });
}

const reader = new LatestWins<ReadResult>(readMachine, onMachine, (error) => {
  errorNotice.value = errorText(error);
});
const schedule = new PollSchedule(reader);

export function refresh(withAgentStatus: boolean): Promise<void> {
  return schedule.refresh(withAgentStatus);
}

// Busy reporting.
function reportBusy(): void {
  invoke("set_busy", { busy: busyForAction || busyForAutomaticInstall }).catch(() => {});
}

// Notices.
let toastTimer: ReturnType<typeof setTimeout> | undefined;
export function showToast(text: string | null): void {
  clearTimeout(toastTimer);
  toast.value = text;
  if (text !== null) toastTimer = setTimeout(() => (toast.value = null), TOAST_MS);
}

export async function openAddress(address: string): Promise<void> {
  try {
    await invoke("open_url", { url: address });
  } catch (error) {
    errorNotice.value = `Could not open ${address} in your browser: ${errorText(error)}. Copy the address into a browser instead.`;
  }
}

// The action runner.
type Step = (result: SidecarResult) => void | Promise<void>;

function beginAction(name: ActionName): void {
  inFlight = true;
  stopRequested = false;
  batch(() => {
    currentAction.value = name;
    errorNotice.value = null;
    statusNotice.value = null;
    confirmStep.value = null;
  });
}

async function endAction(withAgentStatus: boolean): Promise<void> {
  inFlight = false;
  currentAction.value = null;
  await refresh(withAgentStatus);
}

export async function runAction(
  name: ActionName,
  args: string[],
  onSuccess?: Step,
  onFailure?: Step,
  isDone?: () => Promise<boolean>,
): Promise<void> {
  if (inFlight) return;
  reader.invalidate();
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
      if (error instanceof SidecarStopped) statusNotice.value = text;
      else errorNotice.value = text;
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

export function stopActions(): void {
  stopRequested = true;
  void stopAllCalls();
}

// Organization and workspace lists.
let organizationsLoad = 0;
function loadOrganizations(loggedIn: boolean): void {
  const mine = ++organizationsLoad;
  if (!loggedIn) {
    batch(() => {
      organizations.value = null;
      workspaces.value = null;
      sessionExpired.value = false;
      organizationsFailed.value = false;
    });
    return;
  }
  invoke("api_post", { path: "/v1/user/organizations", body: {} })
    .then(organizationsOf)
    .then(
      (list) => {
        if (mine !== organizationsLoad) return;
        batch(() => {
          organizations.value = list;
          sessionExpired.value = false;
          organizationsFailed.value = false;
        });
      },
      (error: unknown) => {
        if (mine !== organizationsLoad) return;
        const text = errorText(error);
        batch(() => {
          organizations.value = [];
          if (isExpiredSignIn(text)) {
            sessionExpired.value = true;
            organizationsFailed.value = false;
          } else {
            organizationsFailed.value = true;
            listError = `Could not list organizations: ${text}. Check your connection, then Retry.`;
            errorNotice.value = listError;
          }
        });
      },
    );
}

let workspacesLoad = 0;
function loadWorkspaces(signedInNow: boolean, org: string | undefined): void {
  const mine = ++workspacesLoad;
  if (!signedInNow || org === undefined) {
    batch(() => {
      workspaces.value = null;
      workspacesFailed.value = false;
    });
    return;
  }
  invoke("api_post", { path: "/v1/user/workspaces", body: { orgSlug: org } })
    .then(workspacesOf)
    .then(
      (list) => {
        if (mine !== workspacesLoad) return;
        batch(() => {
          workspaces.value = list;
          workspacesFailed.value = false;
        });
      },
      (error: unknown) => {
        if (mine !== workspacesLoad) return;
        const text = errorText(error);
        batch(() => {
          workspaces.value = [];
          if (isExpiredSignIn(text)) {
            sessionExpired.value = true;
          } else {
            workspacesFailed.value = true;
            listError = `Could not list workspaces of ${org}: ${text}. Check your connection, then Retry.`;
            errorNotice.value = listError;
          }
        });
      },
    );
}

export function retryLists(): void {
  if (listError !== null && errorNotice.value === listError) errorNotice.value = null;
  retryCounter.value += 1;
}

export function chooseOrganization(slug: string): void {
  batch(() => {
    chosenOrg.value = slug === "" ? undefined : slug;
    chosenWorkspace.value = undefined;
  });
}

export function chooseWorkspace(slug: string): void {
  chosenWorkspace.value = slug === "" ? undefined : slug;
}

// Sign in, create an account, sign out.
export function signIn(signup: boolean): Promise<void> {
  const config = machine.value?.config;
  const before = { loggedIn: config?.logged_in === true, org: config?.org_slug, workspace: config?.workspace_slug };
  const isDone = async () => {
    const now = (await invoke<DesktopState>("desktop_state")).config;
    return (
      now.logged_in && (!before.loggedIn || now.org_slug !== before.org || now.workspace_slug !== before.workspace)
    );
  };
  const args = signup ? ["login", "--browser", "--signup"] : ["login", "--browser"];
  return runAction(
    signup ? "signup" : "signin",
    args,
    () => {
      batch(() => {
        sessionExpired.value = false;
        signInCounter.value += 1;
        chosenOrg.value = undefined;
        chosenWorkspace.value = undefined;
        statusNotice.value = signup ? "Account created and signed in." : "Signed in.";
      });
    },
    undefined,
    isDone,
  );
}

export function signOut(): Promise<void> {
  return runAction("signout", ["logout"], () => {
    batch(() => {
      organizations.value = null;
      workspaces.value = null;
      chosenOrg.value = undefined;
      chosenWorkspace.value = undefined;
      targetChosen.value = false;
    });
  });
}

// Scan.
async function scan(): Promise<void> {
  scanning.value = true;
  try {
    const result = await sidecarCall("drovik", ["agent", "detect", "--json"], { limitMs: SCAN_LIMIT_MS });
    const parsed = parseDetectReport(result.stdout);
    if (!parsed) {
      throw new Error(result.stderr.trim() || `Scanning for agents exited ${result.code ?? "?"} without a report`);
    }
    batch(() => {
      detectReport.value = parsed;
      registrationSelection.value = parsed.harnesses.filter((entry) => entry.installed).map((entry) => entry.harness);
    });
  } catch (error) {
    const text = errorText(error);
    batch(() => {
      scanError.value = text;
      registrationSelection.value = null;
      scanErrorNotice = `Could not scan for agents: ${text}`;
      errorNotice.value = scanErrorNotice;
    });
  } finally {
    scanning.value = false;
  }
}

export function rescan(): void {
  batch(() => {
    if (scanErrorNotice !== null && errorNotice.value === scanErrorNotice) errorNotice.value = null;
    detectReport.value = null;
    scanError.value = null;
  });
}

export function toggleRegistration(id: string, ticked: boolean): void {
  const selection = (registrationSelection.value ?? []).filter((item) => item !== id);
  registrationSelection.value = ticked ? [...selection, id] : selection;
}

// Register.
export function register(): Promise<void> {
  const selection = registrationSelection.value ?? [];
  registrationResult.value = null;
  const org = orgInUse.value;
  const workspace = workspaceInUseNow.value;
  if (org !== undefined && workspace === undefined) {
    errorNotice.value = `pick a workspace in ${org} first`;
    return Promise.resolve();
  }
  if (selection.length === 0) {
    errorNotice.value = "pick at least one agent to register";
    return Promise.resolve();
  }
  return runAction(
    "enroll",
    enrollArgs(org, workspace, selection),
    () => {
      batch(() => {
        registrationResult.value = { ok: true, detail: registeredDetail(selection) };
        firstRunSelection.value = drivable(selection, report.value);
      });
    },
    (result) => {
      registrationResult.value = { ok: false, detail: registrationFailure(result.stderr, result.code) };
    },
  );
}

// First run.
export async function firstRun(agents?: string[]): Promise<void> {
  const list = drivable(agents ?? firstRunSelection.value ?? hostAgentIds.value, report.value);
  if (list.length === 0 || inFlight) return;
  beginAction("connect");
  replaceLog([]);
  firstRunDone.value = true;
  try {
    const results = new Map(firstRunResults.value);
    for (const id of list) {
      if (stopRequested) break;
      appendLog(`Verifying ${agentLabels([id])}`);
      const args = ["agent", "verify", "--harness", id, "--json"];
      try {
        const result = await sidecarCall("drovik", args, { onLine: logLines, limitMs: VERIFY_LIMIT_MS });
        results.set(id, parseVerifyResult(result.stdout, result.stderr, result.code));
      } catch (error) {
        results.set(id, { ok: false, detail: errorText(error) });
      }
      firstRunResults.value = new Map(results);
    }
  } finally {
    await endAction(true);
  }
}

export function toggleFirstRun(id: string, ticked: boolean): void {
  const base = firstRunAgents.value.filter((item) => item !== id);
  firstRunSelection.value = ticked ? [...base, id] : base;
}

// Link the tools.
export async function linkTools(): Promise<void> {
  if (inFlight) return;
  inFlight = true;
  currentAction.value = "cli";
  errorNotice.value = null;
  try {
    statusNotice.value = linkMessage(await invoke<InstallResult>("install_cli"));
  } catch (error) {
    errorNotice.value = errorText(error);
  } finally {
    await endAction(false);
  }
}

export function setUpAgain(): void {
  batch(() => {
    wizardMode.value = true;
    targetChosen.value = false;
    outcomeSeen.value = false;
    detectReport.value = null;
    scanError.value = null;
    registrationSelection.value = null;
    registrationResult.value = null;
    firstRunSelection.value = null;
    firstRunResults.value = new Map();
    firstRunDone.value = false;
  });
}

/** Starts polling, list loading, the scan and busy reporting; returns the teardown. */
export function startPage(): () => void {
  const loggedIn = computed(() => machine.value?.config.logged_in === true);
  const disposers = [
    effect(() => {
      signInCounter.value;
      retryCounter.value;
      const now = loggedIn.value;
      untracked(() => loadOrganizations(now));
    }),
    effect(() => {
      retryCounter.value;
      const now = signedIn.value;
      const org = orgInUse.value;
      untracked(() => loadWorkspaces(now, org));
    }),
    effect(() => {
      if (
        wizardMode.value === true &&
        step.value === 3 &&
        detectReport.value === null &&
        scanError.value === null &&
        !scanning.value
      ) {
        untracked(() => void scan());
      }
    }),
  ];
  let firstBusy = true;
  disposers.push(
    effect(() => {
      const action = currentAction.value;
      busyForAction = action !== null && !STOPPABLE.has(action);
      if (firstBusy) {
        firstBusy = false;
        return;
      }
      reportBusy();
    }),
  );
  schedule.start();
  return () => {
    schedule.stop();
    disposers.forEach((dispose) => dispose());
    if (stoppable.value) void stopAllCalls();
  };
}
