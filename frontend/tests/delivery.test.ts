import { describe, expect, it } from "vitest";
import { deliveryLight, reasonFromError, relativeTime } from "../src/logic/delivery";

const NOW = Date.parse("2026-12-15T12:00:00Z");
const ago = (ms: number) => new Date(NOW - ms).toISOString();

describe("relative time", () => {
  it.each<[unknown, string]>([
    [undefined, "never"],
    [null, "never"],
    ["yesterday-ish", "yesterday-ish"],
    [ago(59_000), "59s ago"],
    [ago(60_000), "1m ago"],
    [ago(3_599_000), "59m ago"],
    [ago(3_600_000), "1h ago"],
    [ago(86_399_000), "23h ago"],
    [ago(86_400_000), "1d ago"],
    [new Date(NOW + 60_000).toISOString(), "0s ago"],
  ])("%j reads %s", (value, expected) => {
    expect(relativeTime(value, NOW)).toBe(expected);
  });
});

describe("reason from the collector's last error", () => {
  it.each([
    ['POST /v1/events answered 503: {"error":{"message":"busy"}}', "Drovik answered 503: busy"],
    ['answered 400: {"message":"bad seq","error":{"code":"E1"}}', "Drovik answered 400: bad seq"],
    ['answered 400: {"error":{"code":"E1"}}', "Drovik answered 400: E1"],
    ['answered 401: {"error":"expired"}', "Drovik answered 401: expired"],
    ['answered 500: {"detail":1}', "Drovik answered 500: no reason given"],
    ["answered 502: <html>" + "x".repeat(200), "Drovik answered 502: <html>" + "x".repeat(114)],
    ["connection refused", "connection refused"],
  ])("%s", (error, expected) => {
    expect(reasonFromError(error)).toBe(expected);
  });
});

describe("delivery light", () => {
  it.each<[string, Record<string, unknown> | null, string, string, string]>([
    ["collector down", null, "red", "Collector down", "The collector is not answering on this machine."],
    ["nothing sent yet", {}, "green", "Sending", "Nothing sent yet. No events refused."],
    ["sending", { last_ingest_at: ago(30_000) }, "green", "Sending", "Last sent 30s ago. No events refused."],
    [
      "refused and nothing accepted since",
      { last_ingest_at: ago(120_000), last_refused_at: ago(60_000) },
      "red",
      "Not sending",
      "Drovik refused events 1m ago and has accepted none since. The collector retries them on its own.",
    ],
    [
      "a refusal at the time of the last ingest is followed by an acceptance",
      { last_ingest_at: ago(60_000), last_refused_at: ago(60_000) },
      "yellow",
      "Recent refusals",
      "Drovik refused events 1m ago. Events sent since then were accepted, so nothing needs doing unless refusals go on.",
    ],
    [
      "a refusal at the time of the last ingest, over an hour ago",
      { last_ingest_at: ago(3_700_000), last_refused_at: ago(3_700_000) },
      "green",
      "Sending",
      "Last sent 1h ago. The last refusal was 1h ago.",
    ],
    [
      "an old refusal",
      { last_ingest_at: ago(60_000), last_refused_at: ago(7_200_000) },
      "green",
      "Sending",
      "Last sent 1m ago. The last refusal was 2h ago.",
    ],
    [
      "waiting with an error, ingest 9 minutes old",
      { last_ingest_at: ago(540_000), spool_depth: 12, last_error: 'answered 503: {"error":{"message":"busy."}}' },
      "green",
      "Sending",
      "Last sent 9m ago. No events refused. Retrying 12 waiting events: Drovik answered 503: busy.",
    ],
    [
      "waiting with an error, ingest 11 minutes old",
      { last_ingest_at: ago(660_000), spool_depth: 12, last_error: "connection refused" },
      "red",
      "Not sending",
      "12 events waiting and none accepted since 11m ago. connection refused. The collector keeps retrying.",
    ],
  ])("%s", (_name, daemon, light, label, summary) => {
    expect(deliveryLight(daemon, NOW)).toEqual({ light, label, summary });
  });
});
