import { describe, expect, it } from "vitest";
import {
  describeEntry,
  isExpiredSignIn,
  isSelectable,
  organizationsOf,
  parseAgentStatus,
  parseDetectReport,
  parseVerifyResult,
  workspacesOf,
  type DetectEntry,
} from "../src/logic/documents";

const json = (value: unknown) => JSON.stringify(value);

describe("agent status document", () => {
  it.each([
    ["not JSON", "enrolled: yes", undefined],
    ["an array", "[]", undefined],
    ["enrolled missing", json({ hooks: { complete: true } }), undefined],
    ["enrolled not boolean", json({ enrolled: "true" }), undefined],
    ["the bare minimum", json({ enrolled: false }), { enrolled: false }],
  ])("%s", (_name, stdout, expected) => {
    expect(parseAgentStatus(stdout)).toEqual(expected);
  });

  it.each([
    ["complete required", { complete: "yes", present: ["a"] }, undefined],
    ["lists filtered to strings", { complete: false, present: ["a", 1], missing: [null, "b"] }, { complete: false, present: ["a"], missing: ["b"] }],
    ["a non-list counts as empty", { complete: true, present: "a", missing: {} }, { complete: true, present: [], missing: [] }],
  ])("hook presence: %s", (_name, hooks, expected) => {
    const doc = parseAgentStatus(json({ enrolled: true, hooks, codexHooks: hooks, nimbraHooks: hooks }))!;
    expect(doc.hooks).toEqual(expected);
    expect(doc.codexHooks).toEqual(expected);
    expect(doc.nimbraHooks).toEqual(expected);
  });

  it.each([
    ["empty list drops the field", [], undefined],
    ["no valid entry drops the field", [{ present: ["x"] }, "junk"], undefined],
    [
      "one complete file",
      [{ complete: true, present: ["pre", "post"], missing: [] }],
      { complete: true, present: ["pre", "post"], missing: [] },
    ],
    [
      "missing sets are merged in order, fail-open enforcement counts as missing",
      [
        { complete: false, present: ["pre", "post", "stop"], missing: ["shell"] },
        { complete: false, present: [], missing: ["shell", "mcp"], failOpenEnforcement: ["post", 3] },
        { present: [], failOpenEnforcement: ["stop"] },
      ],
      { complete: false, present: ["pre"], missing: ["shell", "mcp", "post", "stop"] },
    ],
    [
      "a complete flag is overruled by fail-open enforcement",
      [{ complete: true, present: ["pre"], missing: [], failOpenEnforcement: ["pre"] }],
      { complete: false, present: [], missing: ["pre"] },
    ],
  ])("cursor hooks: %s", (_name, cursorHooks, expected) => {
    expect(parseAgentStatus(json({ enrolled: true, cursorHooks }))!.cursorHooks).toEqual(expected);
  });

  it.each([
    ["present required", { foreignEnrollment: true }, undefined],
    ["only exactly true is foreign", { present: true, foreignEnrollment: "true" }, { present: true, foreignEnrollment: false, otherServerNames: [] }],
    [
      "server names filtered",
      { present: false, foreignEnrollment: true, otherServerNames: ["fs", 2, "git"] },
      { present: false, foreignEnrollment: true, otherServerNames: ["fs", "git"] },
    ],
  ])("claude desktop: %s", (_name, claudeDesktop, expected) => {
    expect(parseAgentStatus(json({ enrolled: true, claudeDesktop }))!.claudeDesktop).toEqual(expected);
  });

  it.each([
    ["systemd running", { kind: "systemd", installed: true, running: true }, { kind: "systemd", installed: true, running: true }],
    [
      "unknown state with a detail",
      { kind: "systemd", installed: true, running: null, detail: "no user bus" },
      { kind: "systemd", installed: true, running: null, detail: "no user bus" },
    ],
    ["running missing", { kind: "systemd", installed: true }, undefined],
    ["installed not boolean", { kind: "systemd", installed: 1, running: false }, undefined],
    ["detail dropped when not text", { kind: "x", installed: false, running: false, detail: 5 }, { kind: "x", installed: false, running: false }],
  ])("service: %s", (_name, service, expected) => {
    expect(parseAgentStatus(json({ enrolled: true, service }))!.service).toEqual(expected);
  });

  it("keeps gateway, model routes, credentials and tiers by their rules", () => {
    const doc = parseAgentStatus(
      json({
        enrolled: true,
        gateway: { listening: true, port: 4319 },
        modelBaseUrls: [
          { harness: "codex", ours: true, shadowedBy: { file: "x" } },
          { harness: "claude-code", ours: "yes" },
          { ours: true },
          "junk",
        ],
        modelCredentials: [
          { harness: "codex", brokered: true },
          { harness: "claude-code", brokered: 1, reason: "symlink" },
          { harness: "cursor", reason: 4 },
          { brokered: true },
        ],
        tiers: { codex: "harness", cursor: "observe", "claude-desktop": "gateway", nimbra: "full", x: 1 },
        extra: "dropped",
      }),
    );
    expect(doc).toEqual({
      enrolled: true,
      gateway: { listening: true, port: 4319 },
      modelBaseUrls: [
        { harness: "codex", ours: true, shadowed: true },
        { harness: "claude-code", ours: false, shadowed: false },
      ],
      modelCredentials: [
        { harness: "codex", brokered: true },
        { harness: "claude-code", brokered: false, reason: "symlink" },
        { harness: "cursor", brokered: false },
      ],
      tiers: { codex: "harness", cursor: "observe", "claude-desktop": "gateway" },
    });
  });

  it.each([
    ["port not a number", { listening: true, port: "4319" }],
    ["listening missing", { port: 4319 }],
  ])("gateway dropped: %s", (_name, gateway) => {
    expect(parseAgentStatus(json({ enrolled: true, gateway }))!.gateway).toBeUndefined();
  });
});

