import { describe, expect, it } from "vitest";
import type { DetectReport } from "../src/logic/documents";
import {
  isStatusStale,
  drivable,
  organizationInUse,
  orgChangedWithoutWorkspace,
  toolsTransient,
  wizardStep,
  workspaceInUse,
  type WizardInputs,
} from "../src/logic/wizard";
import { machineState, signedIn } from "./fixtures";

const enrolledHost = { agent_key: "k1", org_slug: "acme", workspace_slug: "main", harnesses: ["codex"] };

function inputs(fields: Partial<WizardInputs> = {}): WizardInputs {
  return { state: machineState(), sessionExpired: false, targetChosen: false, outcomeSeen: false, ...fields };
}

describe("step", () => {
  it.each<[string, Partial<WizardInputs>, number]>([
    ["no state yet", { state: null }, 1],
    ["signed out", {}, 1],
    ["signed in, session expired", { state: machineState(signedIn()), sessionExpired: true }, 1],
    ["signed in", { state: machineState(signedIn()) }, 2],
    ["target chosen", { state: machineState(signedIn()), targetChosen: true }, 3],
    ["enrolled", { state: machineState({ ...signedIn(), host: enrolledHost }), targetChosen: true }, 4],
    ["outcome seen", { state: machineState({ ...signedIn(), host: enrolledHost }), outcomeSeen: true }, 5],
    [
      "a revoked enrollment is not enrolled",
      { state: machineState({ ...signedIn(), host: { ...enrolledHost, revoked_at: "2026-01-01T00:00:00Z" } }), outcomeSeen: true },
      2,
    ],
    ["enrolled but signed out", { state: machineState({ host: enrolledHost }), outcomeSeen: true }, 1],
  ])("%s: step %i", (_name, fields, expected) => {
    expect(wizardStep(inputs(fields))).toBe(expected);
  });
});

describe("organization and workspace in use", () => {
  const config = signedIn({ org_slug: "cfg-org", workspace_slug: "cfg-ws" });
  it.each<[string, Partial<WizardInputs>, string | undefined, string | undefined, boolean]>([
    ["from the configuration", { state: machineState(config) }, "cfg-org", "cfg-ws", false],
    ["the enrollment wins over the configuration", { state: machineState({ ...config, host: enrolledHost }) }, "acme", "main", false],
    ["nothing known", { state: machineState(signedIn()) }, undefined, undefined, false],
    [
      "another organization chosen, no workspace",
      { state: machineState(config), chosenOrg: "other" },
      "other",
      undefined,
      true,
    ],
    ["another organization and a workspace chosen", { state: machineState(config), chosenOrg: "other", chosenWorkspace: "w2" }, "other", "w2", false],
    ["the same organization chosen again keeps the workspace", { state: machineState(config), chosenOrg: "cfg-org" }, "cfg-org", "cfg-ws", false],
    ["only a workspace chosen", { state: machineState(config), chosenWorkspace: "w3" }, "cfg-org", "w3", false],
  ])("%s", (_name, fields, org, workspace, changed) => {
    const input = inputs(fields);
    expect(organizationInUse(input)).toBe(org);
    expect(workspaceInUse(input)).toBe(workspace);
    expect(orgChangedWithoutWorkspace(input)).toBe(changed);
  });
});

describe("drivable agents", () => {
  const report = (entries: { harness: string; foundVia?: "cli" | "app" }[]): DetectReport => ({
    enrolled: false,
    harnesses: entries.map((e) => ({ label: e.harness, installed: true, enrolled: false, ...e })),
  });
  it.each<[string, string[], DetectReport | undefined, string[]]>([
    ["without a report every harness counts", ["claude-code", "cursor", "claude-desktop"], undefined, ["claude-code", "cursor"]],
    ["an editor-only cursor is left out", ["cursor", "codex"], report([{ harness: "cursor", foundVia: "app" }, { harness: "codex", foundVia: "cli" }]), ["codex"]],
    ["an entry without foundVia is editor-only", ["nimbra"], report([{ harness: "nimbra" }]), []],
    ["an agent the report does not name stays drivable", ["codex"], report([{ harness: "cursor", foundVia: "app" }]), ["codex"]],
    ["unknown ids and the gateway are never driven", ["aider", "claude-desktop"], undefined, []],
  ])("%s", (_name, ids, found, expected) => {
    expect(drivable(ids, found)).toEqual(expected);
  });
});

describe("transient tools", () => {
  it.each([
    [true, null, true],
    [true, "/home/u/.local/share/drovik/tools/2.1.5", false],
    [false, null, false],
  ])("transient %s, copy %s", (flag, binDir, expected) => {
    expect(toolsTransient(machineState({ sidecar_transient: flag, bin_dir: binDir }))).toBe(expected);
  });
});

describe("status notices", () => {
  it.each([
    ["on the step it was set in", 1, 1, false, false],
    ["on the step that follows (Signed in. at step 2)", 1, 2, false, false],
    ["two steps on (Signed in. at step 3)", 1, 3, false, true],
    ["after the wizard went back", 3, 1, false, true],
    ["once the sign-in has expired", 1, 1, true, true],
  ])("%s", (_name, setAt, now, expired, stale) => {
    expect(isStatusStale(setAt, now, expired)).toBe(stale);
  });
});
