import { describe, expect, it } from "vitest";
import type { AgentStatus } from "../src/logic/documents";
import { type AgentRow, type HealthInput, agentHealth, agentRows, agentsSummary, credentialNote } from "../src/logic/health";

const NOW = Date.parse("2026-12-15T12:00:00Z");
const ago = (ms: number) => new Date(NOW - ms).toISOString();
const MIN = 60_000;
const DAY = 86_400_000;

const base: HealthInput = {
  collectorUp: true,
  lastIngest: ago(MIN),
  waiting: 0,
  lastError: undefined,
  lastRefusal: undefined,
  hooks: { complete: true, present: ["a"], missing: [] },
  countHooks: true,
  lastRun: ago(2 * MIN),
};
const ERR = 'POST /v1/ingest/runs answered 503: {"error":{"message":"busy"}}';

describe("health rule", () => {
  it.each<[string, Partial<HealthInput>, string, string]>([
    ["collector down", { collectorUp: false }, "down", "collector not answering"],
    ["hooks missing", { hooks: { complete: false, present: [], missing: ["Stop", "PreToolUse"] } }, "degraded", "2 hooks missing"],
    ["one hook missing", { hooks: { complete: false, present: [], missing: ["Stop"] } }, "degraded", "1 hook missing"],
    ["retrying, ingest 9 minutes old", { waiting: 4, lastError: ERR, lastIngest: ago(9 * MIN) }, "pending", "retrying; the reason is under Delivery"],
    ["retrying, ingest 11 minutes old", { waiting: 4, lastError: ERR, lastIngest: ago(11 * MIN) }, "degraded", "not sending; the reason is under Delivery"],
    ["retrying, never ingested", { waiting: 4, lastError: "timeout", lastIngest: null }, "degraded", "not sending; the reason is under Delivery"],
    ["last run 8 days old with events waiting", { lastRun: ago(8 * DAY), waiting: 5 }, "idle", "last run 8d ago"],
    ["refused since the last delivery", { lastRefusal: ago(30_000) }, "degraded", "events refused since the last delivery"],
    ["refused at the very time of the last ingest", { lastRefusal: ago(MIN) }, "healthy", "last run 2m ago · delivered to Drovik"],
    ["delivered", {}, "healthy", "last run 2m ago · delivered to Drovik"],
    ["delivered, hooks unknown", { hooks: undefined }, "unknown", "hooks unknown; last run 2m ago"],
    ["delivered, hooks not counted", { hooks: undefined, countHooks: false }, "healthy", "last run 2m ago · delivered to Drovik"],
    ["clean: nothing waiting, no error, never ingested", { lastIngest: undefined }, "healthy", "last run 2m ago · delivered to Drovik"],
    ["waiting without an error, run 2 minutes old", { waiting: 3 }, "pending", "recorded, waiting to send"],
    ["waiting without an error, run 11 minutes old", { waiting: 3, lastRun: ago(11 * MIN), lastIngest: ago(20 * MIN) }, "degraded", "recorded, waiting to send"],
    ["no runs yet", { lastRun: undefined }, "idle", "wrapped · no runs recorded yet"],
  ])("%s", (_name, change, health, summary) => {
    expect(agentHealth({ ...base, ...change }, NOW)).toEqual({ health, summary });
  });
});

describe("credential note", () => {
  const doc = (ours: boolean, shadowed: boolean, brokered: boolean, reason?: string): AgentStatus => ({
    enrolled: true,
    modelBaseUrls: [{ harness: "codex", ours, shadowed }],
    modelCredentials: [{ harness: "codex", brokered, ...(reason ? { reason } : {}) }],
  });
  it.each<[string, AgentStatus, string | undefined, boolean]>([
    ["brokered and routed", doc(true, false, true), "credential brokered by the gateway", false],
    ["own ChatGPT login", doc(true, false, false, "subscription_login"), "own ChatGPT login crosses the proxy (use your subscription to broker it)", true],
    ["symlinked settings", doc(true, false, false, "symlink"), "own credential crosses the proxy (settings file is a symlink)", true],
    ["no settings file", doc(true, false, false, "no_file"), "own credential crosses the proxy (no settings file yet)", true],
    ["another reason", doc(true, false, false, "other"), "own credential crosses the proxy", true],
    ["brokered, shadowed", doc(true, true, true), "credential brokered, but model calls are not routed to the gateway, so they fail", false],
    ["brokered, not ours", doc(false, false, true), "credential brokered, but model calls are not routed to the gateway, so they fail", false],
    ["not brokered, not routed", doc(false, false, false), undefined, false],
    ["no credential entry", { enrolled: true, modelBaseUrls: [{ harness: "codex", ours: true, shadowed: false }] }, undefined, false],
  ])("%s", (_name, statusDoc, note, subscription) => {
    expect(credentialNote(statusDoc, "codex")).toEqual(note === undefined ? { subscription } : { note, subscription });
  });
});

