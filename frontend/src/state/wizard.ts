// The setup wizard: sign-in, organization and workspace, the scan, registration
// and the first run.
import { batch, computed, effect, signal, untracked } from "@preact/signals";
import { errorText, invoke } from "../bridge";
import { agentLabels } from "../logic/agents";
import {
  type DetectReport,
  type Organization,
  type VerifyResult,
  type Workspace,
  isExpiredSignIn,
  organizationsOf,
  parseDetectReport,
  parseVerifyResult,
  verifyLogLine,
  workspacesOf,
} from "../logic/documents";
import { type DesktopState, registeredDetail } from "../logic/machine";
import { type LineHandler, sidecarCall } from "../logic/sidecar";
import {
  drivable,
  enrollArgs,
  isStatusStale,
  organizationInUse,
  orgChangedWithoutWorkspace,
  registrationFailure,
  signedIn as isSignedIn,
  wizardStep,
  workspaceInUse,
} from "../logic/wizard";
import { beginAction, currentAction, endAction, isActionInFlight, isStopRequested, runAction } from "./actions";
import { hostAgentIds, machine, wizardMode } from "./machine";
import { appendLog, errorNotice, logLines, replaceLog, statusNotice } from "./notices";

const SCAN_LIMIT_MS = 150_000;
const VERIFY_LIMIT_MS = 240_000;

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
export const report = computed(() => detectReport.value ?? undefined);
/** The agents a first run drives: L of the last wizard step. */
export const firstRunAgents = computed(() =>
  drivable(firstRunSelection.value ?? hostAgentIds.value, report.value),
);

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
  if (list.length === 0 || isActionInFlight()) return;
  beginAction("connect");
  replaceLog([]);
  firstRunDone.value = true;
  try {
    const results = new Map(firstRunResults.value);
    for (const id of list) {
      if (isStopRequested()) break;
      appendLog(`Verifying ${agentLabels([id])}`);
      const args = ["agent", "verify", "--harness", id, "--json"];
      try {
        // The tool's answer is a JSON line; the log shows its detail as the sentence it is.
        const onLine: LineHandler = (line, stream) =>
          stream === "stdout" && line.startsWith("{") ? appendLog(verifyLogLine(id, line)) : logLines(line, stream);
        const result = await sidecarCall("drovik", args, { onLine, limitMs: VERIFY_LIMIT_MS });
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


/**
 * Keeps a status notice only while it still says something true: it reports on
 * the step it was set in and shows on the step that follows, and goes once the
 * wizard moves past that, goes back, or reads that the sign-in has expired.
 */
function clearStaleStatus(): () => void {
  let setAtStep: number | null = null;
  const disposers = [
    effect(() => {
      const text = statusNotice.value;
      setAtStep = text === null ? null : untracked(() => step.value);
    }),
    effect(() => {
      const now = step.value;
      const expired = sessionExpired.value;
      untracked(() => {
        // Outside the wizard the steps follow the machine (a removal signs out), not the user.
        if (statusNotice.value === null || setAtStep === null || wizardMode.value !== true) return;
        if (isStatusStale(setAtStep, now, expired)) statusNotice.value = null;
      });
    }),
  ];
  return () => disposers.forEach((dispose) => dispose());
}

/** Loads the lists as sign-in and choices change, and scans when step 3 opens; returns the teardown. */
export function startWizard(): () => void {
  const loggedIn = computed(() => machine.value?.config.logged_in === true);
  const disposers = [
    clearStaleStatus(),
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
  return () => disposers.forEach((dispose) => dispose());
}
