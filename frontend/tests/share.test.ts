import { describe, expect, it } from "vitest";
import { shareUnchanged } from "../src/logic/share";

const answer = () => ({
  platform: "linux",
  host: { agent_key: "vm-1", harnesses: ["claude-code", "codex"], bundle: { mode: "observe" } },
  daemon: {
    uptime_s: 10,
    agents: [{ key: "codex", last_seen_at: "2026-12-15T10:00:00Z" }],
    refused: { total: 0 },
  },
  cli_install: { state: "linked", files: ["drovik", "lumbo"] },
});

describe("keeping the unchanged parts of a new answer", () => {
  it("gives back the previous document when nothing changed", () => {
    const before = answer();
    expect(shareUnchanged(before, answer())).toBe(before);
  });

  it("keeps every unchanged branch and takes only the changed path anew", () => {
    const before = answer();
    const next = answer();
    next.daemon.uptime_s = 15;
    const out = shareUnchanged(before, next);
    expect(out).toEqual(next);
    expect(out).not.toBe(before);
    expect(out.daemon).not.toBe(before.daemon);
    expect(out.host).toBe(before.host);
    expect(out.cli_install).toBe(before.cli_install);
    expect(out.daemon.agents).toBe(before.daemon.agents);
    expect(out.daemon.refused).toBe(before.daemon.refused);
  });

  it.each([
    ["a member added", (d: any) => (d.daemon.last_error = "503")],
    ["a member removed", (d: any) => delete d.daemon.refused],
    ["a member that became null", (d: any) => (d.daemon = null)],
    ["an item added to a list", (d: any) => d.host.harnesses.push("cursor")],
    ["an item removed from a list", (d: any) => d.host.harnesses.pop()],
    ["a list that became an object", (d: any) => (d.host.harnesses = { 0: "claude-code", 1: "codex" })],
    ["a number that became the same text", (d: any) => (d.daemon.uptime_s = "10")],
    ["false that became null", (d: any) => (d.platform = null)],
  ])("sees %s as a change, and the result equals the new answer", (_what, change) => {
    const before = answer();
    const next = answer();
    change(next);
    const out = shareUnchanged(before, next);
    expect(out).toEqual(next);
    expect(out).not.toBe(before);
    expect(before).toEqual(answer());
  });

  it("does not count key order as a change", () => {
    const before = { a: 1, b: { c: 2, d: 3 } };
    expect(shareUnchanged(before, { b: { d: 3, c: 2 }, a: 1 })).toBe(before);
  });

  it("starts from nothing, and keeps a member named __proto__ a member", () => {
    const next = JSON.parse('{"__proto__": {"x": 1}, "y": [1]}');
    expect(shareUnchanged(null, next)).toBe(next);
    const changed = JSON.parse('{"__proto__": {"x": 2}, "y": [1]}');
    const out = shareUnchanged(next, changed);
    expect(Object.hasOwn(out, "__proto__")).toBe(true);
    expect(out.__proto__).toEqual({ x: 2 });
    expect(Object.getPrototypeOf(out)).toBe(Object.prototype);
    expect(out.y).toBe(next.y);
  });
});
