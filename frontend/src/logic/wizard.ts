// Values the setup wizard derives from the machine state and the user's choices.
import { knownAgent } from "./agents";
import type { DetectReport } from "./documents";
import { activeHost, type DesktopState } from "./machine";

export interface WizardInputs {
  state: DesktopState | null;
  sessionExpired: boolean;
  chosenOrg?: string;
  chosenWorkspace?: string;
  targetChosen: boolean;
  outcomeSeen: boolean;
}

function slug(value: unknown): string | undefined {
  return typeof value === "string" && value !== "" ? value : undefined;
}

export function signedIn(input: Pick<WizardInputs, "state" | "sessionExpired">): boolean {
  return input.state?.config.logged_in === true && !input.sessionExpired;
}

export function currentOrganization(state: DesktopState | null): string | undefined {
  return slug(activeHost(state)?.org_slug) ?? slug(state?.config.org_slug);
}

export function organizationInUse(input: WizardInputs): string | undefined {
  return input.chosenOrg ?? currentOrganization(input.state);
}

export function orgChangedWithoutWorkspace(input: WizardInputs): boolean {
  return (
    input.chosenOrg !== undefined &&
    input.chosenOrg !== currentOrganization(input.state) &&
    input.chosenWorkspace === undefined
  );
}

export function workspaceInUse(input: WizardInputs): string | undefined {
  if (orgChangedWithoutWorkspace(input)) return undefined;
  return (
    input.chosenWorkspace ??
    slug(activeHost(input.state)?.workspace_slug) ??
    slug(input.state?.config.workspace_slug)
  );
}

export type Step = 1 | 2 | 3 | 4 | 5;

export function wizardStep(input: WizardInputs): Step {
  if (!signedIn(input)) return 1;
  if (!activeHost(input.state)) return input.targetChosen ? 3 : 2;
  return input.outcomeSeen ? 5 : 4;
}

/** Found as an editor rather than a command line, so no prompt can be sent through it. */
export function isEditorOnly(id: string, report: DetectReport | undefined): boolean {
  if (knownAgent(id)?.kind !== "harness") return false;
  const entry = report?.harnesses.find((candidate) => candidate.harness === id);
  return entry !== undefined && entry.foundVia !== "cli";
}

/** The agents of a list that a first run can drive: command-line harnesses. */
export function drivable(ids: readonly string[], report: DetectReport | undefined): string[] {
  return ids.filter((id) => knownAgent(id)?.kind === "harness" && !isEditorOnly(id, report));
}

/** Tools are transient when the app runs from a mount and no lasting copy exists. */
export function toolsTransient(state: DesktopState | null): boolean {
  return state?.sidecar_transient === true && state.bin_dir === null;
}

export function transientText(platform: string): string {
  return platform === "macos"
    ? "Drovik is running from the disk image (or where it was downloaded). Move it to Applications and open it again, or keep a copy of the tools."
    : "Drovik is running from the AppImage mount. Install the .deb or .rpm, or keep a copy of the tools.";
}

/** The register arguments; the pairs for organization and workspace only when known. */
export function enrollArgs(org: string | undefined, workspace: string | undefined, ids: readonly string[]): string[] {
  const args = ["agent", "enroll"];
  if (org !== undefined) args.push("--org", org);
  if (workspace !== undefined) args.push("--workspace", workspace);
  args.push("--harness", ids.join(","));
  return args;
}

/** Registration failure detail: the tool's last non-empty standard-error line. */
export function registrationFailure(stderr: string, code: number | null): string {
  const lines = stderr
    .trim()
    .split("\n")
    .filter((line) => line.trim() !== "");
  return lines.at(-1) ?? `drovik agent enroll exited ${code ?? "?"} without a message`;
}

/**
 * Whether a status notice set at step `setAt` no longer holds at step `now`: it
 * may show on its own step and the next one, never after the wizard went back,
 * and never once the sign-in has expired.
 */
export function isStatusStale(setAt: number, now: number, sessionExpired: boolean): boolean {
  return sessionExpired || now < setAt || now > setAt + 1;
}
