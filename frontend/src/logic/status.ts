// The texts of the "This machine" panel and the header's status line, from the
// machine state and the agent status document. A value missing from a record is
// left out (or shown as "—" where the line would otherwise be empty), never as
// "undefined" or "null".
import { type DeliveryLight, deliveryLight, relativeTime } from "./delivery";
import { agentLabel } from "./agents";
import { counted } from "./counts";
import type { AgentStatus, ServiceState } from "./documents";
import type { DaemonStatus, DesktopState, HostRecord } from "./machine";

export const RETRY_SOON_MS = 60_000;
export const POLICY_VALUE_EXCERPT = 64;

type Obj = Record<string, unknown>;

function isObject(value: unknown): value is Obj {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function count(value: unknown): number | undefined {
  return typeof value === "number" && Number.isFinite(value) ? value : undefined;
}

/** A scalar as text, or undefined when the record holds nothing showable. */
export function shown(value: unknown): string | undefined {
  if (typeof value === "string") return value;
  if (typeof value === "number" && Number.isFinite(value)) return String(value);
  if (typeof value === "boolean") return String(value);
  return undefined;
}

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

/** " 3 refused events held. …" (with its leading space), or "" when nothing is held. */
export function refusalBacklog(daemon: DaemonStatus | null | undefined, now = Date.now()): string {
  const refused = isObject(daemon) ? daemon.refused : undefined;
  if (!isObject(refused)) return "";
  const total = count(refused.total);
  if (total === undefined || total === 0) return "";
  const held = `${plural(total, "refused event")} held`;
  const retryable = count(refused.retryable) ?? 0;
  if (retryable === 0 || refused.next_retry_at === null || refused.next_retry_at === undefined) {
    return ` ${held}. None can be sent again.`;
  }
  const at = typeof refused.next_retry_at === "string" ? Date.parse(refused.next_retry_at) : Number.NaN;
  const d = at - now;
  let wait: string;
  if (Number.isNaN(d) || d <= RETRY_SOON_MS) wait = "within a minute";
  else if (d < 3_600_000) wait = `in ${Math.ceil(d / 60_000)}m`;
  else wait = `in ${Math.ceil(d / 3_600_000)}h`;
  const which = retryable >= total ? (total === 1 ? "It" : "They") : `${retryable} of them`;
  return ` ${held}. ${which} will be retried ${wait}.`;
}

const OBSERVE =
  "observe: Drovik records what the policy would decide on a governed call and lets it go ahead. Budget and model limits still apply to model calls routed through Drovik.";
const ENFORCE =
  "enforce: the policy can deny a governed call or ask first. Budget and model limits also apply to model calls routed through Drovik.";

/** What the policy mode of the enrollment's bundle means. */
export function policyModeText(mode: unknown): string {
  if (mode === "observe") return OBSERVE;
  if (mode === "enforce") return ENFORCE;
  let value: string;
  // The state report fills a bundle's missing mode with null: that is "not set" too.
  if (mode === undefined || mode === null) value = "not set";
  else if (typeof mode === "string" && /^[!-~]+$/.test(mode)) value = mode;
  else value = JSON.stringify(mode) ?? "not set";
  if (value.length > POLICY_VALUE_EXCERPT) value = `${value.slice(0, POLICY_VALUE_EXCERPT)}...`;
  return `unknown policy mode: ${value}`;
}

/** "systemd running", "process installed, stopped", "systemd state unknown: …". */
export function serviceStateText(service: ServiceState): string {
  let state: string;
  if (service.running === null) state = service.detail !== undefined ? `state unknown: ${service.detail}` : "state unknown";
  else if (service.running) state = "running";
  else if (service.installed) state = "installed, stopped";
  else state = "not installed";
  return `${service.kind} ${state}`;
}

/** The model proxy and, per enrolled harness, the tier its runs come in at. */
export function gatewayPhrase(
  host: HostRecord | undefined,
  doc: AgentStatus | null | undefined,
  collectorUp: boolean,
): string {
  const known = doc !== null && doc !== undefined && collectorUp;
  let phrase: string;
  if (doc?.gateway) {
    phrase = `model proxy ${doc.gateway.listening ? `listening on 127.0.0.1:${doc.gateway.port}` : "not listening"}`;
  } else if (!known) {
    phrase = "model proxy unknown";
  } else {
    phrase = "not available on this build";
  }
  const ids = Array.isArray(host?.harnesses) ? host.harnesses.filter((id): id is string => typeof id === "string") : [];
  if (ids.length === 0) return phrase;
  const tiers = ids.map((id) => `${agentLabel(id)}: ${known ? (doc?.tiers?.[id] ?? "no run yet") : "unknown"}`);
  return `${phrase}; ${tiers.join(", ")}`;
}

/** The "Collector" line of This machine. */
export function collectorLine(
  host: HostRecord,
  daemon: DaemonStatus | null | undefined,
  doc: AgentStatus | null | undefined,
): string {
  const port = shown(host.port);
  const where = port !== undefined ? `127.0.0.1:${port}` : "127.0.0.1";
  let line: string;
  if (isObject(daemon)) {
    const uptime = count(daemon.uptime_s);
    const waiting = count(daemon.spool_depth) ?? 0;
    const sent = daemon.last_ingest_at ? `last sent ${relativeTime(daemon.last_ingest_at)}` : "nothing sent yet";
    line = `up ${uptime ?? "?"}s on ${where}, ${counted(waiting, "event")} waiting to send, ${sent}`;
  } else {
    line = `not answering on ${where}`;
  }
  return doc?.service ? `${line} · ${serviceStateText(doc.service)}` : line;
}

/** The "Status" line: host_status and ", managed". */
export function hostStatusLine(host: HostRecord): string {
  const parts = [shown(host.host_status), host.managed === true ? "managed" : undefined].filter(
    (part): part is string => part !== undefined && part !== "",
  );
  return parts.length > 0 ? parts.join(", ") : "—";
}

/** The "Bundle" line: policy version and when it was fetched. */
export function bundleLine(host: HostRecord): string {
  const bundle = isObject(host.bundle) ? host.bundle : {};
  const version = shown(bundle.version);
  const fetched = `fetched ${relativeTime(host.bundle_fetched_at ?? undefined)}`;
  return version !== undefined ? `policy v${version}, ${fetched}` : `policy version unknown, ${fetched}`;
}

/** "acme/platform", with "—" for a missing half. */
export function reportsTo(host: HostRecord): string {
  return `${shown(host.org_slug) ?? "—"}/${shown(host.workspace_slug) ?? "—"}`;
}

/** The "Signed in" line. */
export function signedInLine(state: DesktopState, signedIn: boolean, sessionExpired: boolean): string {
  if (signedIn) {
    return `${state.config.org_slug || "—"} · CLI default workspace ${state.config.workspace_slug || "—"}`;
  }
  if (sessionExpired) return "session expired (sign in to change the workspace)";
  return "not signed in";
}

export type HeaderDot = DeliveryLight["light"] | "neutral";

/** The header's status line without the version, and its dot. */
export function headerStatus(
  state: DesktopState | null | undefined,
  host: HostRecord | undefined,
  now = Date.now(),
): { text: string; dot: HeaderDot; light?: DeliveryLight } {
  if (!state || !host) return { text: "not set up", dot: "neutral" };
  const active = host.host_status === "active";
  const light = deliveryLight(state.daemon, now);
  const dot: HeaderDot = active ? light.light : "neutral";
  if (!state.daemon) return { text: "enrolled · collector not answering", dot, light: active ? light : undefined };
  const detail = active ? light.label.toLowerCase() : shown(host.host_status);
  return {
    text: detail !== undefined && detail !== "" ? `collector running · ${detail}` : "collector running",
    dot,
    light: active ? light : undefined,
  };
}