const entry = (fields: Record<string, unknown>) => ({
  harness: "codex",
  label: "Codex",
  installed: true,
  enrolled: false,
  ...fields,
});

describe("detect report", () => {
  it.each([
    ["not JSON", "scanning…"],
    ["enrolled missing", json({ harnesses: [] })],
    ["harnesses not a list", json({ enrolled: false, harnesses: {} })],
    ["an entry that is not an object", json({ enrolled: false, harnesses: [entry({}), "codex"] })],
    ["label missing", json({ enrolled: false, harnesses: [{ harness: "codex", installed: true, enrolled: false }] })],
    ["installed as text", json({ enrolled: false, harnesses: [entry({ installed: "yes" })] })],
    ["path null", json({ enrolled: false, harnesses: [entry({ path: null })] })],
    ["version a number", json({ enrolled: false, harnesses: [entry({ version: 1.2 })] })],
    ["foundVia outside cli and app", json({ enrolled: false, harnesses: [entry({ foundVia: "path" })] })],
    ["unavailableReason not text", json({ enrolled: false, harnesses: [entry({ unavailableReason: true })] })],
    [
      "a bad entry of an unknown agent still spoils the report",
      json({ enrolled: false, harnesses: [entry({}), { harness: "aider", label: 3, installed: true, enrolled: false }] }),
    ],
  ])("rejected whole: %s", (_name, stdout) => {
    expect(parseDetectReport(stdout)).toBeUndefined();
  });

  it("drops unknown agents and keeps every other field", () => {
    const report = parseDetectReport(
      json({
        enrolled: false,
        scannedAt: "now",
        harnesses: [
          entry({ harness: "aider", label: "Aider" }),
          entry({ path: "/usr/bin/codex", version: "0.9.1", foundVia: "cli", hint: "kept" }),
        ],
      }),
    );
    expect(report).toEqual({
      enrolled: false,
      scannedAt: "now",
      harnesses: [entry({ path: "/usr/bin/codex", version: "0.9.1", foundVia: "cli", hint: "kept" })],
    });
  });

  it("lists nothing when every agent is unknown", () => {
    expect(parseDetectReport(json({ enrolled: false, harnesses: [entry({ harness: "aider" })] }))!.harnesses).toEqual([]);
  });

  it.each<[string, Partial<DetectEntry>, boolean, string]>([
    ["installed with version and path", { version: "1.0.3", path: "/home/u/.local/bin/claude" }, true, "1.0.3 · /home/u/.local/bin/claude"],
    ["installed without version", {}, true, "installed"],
    ["found as the editor", { foundVia: "app", version: "0.44", path: "/opt/cursor" }, true, "the editor · /opt/cursor"],
    ["not installed", { installed: false }, false, "not found on this machine"],
    [
      "coverable although absent",
      { installed: false, coverableWhenAbsent: "hooks go to ~/.cursor" },
      true,
      "not found by the scan · hooks go to ~/.cursor",
    ],
    ["unavailable", { installed: false, unavailableReason: "needs a newer version" }, false, "needs a newer version"],
    ["installed but unavailable reads as installed", { installed: true, version: "2.0", unavailableReason: "too old" }, false, "2.0"],
  ])("entry %s", (_name, fields, selectable, description) => {
    const e = entry(fields) as DetectEntry;
    expect(isSelectable(e)).toBe(selectable);
    expect(describeEntry(e)).toBe(description);
  });
});

