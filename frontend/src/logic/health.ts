// The "AI apps on this machine" list: one row per known agent and per agent
// only the collector knows, each with its health, summary and details.
import { KNOWN_AGENTS, type AgentKind, knownAgent } from "./agents";
import { countedLabel } from "./counts";
import { STALE_DELIVERY_MS, relativeTime } from "./delivery";
import type { AgentStatus, HookPresence } from "./documents";
import type { DaemonStatus, HostRecord } from "./machine";

export const IDLE_AGENT_MS = 604_800_000;

export type Health = "healthy" | "unknown" | "idle" | "pending" | "degraded" | "down" | "not_wrapped";

export const HEALTH_LABELS: Record<Health, string> = {
  healthy: "Healthy",
  unknown: "Unknown",
  idle: "Idle",
  pending: "Sending",
  degraded: "Needs attention",
  down: "Collector down",
  not_wrapped: "Not wrapped",
};

/** The order in which the agents summary counts healths. */
const SUMMARY_ORDER: Health[] = ["healthy", "unknown", "idle", "pending", "degraded", "down"];

export const TIER_TEXTS: Record<AgentKind, { label: string; records: string; omits: string }> = {
  harness: {
    label: "Wrapped",
    records: "Every action this agent takes, including the commands it runs and the files it changes.",
    omits: "Drovik does not run this agent, so the record is what the agent reported. Remove its hooks and it stops reporting.",
  },
  gateway: {
    label: "Connected",
    records: "The Drovik tools this app calls, and the ones it was refused.",
    omits: "Not your prompts, not the model's replies, and nothing this app does through any other tool.",
  },
};

export interface AgentRow {
  key: string;
  label: string;
  kind: "harness" | "connected" | "custom";
  wrapped: boolean;
  health: Health;
  summary: string;
  details: string[];
  tier: AgentKind;
  subscriptionLogin: boolean;
}

type Obj = Record<string, unknown>;
const isObject = (value: unknown): value is Obj => typeof value === "object" && value !== null && !Array.isArray(value);

function parseTime(value: unknown): number | undefined {
  if (typeof value !== "string") return undefined;
  const ms = Date.parse(value);
  return Number.isNaN(ms) ? undefined : ms;
}

