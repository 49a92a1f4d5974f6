// Values behind the panels that change the machine: the workspace move, the
// command-line links and the report of the linking at launch, the hooks that
// point at another copy of the tools, removing one agent, and the collector log.
import type { HostRecord, MachineFacts } from "./machine";

export const CONFIRM_GUARD_MS = 500;
export const LOG_TAIL_LINES = 120;

/** A confirming click counts only once the guard time has passed since the step was entered. */
export function confirmAccepted(enteredAt: number, clickedAt: number): boolean {
  return clickedAt - enteredAt >= CONFIRM_GUARD_MS;
}

function text(value: unknown): string | undefined {
  return typeof value === "string" && value !== "" ? value : undefined;
}

function strings(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((item): item is string => typeof item === "string") : [];
}

export interface Target {
  chosenOrg?: string;
  chosenWorkspace?: string;
  orgChangedWithoutWorkspace: boolean;
}

/** Whether the picked organization or workspace is another than the enrollment's. */
export function targetDiffers(host: HostRecord, target: Target): boolean {
  if (target.orgChangedWithoutWorkspace) return false;
  return (
    (target.chosenOrg !== undefined && target.chosenOrg !== host.org_slug) ||
    (target.chosenWorkspace !== undefined && target.chosenWorkspace !== host.workspace_slug)
  );
}

/** The arguments of `drovik agent reassign` that move the enrollment to the picked target. */
export function reassignArgs(host: HostRecord, target: Target, makeDefault: boolean): string[] {
  const args = ["agent", "reassign"];
  const org = target.chosenOrg ?? text(host.org_slug);
  if (org !== undefined && org !== host.org_slug) args.push("--org", org);
  if (targetDiffers(host, target)) {
    const workspace = target.chosenWorkspace ?? text(host.workspace_slug);
    if (workspace !== undefined) args.push("--workspace", workspace);
  }
  if (makeDefault) args.push("--default");
  return args;
}

/** Removing one agent: unenroll when it is the last, else reassign to the others (after a sign-in check). */
export function removalPlan(host: HostRecord, id: string): { args: string[]; last: boolean; remaining: string[] } {
  const remaining = strings(host.harnesses).filter((item) => item !== id);
  if (remaining.length === 0) return { args: ["agent", "unenroll", "--harness", id], last: true, remaining };
  return { args: ["agent", "reassign", "--harness", remaining.join(",")], last: false, remaining };
}

/** Adding one agent: the enrolled ids followed by the new one. */
export function addArgs(host: HostRecord, id: string): string[] {
  return ["agent", "reassign", "--harness", [...strings(host.harnesses), id].join(",")];
}

export function subscriptionArgs(id: string): string[] {
  return ["credential", "login", "--harness", id];
}

/** Whether the app's links are in place: the state's own field wins over what PATH shows. */
export function linksPresent(state: MachineFacts): boolean {
  if (typeof state.cli_links_present === "boolean") return state.cli_links_present;
  return Boolean(state.drovik_on_path) || Boolean(state.lumbo_on_path);
}

interface LaunchRecord {
  state?: unknown;
  files?: unknown;
  dir?: unknown;
  note?: unknown;
  profile?: unknown;
  skipped?: unknown;
  reapply?: unknown;
  chosen?: unknown;
}

function reapplyState(report: LaunchRecord): string | undefined {
  const reapply = report.reapply;
  return typeof reapply === "object" && reapply !== null ? text((reapply as Record<string, unknown>).state) : undefined;
}

/**
 * What the last linking did, in one or two sentences; undefined without a
 * record. `byHand`: the record is of a link or removal made from this page, not
 * of the launch.
 */
export function launchMessage(report: LaunchRecord | null | undefined, byHand = false): string | undefined {
  if (!report || typeof report !== "object") return undefined;
  const files = strings(report.files);
  const skipped = strings(report.skipped);
  const dir = text(report.dir) ?? "the link folder";
  const note = text(report.note) ?? "";
  const F = files.length > 0 ? files.join(", ") : "nothing";
  const P = text(report.profile) !== undefined ? ` Updated ${report.profile as string}.` : "";
  const S = skipped.length > 0 ? ` Skipped ${skipped.join(", ")}.` : "";
  const reapply = reapplyState(report);
  const M = reapply === "moved" ? " The hooks and the collector were moved to this version." : "";
  const when = byHand ? "" : " on launch";
  switch (report.state) {
    case "linked":
      return files.length > 0
        ? `Linked ${F} into ${dir}${when}.${P}${S}${M}${byHand ? NEW_TERMINALS : ""}`
        : `Already on PATH in ${dir}.${P}${S}${M}`;
    case "already":
      return `Already on PATH in ${dir}.${S}${M}`;
    case "skipped":
      return `Skipped linking${when}: ${note}`;
    case "opted_out":
      // The record's own note names a button this page does not have.
      return byHand
        ? `Not linked: you removed the links, so Drovik leaves them unlinked when it opens. Use "Link into ${dir}" to link them again.${S}`
        : report.chosen === false
          ? `Not linked: no agent was found here when Drovik opened. Use "Link into ${dir}" to link the tools.${S}${M}`
          : `Not linked: you opted out. Use "Link into ${dir}" to link the tools.${S}${M}`;
    case "failed":
      return reapply === "failed"
        ? `Linked into ${dir}, but the hooks and the collector were not moved to this version.`
        : `Could not link into ${dir}: ${note}`;
    case "pending":
      return "Linking on launch…";
    default:
      return note !== "" ? note : undefined;
  }
}

