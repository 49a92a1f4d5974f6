// Readers for what the drovik tool prints: the agent status document, the detect
// report and the verify result. Each keeps only what the page uses and turns
// anything malformed into "no document" rather than a half-read one.
import { agentLabel, isKnownAgent } from "./agents";

type Obj = Record<string, unknown>;

function isObject(value: unknown): value is Obj {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function strings(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((item): item is string => typeof item === "string") : [];
}

export interface HookPresence {
  complete: boolean;
  present: string[];
  missing: string[];
}

export interface ClaudeDesktopEntry {
  present: boolean;
  foreignEnrollment: boolean;
  otherServerNames: string[];
}

export interface ServiceState {
  kind: string;
  installed: boolean;
  running: boolean | null;
  detail?: string;
}

export interface ModelBaseUrl {
  harness: string;
  ours: boolean;
  shadowed: boolean;
}

export interface ModelCredential {
  harness: string;
  brokered: boolean;
  reason?: string;
}

export type Tier = "observe" | "harness" | "gateway";

export interface AgentStatus {
  enrolled: boolean;
  hooks?: HookPresence;
  codexHooks?: HookPresence;
  cursorHooks?: HookPresence;
  nimbraHooks?: HookPresence;
  claudeDesktop?: ClaudeDesktopEntry;
  service?: ServiceState;
  gateway?: { listening: boolean; port: number };
  modelBaseUrls?: ModelBaseUrl[];
  modelCredentials?: ModelCredential[];
  tiers?: Record<string, Tier>;
}

function hookPresence(value: unknown): HookPresence | undefined {
  if (!isObject(value) || typeof value.complete !== "boolean") return undefined;
  return { complete: value.complete, present: strings(value.present), missing: strings(value.missing) };
}

// Cursor keeps one hooks file per settings location; the page shows them as one.
function mergedCursorHooks(value: unknown): HookPresence | undefined {
  if (!Array.isArray(value)) return undefined;
  const missing: string[] = [];
  const addMissing = (name: string) => {
    if (!missing.includes(name)) missing.push(name);
  };
  let first: HookPresence | undefined;
  for (const entry of value) {
    const valid = hookPresence(entry);
    if (valid) {
      first ??= valid;
      valid.missing.forEach(addMissing);
    }
    if (isObject(entry)) strings(entry.failOpenEnforcement).forEach(addMissing);
  }
  if (!first) return undefined;
  return {
    complete: missing.length === 0,
    present: first.present.filter((name) => !missing.includes(name)),
    missing,
  };
}

/** Parses `drovik agent status --json` output; undefined when it is not a document. */
export function parseAgentStatus(stdout: string): AgentStatus | undefined {
  let raw: unknown;
  try {
    raw = JSON.parse(stdout);
  } catch {
    return undefined;
  }
  if (!isObject(raw) || typeof raw.enrolled !== "boolean") return undefined;
  const doc: AgentStatus = { enrolled: raw.enrolled };

  for (const key of ["hooks", "codexHooks", "nimbraHooks"] as const) {
    const hooks = hookPresence(raw[key]);
    if (hooks) doc[key] = hooks;
  }
  const cursor = mergedCursorHooks(raw.cursorHooks);
  if (cursor) doc.cursorHooks = cursor;

  const desktop = raw.claudeDesktop;
  if (isObject(desktop) && typeof desktop.present === "boolean") {
    doc.claudeDesktop = {
      present: desktop.present,
      foreignEnrollment: desktop.foreignEnrollment === true,
      otherServerNames: strings(desktop.otherServerNames),
    };
  }

  const service = raw.service;
  if (
    isObject(service) &&
    typeof service.kind === "string" &&
    typeof service.installed === "boolean" &&
    (typeof service.running === "boolean" || service.running === null)
  ) {
    doc.service = { kind: service.kind, installed: service.installed, running: service.running };
    if (typeof service.detail === "string") doc.service.detail = service.detail;
  }

  const gateway = raw.gateway;
  if (isObject(gateway) && typeof gateway.listening === "boolean" && typeof gateway.port === "number") {
    doc.gateway = { listening: gateway.listening, port: gateway.port };
  }

  if (Array.isArray(raw.modelBaseUrls)) {
    doc.modelBaseUrls = raw.modelBaseUrls.filter(isObject).flatMap((entry) =>
      typeof entry.harness === "string"
        ? [{ harness: entry.harness, ours: entry.ours === true, shadowed: isObject(entry.shadowedBy) }]
        : [],
    );
  }

  if (Array.isArray(raw.modelCredentials)) {
    doc.modelCredentials = raw.modelCredentials.filter(isObject).flatMap((entry) => {
      if (typeof entry.harness !== "string") return [];
      const credential: ModelCredential = { harness: entry.harness, brokered: entry.brokered === true };
      if (typeof entry.reason === "string") credential.reason = entry.reason;
      return [credential];
    });
  }

  if (isObject(raw.tiers)) {
    const tiers: Record<string, Tier> = {};
    for (const [id, tier] of Object.entries(raw.tiers)) {
      if (tier === "observe" || tier === "harness" || tier === "gateway") tiers[id] = tier;
    }
    doc.tiers = tiers;
  }
  return doc;
}

export interface DetectEntry {
  harness: string;
  label: string;
  installed: boolean;
  enrolled: boolean;
  path?: string;
  version?: string;
  foundVia?: "cli" | "app";
  coverableWhenAbsent?: string;
  unavailableReason?: string;
  [other: string]: unknown;
}

export interface DetectReport {
  enrolled: boolean;
  harnesses: DetectEntry[];
  [other: string]: unknown;
}

const REQUIRED_ENTRY_FIELDS = { harness: "string", label: "string", installed: "boolean", enrolled: "boolean" };
const OPTIONAL_ENTRY_FIELDS = ["path", "version", "coverableWhenAbsent", "unavailableReason"];

function validEntry(entry: unknown): entry is DetectEntry {
  if (!isObject(entry)) return false;
  for (const [key, type] of Object.entries(REQUIRED_ENTRY_FIELDS)) {
    if (typeof entry[key] !== type) return false;
  }
  for (const key of OPTIONAL_ENTRY_FIELDS) {
    if (key in entry && typeof entry[key] !== "string") return false;
  }
  return !("foundVia" in entry) || entry.foundVia === "cli" || entry.foundVia === "app";
}

/** Parses `drovik agent detect --json` output; undefined when any part breaks the rules. */
export function parseDetectReport(stdout: string): DetectReport | undefined {
  let raw: unknown;
  try {
    raw = JSON.parse(stdout);
  } catch {
    return undefined;
  }
  if (!isObject(raw) || typeof raw.enrolled !== "boolean" || !Array.isArray(raw.harnesses)) return undefined;
  if (!raw.harnesses.every(validEntry)) return undefined;
  return { ...raw, enrolled: raw.enrolled, harnesses: raw.harnesses.filter((entry) => isKnownAgent(entry.harness)) };
}

export function isSelectable(entry: DetectEntry): boolean {
  return entry.unavailableReason === undefined && (entry.installed || entry.coverableWhenAbsent !== undefined);
}

export function describeEntry(entry: DetectEntry): string {
  if (entry.installed) {
    const what = entry.foundVia === "app" ? "the editor" : (entry.version ?? "installed");
    return entry.path !== undefined ? `${what} · ${entry.path}` : what;
  }
  if (entry.unavailableReason === undefined) {
    return entry.coverableWhenAbsent === undefined
      ? "not found on this machine"
      : `not found by the scan · ${entry.coverableWhenAbsent}`;
  }
  return entry.unavailableReason;
}

export interface VerifyResult {
  ok: boolean;
  detail: string;
  sessionId?: string;
  sessionUuid?: string;
  seq?: number;
}

/** The outcome of `drovik agent verify`: its last JSON line decides, not its exit code. */
export function parseVerifyResult(stdout: string, stderr: string, code: number | null): VerifyResult {
  const line = stdout
    .trim()
    .split("\n")
    .reverse()
    .find((candidate) => candidate.startsWith("{"));
  if (line !== undefined) {
    let raw: unknown;
    try {
      raw = JSON.parse(line);
    } catch {
      raw = undefined;
    }
    if (isObject(raw) && typeof raw.ok === "boolean" && typeof raw.detail === "string") {
      const result: VerifyResult = { ok: raw.ok, detail: raw.detail };
      if (typeof raw.sessionId === "string") result.sessionId = raw.sessionId;
      if (typeof raw.sessionUuid === "string") result.sessionUuid = raw.sessionUuid;
      if (typeof raw.seq === "number") result.seq = raw.seq;
      return result;
    }
  }
  const message = stderr.trim();
  return { ok: false, detail: message || `Verifying the agent exited ${code ?? "?"} without a result` };
}

export interface Organization {
  id: string;
  slug: string;
  name: string;
}

export interface Workspace {
  slug: string;
  name: string;
}

function listOf<T>(answer: unknown, key: string, fields: string[]): T[] {
  const list = isObject(answer) ? answer[key] : undefined;
  if (Array.isArray(list) && list.every((item) => isObject(item) && fields.every((f) => typeof item[f] === "string"))) {
    return list.map((item) => Object.fromEntries(fields.map((f) => [f, item[f]])) as T);
  }
  throw new Error(`Drovik answered without a list of ${key}. Try again, and update the app if it keeps happening.`);
}

/** Validates the organizations answer of the API relay; throws the user-facing text otherwise. */
export function organizationsOf(answer: unknown): Organization[] {
  return listOf<Organization>(answer, "organizations", ["id", "slug", "name"]);
}

export function workspacesOf(answer: unknown): Workspace[] {
  return listOf<Workspace>(answer, "workspaces", ["slug", "name"]);
}

/** The relay reports HTTP failures as "{status}: {body}"; 401 means the saved sign-in expired. */
export function isExpiredSignIn(text: string): boolean {
  return /^401\b/.test(text);
}

/** A line of `drovik agent verify --json` for the Activity log: the result's detail as a sentence, else the line. */
export function verifyLogLine(id: string, line: string): string {
  let raw: unknown;
  try {
    raw = JSON.parse(line);
  } catch {
    return line;
  }
  if (!isObject(raw) || typeof raw.ok !== "boolean" || typeof raw.detail !== "string") return line;
  const label = agentLabel(id);
  const detail = raw.detail.trim().replace(/\.$/, "");
  return raw.ok ? `${label}: recorded. ${detail}.` : `${label}: not recorded. ${detail}.`;
}