function number(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

/** The delivery fields of the collector that the health rule reads. */
export interface Delivery {
  collectorUp: boolean;
  lastIngest: unknown;
  waiting: number;
  lastError: string | undefined;
  lastRefusal: unknown;
}

export function deliveryOf(daemon: DaemonStatus | null | undefined): Delivery {
  const up = isObject(daemon);
  return {
    collectorUp: up,
    lastIngest: up ? daemon.last_ingest_at : undefined,
    waiting: up ? number(daemon.spool_depth) : 0,
    lastError: up && typeof daemon.last_error === "string" && daemon.last_error !== "" ? daemon.last_error : undefined,
    lastRefusal: up ? daemon.last_refused_at : undefined,
  };
}

export interface HealthInput extends Delivery {
  hooks: HookPresence | undefined;
  /** Whether missing hook presence reads as "hooks unknown" (not for agents without hooks). */
  countHooks: boolean;
  lastRun: unknown;
}

/** Health and summary of a wrapped agent, the first rule that applies. */
export function agentHealth(input: HealthInput, now = Date.now()): { health: Health; summary: string } {
  if (!input.collectorUp) return { health: "down", summary: "collector not answering" };
  if (input.hooks && !input.hooks.complete) {
    return { health: "degraded", summary: `${plural(input.hooks.missing.length, "hook")} missing` };
  }
  const ingest = parseTime(input.lastIngest);
  if (input.lastError !== undefined && input.waiting > 0) {
    return ingest !== undefined && now - ingest <= STALE_DELIVERY_MS
      ? { health: "pending", summary: "retrying; the reason is under Delivery" }
      : { health: "degraded", summary: "not sending; the reason is under Delivery" };
  }
  if (input.lastRun !== undefined && input.lastRun !== null) {
    const run = parseTime(input.lastRun);
    const ran = relativeTime(input.lastRun, now);
    if (run !== undefined && now - run > IDLE_AGENT_MS) return { health: "idle", summary: `last run ${ran}` };
    const refusal = parseTime(input.lastRefusal);
    if (refusal !== undefined && (ingest === undefined || ingest < refusal)) {
      return { health: "degraded", summary: "events refused since the last delivery" };
    }
    const delivered = input.waiting === 0 && ingest !== undefined && run !== undefined && ingest >= run;
    const clean = input.waiting === 0 && input.lastError === undefined;
    if (delivered || clean) {
      return input.countHooks && !input.hooks
        ? { health: "unknown", summary: `hooks unknown; last run ${ran}` }
        : { health: "healthy", summary: `last run ${ran} · delivered to Drovik` };
    }
    const old = run !== undefined && now - run > STALE_DELIVERY_MS;
    return { health: old ? "degraded" : "pending", summary: "recorded, waiting to send" };
  }
  return { health: "idle", summary: "wrapped · no runs recorded yet" };
}

const HOOK_FIELDS: Record<string, keyof AgentStatus> = {
  "claude-code": "hooks",
  codex: "codexHooks",
  cursor: "cursorHooks",
  nimbra: "nimbraHooks",
};
const VERSION_FIELDS: Record<string, string> = {
  "claude-code": "claude_version",
  codex: "codex_version",
  cursor: "cursor_version",
  nimbra: "nimbra_version",
};

function hooksOf(doc: AgentStatus | null | undefined, id: string): HookPresence | undefined {
  const field = HOOK_FIELDS[id];
  return field ? (doc?.[field] as HookPresence | undefined) : undefined;
}

/** The credential note of a harness row, and whether "Use my subscription" applies. */
export function credentialNote(
  doc: AgentStatus | null | undefined,
  id: string,
): { note?: string; subscription: boolean } {
  const base = doc?.modelBaseUrls?.find((entry) => entry.harness === id);
  const credential = doc?.modelCredentials?.find((entry) => entry.harness === id);
  const routed = base !== undefined && base.ours && !base.shadowed;
  if (!credential) return { subscription: false };
  if (routed) {
    if (credential.brokered) return { note: "credential brokered by the gateway", subscription: false };
    const notes: Record<string, string> = {
      subscription_login: "own ChatGPT login crosses the proxy (use your subscription to broker it)",
      symlink: "own credential crosses the proxy (settings file is a symlink)",
      no_file: "own credential crosses the proxy (no settings file yet)",
    };
    return { note: notes[credential.reason ?? ""] ?? "own credential crosses the proxy", subscription: true };
  }
  if (credential.brokered && base !== undefined) {
    return { note: "credential brokered, but model calls are not routed to the gateway, so they fail", subscription: false };
  }
  return { subscription: false };
}

interface CollectorAgent {
  runtime: string;
  key?: string;
  label?: string;
  last_seen_at?: unknown;
}

function collectorAgents(daemon: DaemonStatus | null | undefined): CollectorAgent[] {
  if (!isObject(daemon) || !Array.isArray(daemon.agents)) return [];
  return daemon.agents.filter(
    (entry): entry is CollectorAgent => isObject(entry) && typeof entry.runtime === "string",
  );
}

function harnessRow(
  id: string,
  label: string,
  host: HostRecord | undefined,
  doc: AgentStatus | null | undefined,
  daemon: DaemonStatus | null | undefined,
  now: number,
): AgentRow {
  const harnesses = Array.isArray(host?.harnesses) ? host.harnesses : [];
  const wrapped = harnesses.includes(id);
  const entry = collectorAgents(daemon).find((agent) => agent.runtime === id);
  const hooks = hooksOf(doc, id);
  const details: string[] = [];
  const version = host?.[VERSION_FIELDS[id]];
  if (typeof version === "string" && version !== "") details.push(`${label} ${version}`);
  if (hooks) details.push(hooks.complete ? "hooks complete" : `hooks missing: ${hooks.missing.join(", ")}`);
  const credential = credentialNote(doc, id);
  if (credential.note) details.push(credential.note);
  let health: Health;
  let summary: string;
  if (!wrapped) {
    health = "not_wrapped";
    summary = entry ? `not wrapped · last seen ${relativeTime(entry.last_seen_at, now)}` : "not wrapped";
  } else {
    ({ health, summary } = agentHealth(
      { ...deliveryOf(daemon), hooks, countHooks: true, lastRun: entry?.last_seen_at },
      now,
    ));
  }
  return {
    key: id,
    label,
    kind: "harness",
    wrapped,
    health,
    summary,
    details,
    tier: "harness",
    subscriptionLogin: wrapped && (id === "claude-code" || id === "codex") && credential.subscription,
  };
}

interface ConnectedRecord {
  client: string;
  calls?: unknown;
  refused?: unknown;
  last_seen_at?: unknown;
}

function connectedRow(
  id: string,
  label: string,
  host: HostRecord | undefined,
  doc: AgentStatus | null | undefined,
  daemon: DaemonStatus | null | undefined,
  now: number,
): AgentRow {
  const harnesses = Array.isArray(host?.harnesses) ? host.harnesses : [];
  const wrapped = harnesses.includes(id);
  const up = isObject(daemon);
  const record = up && Array.isArray(daemon.connected)
    ? (daemon.connected.find((entry) => isObject(entry) && entry.client === "claude-ai") as ConnectedRecord | undefined)
    : undefined;
  const entry = doc?.claudeDesktop;
  const details: string[] = [];
  if (record) {
    details.push(`${plural(number(record.calls), "tool call")} through Drovik`);
    if (number(record.refused) > 0) details.push(`${number(record.refused)} refused by its mandate`);
  }
  if (entry && entry.otherServerNames.length > 0) {
    details.push(`${plural(entry.otherServerNames.length, "other MCP server")} in this app that Drovik does not see`);
  }
  let health: Health;
  let summary: string;
  if (!wrapped) {
    health = "not_wrapped";
    summary = "not connected";
  } else if (!up) {
    health = "down";
    summary = "collector not answering, so this app has no Drovik tools";
  } else if (entry && !entry.present) {
    health = "degraded";
    summary = entry.foreignEnrollment
      ? "an entry from an earlier enrollment is still in this app; reconnect it"
      : "connected, but the entry is missing from this app's config";
  } else if (!record) {
    health = "idle";
    summary = "connected · no tool calls yet. Restart the app if you just connected it.";
  } else if (!entry) {
    health = "unknown";
    summary = `entry unknown; last tool call ${relativeTime(record.last_seen_at, now)}`;
  } else {
    health = "healthy";
    summary = `last tool call ${relativeTime(record.last_seen_at, now)}`;
  }
  return { key: id, label, kind: "connected", wrapped, health, summary, details, tier: "gateway", subscriptionLogin: false };
}

/** Every row of the list, in display order, for this render. */
export function agentRows(
  host: HostRecord | undefined,
  doc: AgentStatus | null | undefined,
  daemon: DaemonStatus | null | undefined,
  now = Date.now(),
): AgentRow[] {
  const rows = KNOWN_AGENTS.map((agent) =>
    agent.kind === "harness"
      ? harnessRow(agent.id, agent.label, host, doc, daemon, now)
      : connectedRow(agent.id, agent.label, host, doc, daemon, now),
  );
  if (!isObject(daemon)) return rows;
  for (const entry of collectorAgents(daemon)) {
    if (knownAgent(entry.runtime)) continue;
    const key = typeof entry.key === "string" && entry.key !== "" ? entry.key : entry.runtime;
    const label = typeof entry.label === "string" && entry.label !== "" ? entry.label : key;
    const { health, summary } = agentHealth(
      { ...deliveryOf(daemon), hooks: undefined, countHooks: false, lastRun: entry.last_seen_at },
      now,
    );
    rows.push({
      key,
      label,
      kind: "custom",
      wrapped: true,
      health,
      summary,
      details: ["reports its own steps"],
      tier: "harness",
      subscriptionLogin: false,
    });
  }
  return rows;
}

/** "3 agents wrapped · 2 healthy · 1 needs attention", over the wrapped rows. */
export function agentsSummary(rows: readonly AgentRow[]): string {
  const wrapped = rows.filter((row) => row.wrapped);
  if (wrapped.length === 0) return "no agents wrapped yet";
  const counts = SUMMARY_ORDER.flatMap((health) => {
    const n = wrapped.filter((row) => row.health === health).length;
    return n > 0 ? [countedLabel(n, HEALTH_LABELS[health].toLowerCase())] : [];
  });
  return [`${plural(wrapped.length, "agent")} wrapped`, ...counts].join(" · ");
}