const NEW_TERMINALS = " New terminals will find the tools.";

/** The note of a launch whose move of the hooks and the collector failed. */
export function reapplyFailure(report: LaunchRecord | null | undefined): string | undefined {
  if (!report || typeof report !== "object") return undefined;
  return reapplyState(report) === "failed" ? (text(report.note) ?? "") : undefined;
}

/** The program a hook command runs: quoted path, else the first word, else the whole command. */
export function hookProgram(command: string): string {
  const single = /^'([^']*)'/.exec(command);
  if (single) return single[1];
  const double = /^"([^"]*)"/.exec(command);
  if (double) return double[1];
  const word = /^\S+/.exec(command);
  return word ? word[0] : command;
}

/** Why the hooks or the collector should be re-applied from this app, if they should. */
export function hookDriftMessage(host: HostRecord, state: MachineFacts): string | undefined {
  const binDir = state.bin_dir;
  const command = text(host.hook_command);
  if (binDir === null || binDir === undefined || command === undefined) return undefined;
  const inBinDir = command.includes(binDir);
  if (!/drovik/i.test(command) && !inBinDir) return undefined;
  if (!inBinDir) {
    return `The hooks run ${hookProgram(command)}, not the tools in this app (${binDir}). Re-apply to point them here.`;
  }
  if (host.wrapper_version === state.app_version) return undefined;
  const from = text(host.wrapper_version) ?? "an unknown version";
  return `The collector was set up by ${from === "an unknown version" ? from : `version ${from}`} and this app is ${state.app_version}. Re-apply to restart it on this version.`;
}

const PROFILE_NAME = /^\.(zshenv|zprofile|bash_profile|bash_login|profile|bashrc)$|\.fish$/;

function parentOf(path: string): string {
  const trimmed = path.replace(/\/+$/, "");
  return trimmed.slice(0, Math.max(trimmed.lastIndexOf("/"), 0));
}

/**
 * The status after removing the links. The answer lists links, the profiles
 * whose PATH lines came out, and emptied folders the installer had made; a
 * profile the installer created can come back twice (cleaned, then deleted).
 */
export function removedLinksMessage(paths: unknown, linkDir?: string): string {
  const list = [...new Set(strings(paths))];
  const dir = linkDir?.replace(/\/+$/, "");
  const links = list.filter((path) => dir === undefined || parentOf(path) === dir);
  const profiles = list.filter((path) => !links.includes(path) && PROFILE_NAME.test(path.slice(path.lastIndexOf("/") + 1)));
  const rest = list.filter((path) => !links.includes(path) && !profiles.includes(path));
  if (list.length === 0) return "No PATH links to remove.";
  const parts = [
    links.length > 0 ? `Removed PATH links: ${links.join(", ")}.` : "No PATH links were in place.",
    profiles.length > 0 ? `Took Drovik's PATH lines out of ${profiles.join(", ")}.` : "",
    rest.length > 0 ? `Also removed ${rest.join(", ")}, which Drovik had made and no longer holds anything.` : "",
  ];
  return parts.filter((part) => part !== "").join(" ");
}

/** The error after neither opening nor revealing the log worked. */
export function openLogFailure(path: string, openError: string, revealError: string): string {
  return `Could not open ${path}: ${revealError} (${openError}). Open it from your file manager or a terminal instead.`;
}

export type LogView = { kind: "reading" } | { kind: "failed"; error: string } | { kind: "text"; text: string };

export function logView(value: { ok: true; text: string } | { ok: false; error: string } | null): LogView {
  if (value === null) return { kind: "reading" };
  return value.ok ? { kind: "text", text: value.text === "" ? "(empty)" : value.text } : { kind: "failed", error: value.error };
}

/** What the collector's row offers: a restart when it is down or stopped, a line when there is none to restart. */
export function collectorRemedy(
  daemonUp: boolean,
  service: { installed: boolean; running: boolean | null } | undefined,
): { restart: boolean; advice?: string } {
  if (service !== undefined && !service.installed) {
    return {
      restart: false,
      advice: "No collector is installed on this machine. Run drovik agent enroll in a terminal to install it and start it.",
    };
  }
  return { restart: !daemonUp || service?.running === false };
}

/** The outcome of "Restart collector", from the answer of the restart. */
export function collectorRestartOutcome(answer: unknown): string {
  if (answer === "restarted") return "Restarted the collector. It answers again within a few seconds.";
  if (answer === "not_running") {
    return "The collector's service is stopped, so there was nothing to restart. Run drovik agent enroll in a terminal to start it again.";
  }
  return `The collector was not restarted (${typeof answer === "string" ? answer : JSON.stringify(answer)}).`;
}

export function collectorRestartFailure(error: string): string {
  return `The collector did not restart: ${error}. Nothing else was changed; run drovik agent enroll in a terminal to set it up again.`;
}
