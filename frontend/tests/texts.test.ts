// Every count the page writes, at one and at more than one; and the texts that
// say in words what a tool or the collector said in its own terms.
import { describe, expect, it } from "vitest";
import { deliveryLight, reasonFromError } from "../src/logic/delivery";
import { verifyLogLine } from "../src/logic/documents";
import { type AgentRow, type HealthInput, agentHealth, agentsSummary } from "../src/logic/health";
import { collectorRemedy, collectorRestartFailure, collectorRestartOutcome } from "../src/logic/maintenance";
import { collectorLine, refusalBacklog } from "../src/logic/status";
import { removalSummary } from "../src/logic/updates";

const NOW = Date.parse("2026-12-15T12:00:00Z");
const ago = (ms: number) => new Date(NOW - ms).toISOString();
const ERR = "POST http://127.0.0.1:49207/v1/ingest/runs failed: connection refused";

const rows = (healths: AgentRow["health"][]): AgentRow[] =>
  healths.map((health, i) => ({
    key: `a${i}`,
    label: `A${i}`,
    kind: "harness",
    wrapped: true,
    health,
    summary: "",
    details: [],
    tier: "harness",
    subscriptionLogin: false,
  }));

const hooksMissing = (n: number) =>
  agentHealth(
    {
      collectorUp: true,
      lastIngest: ago(60_000),
      waiting: 0,
      lastError: undefined,
      lastRefusal: undefined,
      hooks: { complete: false, present: [], missing: Array.from({ length: n }, (_, i) => `h${i}`) },
      countHooks: true,
      lastRun: ago(60_000),
    } satisfies HealthInput,
    NOW,
  ).summary;

describe("number forms", () => {
  it.each<[string, (n: number) => string, string, string]>([
    [
      "events waiting, none accepted",
      (n) => deliveryLight({ spool_depth: n, last_error: ERR, last_ingest_at: ago(11 * 60_000) }, NOW).summary.split(" and ")[0],
      "1 event waiting",
      "3 events waiting",
    ],
    [
      "waiting events being retried",
      (n) => /Retrying [^:]*/.exec(deliveryLight({ spool_depth: n, last_error: ERR, last_ingest_at: ago(60_000) }, NOW).summary)![0],
      "Retrying 1 waiting event",
      "Retrying 3 waiting events",
    ],
    [
      "the collector's line",
      (n) => collectorLine({ port: 1 }, { uptime_s: 5, spool_depth: n, last_ingest_at: ago(1000) }, null).split(", ")[1],
      "1 event waiting to send",
      "3 events waiting to send",
    ],
    [
      "refused events held",
      (n) => refusalBacklog({ refused: { total: n, retryable: 0, next_retry_at: null } }, NOW),
      " 1 refused event held. None can be sent again.",
      " 3 refused events held. None can be sent again.",
    ],
    [
      "all refused events retried",
      (n) => refusalBacklog({ refused: { total: n, retryable: n, next_retry_at: ago(-30_000) } }, NOW),
      " 1 refused event held. It will be retried within a minute.",
      " 3 refused events held. They will be retried within a minute.",
    ],
    [
      "some refused events retried",
      (n) => refusalBacklog({ refused: { total: n + 1, retryable: n, next_retry_at: ago(-30_000) } }, NOW),
      " 2 refused events held. 1 of them will be retried within a minute.",
      " 4 refused events held. 3 of them will be retried within a minute.",
    ],
    ["agents wrapped", (n) => agentsSummary(rows(Array(n).fill("healthy"))), "1 agent wrapped · 1 healthy", "3 agents wrapped · 3 healthy"],
    [
      "agents that need attention",
      (n) => agentsSummary(rows(Array(n).fill("degraded"))).split(" · ")[1],
      "1 needs attention",
      "3 need attention",
    ],
    ["hooks missing", hooksMissing, "1 hook missing", "3 hooks missing"],
    [
      "items removed",
      (n) => removalSummary({ removed: Array(n).fill("x"), left: [] }, "H").split(" H")[0],
      "Removed 1 item from this machine.",
      "Removed 3 items from this machine.",
    ],
  ])("%s", (_name, text, one, three) => {
    expect(text(1)).toBe(one);
    expect(text(3)).toBe(three);
  });
});

describe("texts in words", () => {
  it("a request the collector could not make is told as not reaching Drovik", () => {
    expect(reasonFromError(ERR)).toBe("Could not reach Drovik: connection refused");
    expect(reasonFromError('POST /v1/ingest/runs answered 503: {"error":{"message":"busy"}}')).toBe("Drovik answered 503: busy");
    expect(reasonFromError("timeout")).toBe("timeout");
  });
  it("nothing sent yet is not 'last sent never'", () => {
    expect(collectorLine({ port: 1 }, { uptime_s: 5, spool_depth: 0 }, null)).toBe(
      "up 5s on 127.0.0.1:1, 0 events waiting to send, nothing sent yet",
    );
    expect(deliveryLight({ spool_depth: 0 }, NOW).summary).toBe("Nothing sent yet. No events refused.");
  });
  it.each([
    ['{"ok":true,"detail":"Run recorded as session s-1"}', "Codex: recorded. Run recorded as session s-1."],
    ['{"ok":false,"detail":"No hook fired."}', "Codex: not recorded. No hook fired."],
    ['{"ok":"yes"}', '{"ok":"yes"}'],
    ["{not json", "{not json"],
  ])("the first run's line %s", (line, shown) => {
    expect(verifyLogLine("codex", line)).toBe(shown);
  });
});

describe("the collector's way out", () => {
  it.each<[string, boolean, { installed: boolean; running: boolean | null } | undefined, boolean, boolean]>([
    ["up and running", true, { installed: true, running: true }, false, false],
    ["not answering, service unknown", false, undefined, true, false],
    ["answering, service stopped", true, { installed: true, running: false }, true, false],
    ["not installed", false, { installed: false, running: null }, false, true],
  ])("%s", (_name, up, service, restart, advice) => {
    const remedy = collectorRemedy(up, service);
    expect(remedy.restart).toBe(restart);
    expect(remedy.advice !== undefined).toBe(advice);
  });
  it("each outcome of a restart says what happened", () => {
    expect(collectorRestartOutcome("restarted")).toMatch(/^Restarted the collector\./);
    expect(collectorRestartOutcome("not_running")).toMatch(/nothing to restart\. Run drovik agent enroll/);
    expect(collectorRestartFailure("systemctl failed")).toMatch(/^The collector did not restart: systemctl failed\. Nothing else was changed/);
  });
});

describe("install progress where the install was started", () => {
  it("reads the share of a known size, else what has come", async () => {
    const { ProgressLines } = await import("../src/logic/updates");
    const known = new ProgressLines();
    known.line({ event: "Started", data: { contentLength: 10 * 1048576 } });
    known.line({ event: "Progress", data: { chunkLength: 4 * 1048576 } });
    expect(known.short).toBe("40% · 4.0 MB of 10.0 MB");
    const unknown = new ProgressLines();
    unknown.line({ event: "Started", data: {} });
    unknown.line({ event: "Progress", data: { chunkLength: 2048 } });
    expect(unknown.short).toBe("2 KB received");
  });
});
