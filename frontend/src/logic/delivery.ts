// How well the collector is getting events to the service: the light shown in
// the header, with the relative times its texts use.
import type { DaemonStatus } from "./machine";
import { counted } from "./counts";

export const STALE_DELIVERY_MS = 600_000;
export const RECENT_REFUSAL_MS = 3_600_000;
const REASON_EXCERPT = 120;

function parseTime(value: unknown): number | undefined {
  if (typeof value !== "string") return undefined;
  const ms = Date.parse(value);
  return Number.isNaN(ms) ? undefined : ms;
}

/** "12s ago", "3m ago", "5h ago", "2d ago"; "never" without a time; unparseable text as it stands. */
export function relativeTime(value: unknown, now = Date.now()): string {
  if (value === undefined || value === null) return "never";
  const ms = parseTime(value);
  if (ms === undefined) return String(value);
  const s = Math.max(0, Math.floor((now - ms) / 1000));
  if (s < 60) return `${s}s ago`;
  if (s < 3600) return `${Math.floor(s / 60)}m ago`;
  if (s < 86400) return `${Math.floor(s / 3600)}h ago`;
  return `${Math.floor(s / 86400)}d ago`;
}

/** Turns the collector's last error into a reason: the service's own message when it gave one. */
export function reasonFromError(error: string): string {
  const match = /answered (\d{3}): ([\s\S]*)$/.exec(error);
  if (!match) {
    // "POST http://127.0.0.1:…/v1/ingest/runs failed: connection refused": the request is the collector's business.
    const transport = /^[A-Z]+ \S+ failed: ([\s\S]+)$/.exec(error);
    return transport ? `Could not reach Drovik: ${transport[1].trim()}` : error;
  }
  const [, status, rest] = match;
  let reason: string | undefined;
  try {
    const body: unknown = JSON.parse(rest);
    const obj = typeof body === "object" && body !== null ? (body as Record<string, unknown>) : {};
    const inner = typeof obj.error === "object" && obj.error !== null ? (obj.error as Record<string, unknown>) : {};
    reason = [inner.message, obj.message, inner.code].find((candidate) => typeof candidate === "string") as
      | string
      | undefined;
    if (reason === undefined && typeof obj.error === "string") reason = obj.error;
  } catch {
    reason = rest.slice(0, REASON_EXCERPT);
  }
  return `Drovik answered ${status}: ${reason ?? "no reason given"}`;
}

export type Light = "green" | "yellow" | "red";

export interface DeliveryLight {
  light: Light;
  label: string;
  summary: string;
}

export function deliveryLight(daemon: DaemonStatus | null | undefined, now = Date.now()): DeliveryLight {
  if (!daemon || typeof daemon !== "object") {
    return { light: "red", label: "Collector down", summary: "The collector is not answering on this machine." };
  }
  const ingest = parseTime(daemon.last_ingest_at);
  const refusal = parseTime(daemon.last_refused_at);
  const waiting = typeof daemon.spool_depth === "number" ? daemon.spool_depth : 0;
  const lastError = typeof daemon.last_error === "string" && daemon.last_error !== "" ? daemon.last_error : undefined;

  let retrying = "";
  if (lastError !== undefined && waiting > 0) {
    const reason = reasonFromError(lastError).replace(/\.$/, "");
    if (ingest === undefined || now - ingest > STALE_DELIVERY_MS) {
      return {
        light: "red",
        label: "Not sending",
        summary: `${counted(waiting, "event")} waiting and none accepted since ${relativeTime(daemon.last_ingest_at, now)}. ${reason}. The collector keeps retrying.`,
      };
    }
    retrying = ` Retrying ${counted(waiting, "waiting event")}: ${reason}.`;
  }

  let light: DeliveryLight;
  if (refusal === undefined) {
    light = {
      light: "green",
      label: "Sending",
      summary:
        ingest === undefined
          ? "Nothing sent yet. No events refused."
          : `Last sent ${relativeTime(daemon.last_ingest_at, now)}. No events refused.`,
    };
  } else if (ingest === undefined || refusal > ingest) {
    light = {
      light: "red",
      label: "Not sending",
      summary: `Drovik refused events ${relativeTime(daemon.last_refused_at, now)} and has accepted none since. The collector retries them on its own.`,
    };
  } else if (now - refusal < RECENT_REFUSAL_MS) {
    light = {
      light: "yellow",
      label: "Recent refusals",
      summary: `Drovik refused events ${relativeTime(daemon.last_refused_at, now)}. Events sent since then were accepted, so nothing needs doing unless refusals go on.`,
    };
  } else {
    light = {
      light: "green",
      label: "Sending",
      summary: `Last sent ${relativeTime(daemon.last_ingest_at, now)}. The last refusal was ${relativeTime(daemon.last_refused_at, now)}.`,
    };
  }
  return { ...light, summary: light.summary + retrying };
}