describe("agent rows", () => {
  const host = { harnesses: ["claude-code", "codex", "claude-desktop"], codex_version: "0.51.0" };
  const daemon = {
    last_ingest_at: ago(MIN),
    spool_depth: 0,
    agents: [
      { runtime: "codex", key: "codex", label: "Codex", last_seen_at: ago(2 * MIN) },
      { runtime: "cursor", key: "cursor", label: "Cursor", last_seen_at: ago(3 * MIN) },
      { runtime: "aider", key: "aider-main", label: "Aider", last_seen_at: ago(4 * MIN) },
    ],
    connected: [{ client: "claude-ai", calls: 3, refused: 1, last_seen_at: ago(5 * MIN) }],
  };
  const doc: AgentStatus = {
    enrolled: true,
    hooks: { complete: false, present: [], missing: ["Stop"] },
    codexHooks: { complete: true, present: ["x"], missing: [] },
    claudeDesktop: { present: true, foreignEnrollment: false, otherServerNames: ["files", "git"] },
    modelBaseUrls: [{ harness: "codex", ours: true, shadowed: false }],
    modelCredentials: [{ harness: "codex", brokered: false, reason: "subscription_login" }],
  };
  const rows = agentRows(host, doc, daemon, NOW);
  const row = (key: string) => rows.find((r) => r.key === key)!;

  it("lists the known agents in table order, then the collector's own", () => {
    expect(rows.map((r) => [r.key, r.kind, r.wrapped])).toEqual([
      ["claude-code", "harness", true],
      ["codex", "harness", true],
      ["cursor", "harness", false],
      ["nimbra", "harness", false],
      ["claude-desktop", "connected", true],
      ["aider-main", "custom", true],
    ]);
  });
  it("a wrapped harness with its version, hooks and credential note", () => {
    expect(row("codex")).toMatchObject({
      health: "healthy",
      summary: "last run 2m ago · delivered to Drovik",
      details: ["Codex 0.51.0", "hooks complete", "own ChatGPT login crosses the proxy (use your subscription to broker it)"],
      subscriptionLogin: true,
    });
    expect(row("claude-code")).toMatchObject({ health: "degraded", summary: "1 hook missing", details: ["hooks missing: Stop"] });
  });
  it("an agent the collector saw but the enrollment does not cover", () => {
    expect(row("cursor")).toMatchObject({ health: "not_wrapped", summary: "not wrapped · last seen 3m ago" });
    expect(row("nimbra")).toMatchObject({ health: "not_wrapped", summary: "not wrapped" });
  });
  it("the connected app with its calls and the servers Drovik does not see", () => {
    expect(row("claude-desktop")).toMatchObject({
      health: "healthy",
      summary: "last tool call 5m ago",
      details: ["3 tool calls through Drovik", "1 refused by its mandate", "2 other MCP servers in this app that Drovik does not see"],
      tier: "gateway",
    });
  });
  it("a custom agent reports its own steps", () => {
    expect(row("aider-main")).toMatchObject({ label: "Aider", health: "healthy", details: ["reports its own steps"], tier: "harness" });
  });
  it("custom rows need the collector up", () => {
    expect(agentRows(host, doc, null, NOW).map((r) => r.key)).not.toContain("aider-main");
  });

  it.each<[string, unknown, AgentStatus | null, string, string]>([
    ["collector down", null, doc, "down", "collector not answering, so this app has no Drovik tools"],
    ["entry from an earlier enrollment", daemon, { enrolled: true, claudeDesktop: { present: false, foreignEnrollment: true, otherServerNames: [] } }, "degraded", "an entry from an earlier enrollment is still in this app; reconnect it"],
    ["entry missing", daemon, { enrolled: true, claudeDesktop: { present: false, foreignEnrollment: false, otherServerNames: [] } }, "degraded", "connected, but the entry is missing from this app's config"],
    ["no calls yet", { agents: [] }, doc, "idle", "connected · no tool calls yet. Restart the app if you just connected it."],
    ["no entry state", daemon, null, "unknown", "entry unknown; last tool call 5m ago"],
  ])("connected app: %s", (_name, daemonValue, statusDoc, health, summary) => {
    const r = agentRows(host, statusDoc, daemonValue as never, NOW).find((x) => x.key === "claude-desktop")!;
    expect([r.health, r.summary]).toEqual([health, summary]);
  });
  it("a connected app not in the enrollment reads not connected", () => {
    const r = agentRows({ harnesses: ["codex"] }, doc, daemon, NOW).find((x) => x.key === "claude-desktop")!;
    expect([r.wrapped, r.health, r.summary]).toEqual([false, "not_wrapped", "not connected"]);
  });
  it("no subscription login for a brokered credential", () => {
    const brokered: AgentStatus = { ...doc, modelCredentials: [{ harness: "codex", brokered: true }] };
    expect(agentRows(host, brokered, daemon, NOW).find((x) => x.key === "codex")!.subscriptionLogin).toBe(false);
  });
});

describe("agents summary", () => {
  const r = (health: AgentRow["health"], wrapped = true) => ({ health, wrapped }) as AgentRow;
  it.each<[AgentRow[], string]>([
    [[], "no agents wrapped yet"],
    [[r("not_wrapped", false)], "no agents wrapped yet"],
    [[r("healthy"), r("degraded"), r("healthy")], "3 agents wrapped · 2 healthy · 1 needs attention"],
    [[r("down")], "1 agent wrapped · 1 collector down"],
    [[r("pending"), r("idle"), r("unknown"), r("not_wrapped", false)], "3 agents wrapped · 1 unknown · 1 idle · 1 sending"],
  ])("%#", (rows, expected) => {
    expect(agentsSummary(rows)).toBe(expected);
  });
});
