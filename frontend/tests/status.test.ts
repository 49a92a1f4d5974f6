import { describe, expect, it } from "vitest";
import type { AgentStatus } from "../src/logic/documents";
import {
  bundleLine,
  collectorLine,
  gatewayPhrase,
  headerStatus,
  hostStatusLine,
  policyModeText,
  refusalBacklog,
  serviceStateText,
  signedInLine,
} from "../src/logic/status";
import { machineState, signedIn } from "./fixtures";

const NOW = Date.parse("2026-12-15T12:00:00Z");
const at = (ms: number) => new Date(NOW + ms).toISOString();

describe("refusal backlog", () => {
  it.each<[string, unknown, string]>([
    ["no refused object", {}, ""],
    ["total 0", { refused: { total: 0, retryable: 0, next_retry_at: null } }, ""],
    ["none retryable", { refused: { total: 3, retryable: 0, next_retry_at: at(120_000) } }, " 3 refused events held. None can be sent again."],
    ["no next retry", { refused: { total: 1, retryable: 1, next_retry_at: null } }, " 1 refused event held. None can be sent again."],
    ["retry in 60 s", { refused: { total: 2, retryable: 2, next_retry_at: at(60_000) } }, " 2 refused events held. They will be retried within a minute."],
    ["retry unparseable", { refused: { total: 2, retryable: 1, next_retry_at: "soon" } }, " 2 refused events held. 1 of them will be retried within a minute."],
    ["retry in 61 s", { refused: { total: 2, retryable: 2, next_retry_at: at(61_000) } }, " 2 refused events held. They will be retried in 2m."],
    ["retry in 59m59s", { refused: { total: 2, retryable: 2, next_retry_at: at(3_599_000) } }, " 2 refused events held. They will be retried in 60m."],
    ["retry in 1 h", { refused: { total: 2, retryable: 2, next_retry_at: at(3_600_000) } }, " 2 refused events held. They will be retried in 1h."],
    ["retry in 90 min", { refused: { total: 2, retryable: 2, next_retry_at: at(5_400_000) } }, " 2 refused events held. They will be retried in 2h."],
    ["collector down", null, ""],
  ])("%s", (_name, daemon, expected) => {
    expect(refusalBacklog(daemon as never, NOW)).toBe(expected);
  });
});

describe("policy mode text", () => {
  const printable70 = "x".repeat(30) + "!~" + "y".repeat(38);
  it.each<[unknown, string]>([
    ["observe", "observe: Drovik records what the policy would decide on a governed call and lets it go ahead. Budget and model limits still apply to model calls routed through Drovik."],
    ["enforce", "enforce: the policy can deny a governed call or ask first. Budget and model limits also apply to model calls routed through Drovik."],
    [undefined, "unknown policy mode: not set"],
    [null, "unknown policy mode: not set"],
    ["audit-only", "unknown policy mode: audit-only"],
    ["two words", 'unknown policy mode: "two words"'],
    ["", 'unknown policy mode: ""'],
    [7, "unknown policy mode: 7"],
    [{ a: 1 }, 'unknown policy mode: {"a":1}'],
    [printable70, `unknown policy mode: ${printable70.slice(0, 64)}...`],
    ["z".repeat(64), `unknown policy mode: ${"z".repeat(64)}`],
  ])("%j", (mode, expected) => {
    expect(policyModeText(mode)).toBe(expected);
  });
});

describe("collector service state", () => {
  it.each<[AgentStatus["service"], string]>([
    [{ kind: "systemd", installed: true, running: true }, "systemd running"],
    [{ kind: "systemd", installed: true, running: false }, "systemd installed, stopped"],
    [{ kind: "systemd", installed: false, running: false }, "systemd not installed"],
    [{ kind: "process", installed: true, running: null }, "process state unknown"],
    [{ kind: "process", installed: true, running: null, detail: "no pid file" }, "process state unknown: no pid file"],
  ])("%j", (service, expected) => {
    expect(serviceStateText(service!)).toBe(expected);
  });
});

