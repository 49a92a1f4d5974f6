// The machine state that `desktop_state` answers, as far as the page reads it,
// and the values the page derives from it.
import { agentLabels, isKnownAgent, knownAgent } from "./agents";

export interface HostRecord {
  agent_key?: unknown;
  org_slug?: unknown;
  workspace_slug?: unknown;
  harnesses?: unknown;
  host_status?: unknown;
  managed?: unknown;
  port?: unknown;
  revoked_at?: unknown;
  [key: string]: unknown;
}

export interface DaemonStatus {
  uptime_s?: unknown;
  spool_depth?: unknown;
  last_ingest_at?: unknown;
  last_refused_at?: unknown;
  last_error?: unknown;
  [key: string]: unknown;
}

export interface InstallReport {
  state: string;
  dir: string;
  files: string[];
  skipped: string[];
  profile: string | null;
  path_updated: boolean;
  note: string;
}

export interface DesktopState {
  platform: string;
  arch: string;
  app_version: string;
  config: {
    path: string;
    logged_in: boolean;
    org_slug: string | null;
    workspace_slug: string | null;
    api_url: string;
    app_url: string;
  };
  host: HostRecord | null;
  host_error: string | null;
  host_path: string;
  daemon: DaemonStatus | null;
  log_path: string;
  log_present: boolean;
  sidecar_dir: string | null;
  sidecar_transient: boolean;
  bin_dir: string | null;
  drovik_on_path: string | null;
  lumbo_on_path: string | null;
  cli_install_dir: string;
  cli_links_present: boolean;
  cli_install: InstallReport;
}

/** The machine state without the collector's answer. */
export type MachineFacts = Omit<DesktopState, "daemon">;

export function withoutCollector(state: DesktopState | null): MachineFacts | null {
  if (state === null) return null;
  const { daemon: _daemon, ...facts } = state;
  return facts;
}

/** The host record when the enrollment is active (present and not revoked). */
export function activeHost(state: MachineFacts | null | undefined): HostRecord | undefined {
  const host = state?.host;
  if (!host || typeof host !== "object") return undefined;
  return host.revoked_at === undefined || host.revoked_at === null ? host : undefined;
}

export function text(value: unknown): string | undefined {
  return typeof value === "string" ? value : undefined;
}

/** The host's harness ids that the page knows, in enrollment order. */
export function hostAgents(host: HostRecord | undefined): string[] {
  return Array.isArray(host?.harnesses) ? host.harnesses.filter(isKnownAgent) : [];
}

export function collectorPhrase(daemonUp: boolean, port: unknown): string {
  return `${daemonUp ? "running on" : "not answering on"} 127.0.0.1:${String(port)}`;
}

const CLIENT_ATTESTED = "client-attested (the hooks the agents honour)";
const SERVER_CHECKED = "checked on the server for the Drovik tools they call";

/** How the enrollment's agents are held to the policy, by the kinds among them. */
export function enforcementPhrase(harnesses: readonly unknown[]): string {
  const kinds = new Set(harnesses.filter(isKnownAgent).map((id) => knownAgent(id)!.kind));
  if (kinds.has("harness") && kinds.has("gateway")) {
    return `wrapped agents are ${CLIENT_ATTESTED}, and connected apps are ${SERVER_CHECKED}`;
  }
  if (kinds.has("gateway")) return `connected apps are ${SERVER_CHECKED}`;
  return `enforcement is ${CLIENT_ATTESTED}`;
}

export interface InstallResult {
  state: string;
  files: string[];
  skipped: string[];
  dir: string;
  note: string;
  profile?: string | null;
  on_path?: boolean;
}

/** The status line after linking the tools: what happened, once, and whether new terminals find them. */
export function linkMessage(result: InstallResult): string {
  if (result.state === "skipped" || (result.files.length === 0 && result.skipped.length > 0)) {
    return `Nothing was linked. ${result.skipped.join(". ")}.`;
  }
  if (result.files.length === 0) return result.note;
  const n = result.files.length;
  const linked = `Linked ${n} tool${n === 1 ? "" : "s"} into ${result.dir}`;
  const skipped = result.skipped.length > 0 ? ` Skipped ${result.skipped.join(". ")}.` : "";
  if (typeof result.profile === "string" && result.profile !== "") {
    return `${linked} and added it to PATH in ${result.profile}. New terminals will find the tools.${skipped}`;
  }
  if (result.on_path === true) return `${linked}, which is already on PATH. New terminals will find the tools.${skipped}`;
  return `${linked}. New terminals find them once ${result.dir} is on PATH.${skipped}`;
}

/** The web-app address of the enrolled workspace, or undefined without an active enrollment. */
export function workspaceAddress(state: MachineFacts | null | undefined): string | undefined {
  const host = activeHost(state);
  if (!state || !host) return undefined;
  const base = state.config.app_url.replace(/\/+$/, "");
  return `${base}/${encodeURIComponent(String(host.org_slug))}/${encodeURIComponent(String(host.workspace_slug))}`;
}

/** "drovik" and the arguments before the first flag: how a failed command is named. */
export function commandName(args: readonly string[]): string {
  const firstFlag = args.findIndex((arg) => arg.startsWith("-"));
  return ["drovik", ...(firstFlag < 0 ? args : args.slice(0, firstFlag))].join(" ");
}

export function exitedMessage(args: readonly string[], code: number | null): string {
  return `${commandName(args)} exited ${code ?? "?"}. See the output below.`;
}

/**
 * The notice for an address the browser could not be given. The opener's own
 * text usually names the address again ("cannot open {address}: …"); the
 * notice names it once, so only the reason is kept.
 */
export function openFailedMessage(address: string, error: string): string {
  const repeated = `${address}: `;
  const at = error.indexOf(repeated);
  const reason = at >= 0 ? error.slice(at + repeated.length) : error;
  return `Could not open ${address} in your browser: ${reason}. Copy the address into a browser instead.`;
}

export function registeredDetail(ids: readonly string[]): string {
  return `Registered ${agentLabels(ids)} with Drovik.`;
}