describe("verify result", () => {
  it.each([
    [
      "the last JSON line wins over an exit code",
      'Sending "reply OK"\n{"ok":false,"detail":"first"}\nrecorded\n{"ok":true,"detail":"sealed","seq":4,"sessionId":"s1","sessionUuid":"u1"}\n',
      "",
      1,
      { ok: true, detail: "sealed", seq: 4, sessionId: "s1", sessionUuid: "u1" },
    ],
    [
      "optional fields of the wrong type are left out",
      '{"ok":true,"detail":"sealed","seq":"4","sessionId":7}',
      "",
      0,
      { ok: true, detail: "sealed" },
    ],
    ["a last JSON line of the wrong shape falls back to stderr", '{"ok":"yes","detail":"x"}', "  agent not on PATH \n", 0, { ok: false, detail: "agent not on PATH" }],
    ["a broken last JSON line is not skipped", '{"ok":true,"detail":"x"}\n{"ok": tr', "", 2, { ok: false, detail: "Verifying the agent exited 2 without a result" }],
    ["no output and no code", "", "", null, { ok: false, detail: "Verifying the agent exited ? without a result" }],
    ["lines not starting with a brace are ignored", 'noise\n  {"ok":true,"detail":"indented"}', "", 0, { ok: false, detail: "Verifying the agent exited 0 without a result" }],
  ])("%s", (_name, stdout, stderr, code, expected) => {
    expect(parseVerifyResult(stdout, stderr, code)).toEqual(expected);
  });
});

describe("organization and workspace lists", () => {
  it("accepts well-formed lists and keeps only the fields used", () => {
    expect(organizationsOf({ organizations: [{ id: "o1", slug: "acme", name: "Acme", role: "owner" }] })).toEqual([
      { id: "o1", slug: "acme", name: "Acme" },
    ]);
    expect(workspacesOf({ workspaces: [] })).toEqual([]);
  });

  it.each([
    ["organizations", organizationsOf, { organizations: [{ id: 1, slug: "acme", name: "Acme" }] }],
    ["organizations", organizationsOf, { orgs: [] }],
    ["organizations", organizationsOf, null],
    ["workspaces", workspacesOf, { workspaces: [{ slug: "main" }] }],
    ["workspaces", workspacesOf, [{ slug: "main", name: "Main" }]],
  ])("a malformed %s answer fails with the update hint", (list, read, answer) => {
    expect(() => read(answer)).toThrow(
      `Drovik answered without a list of ${list}. Try again, and update the app if it keeps happening.`,
    );
  });

  it.each([
    ['401: {"error":"expired"}', true],
    ["401", true],
    ["4010: odd", false],
    ["403: forbidden", false],
    ["status 401", false],
  ])("%s expired: %s", (text, expired) => {
    expect(isExpiredSignIn(text)).toBe(expired);
  });
});