describe("gateway phrase", () => {
  const host = { harnesses: ["claude-code", "codex"] };
  const doc: AgentStatus = { enrolled: true, gateway: { listening: true, port: 4123 }, tiers: { "claude-code": "harness" } };
  it.each<[string, unknown, AgentStatus | null, boolean, string]>([
    ["listening, one tier known", host, doc, true, "model proxy listening on 127.0.0.1:4123; Claude Code: harness, Codex: no run yet"],
    ["not listening", { harnesses: [] }, { enrolled: true, gateway: { listening: false, port: 1 } }, true, "model proxy not listening"],
    ["no document", host, null, true, "model proxy unknown; Claude Code: unknown, Codex: unknown"],
    ["collector down", host, doc, false, "model proxy listening on 127.0.0.1:4123; Claude Code: unknown, Codex: unknown"],
    ["no gateway in the document", { harnesses: ["aider"] }, { enrolled: true }, true, "not available on this build; aider: no run yet"],
    ["no harnesses list", {}, { enrolled: true }, true, "not available on this build"],
  ])("%s", (_name, hostRecord, statusDoc, up, expected) => {
    expect(gatewayPhrase(hostRecord as never, statusDoc, up)).toBe(expected);
  });
});

describe("This machine lines", () => {
  it("collector up, with the service state", () => {
    const line = collectorLine(
      { port: 4711 },
      { uptime_s: 42, spool_depth: 3, last_ingest_at: new Date(Date.now() - 5_000).toISOString() },
      { enrolled: true, service: { kind: "process", installed: true, running: true, detail: "pid 9" } },
    );
    expect(line).toMatch(/^up 42s on 127\.0\.0\.1:4711, 3 events waiting to send, last sent \ds ago · process running$/);
  });
  it("collector up with missing fields reads ? and 0 and never", () => {
    expect(collectorLine({ port: 4711 }, {}, null)).toBe("up ?s on 127.0.0.1:4711, 0 events waiting to send, nothing sent yet");
  });
  it("collector down, no port in the record", () => {
    expect(collectorLine({}, null, undefined)).toBe("not answering on 127.0.0.1");
  });
  it.each<[Record<string, unknown>, string]>([
    [{ host_status: "active", managed: true }, "active, managed"],
    [{ host_status: "active", managed: false }, "active"],
    [{ managed: true }, "managed"],
    [{}, "—"],
  ])("status of %j", (host, expected) => {
    expect(hostStatusLine(host)).toBe(expected);
  });
  it.each<[Record<string, unknown>, string]>([
    [{ bundle: { version: 7, mode: "observe", expires_at: null }, bundle_fetched_at: new Date(NOW - 120_000).toISOString() }, "policy v7, fetched"],
    [{ bundle: { version: null, mode: null, expires_at: null } }, "policy version unknown, fetched never"],
    [{}, "policy version unknown, fetched never"],
  ])("bundle of %j", (host, expected) => {
    expect(bundleLine(host)).toContain(expected);
  });
  it.each<[boolean, boolean, Partial<{ org_slug: string | null; workspace_slug: string | null }>, string]>([
    [true, false, { org_slug: "acme", workspace_slug: "platform" }, "acme · CLI default workspace platform"],
    [true, false, { org_slug: null, workspace_slug: null }, "— · CLI default workspace —"],
    [false, true, {}, "session expired (sign in to change the workspace)"],
    [false, false, {}, "not signed in"],
  ])("signed in %s, expired %s", (isIn, expired, config, expected) => {
    expect(signedInLine(machineState(signedIn(config)), isIn, expired)).toBe(expected);
  });
});

describe("header status", () => {
  const daemon = { last_ingest_at: new Date(NOW - 10_000).toISOString() };
  it.each<[string, Record<string, unknown> | undefined, unknown, string, string]>([
    ["nothing read yet", undefined, null, "not set up", "neutral"],
    ["active and sending", { host_status: "active" }, daemon, "collector running · sending", "green"],
    ["active, collector down", { host_status: "active" }, null, "enrolled · collector not answering", "red"],
    ["suspended", { host_status: "suspended" }, daemon, "collector running · suspended", "neutral"],
    ["an older record without host_status", {}, daemon, "collector running", "neutral"],
    ["host_status null", { host_status: null }, daemon, "collector running", "neutral"],
    ["no host_status, collector down", {}, null, "enrolled · collector not answering", "neutral"],
  ])("%s", (_name, host, daemonValue, text, dot) => {
    const state = host ? machineState({ host, daemon: daemonValue as never }) : null;
    expect(headerStatus(state, host, NOW)).toMatchObject({ text, dot });
  });
});
