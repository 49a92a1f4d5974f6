import { describe, expect, it } from "vitest";
import {
  addArgs,
  confirmAccepted,
  hookDriftMessage,
  hookProgram,
  launchMessage,
  linksPresent,
  logView,
  openLogFailure,
  reapplyFailure,
  reassignArgs,
  removalPlan,
  removedLinksMessage,
  targetDiffers,
} from "../src/logic/maintenance";
import { machineState } from "./fixtures";

const host = { org_slug: "acme", workspace_slug: "platform", harnesses: ["claude-code", "codex"] };

describe("confirmation guard", () => {
  it.each([
    [0, 120, false],
    [0, 499, false],
    [0, 500, true],
    [1000, 2600, true],
  ])("entered at %d, clicked at %d", (entered, clicked, accepted) => {
    expect(confirmAccepted(entered, clicked)).toBe(accepted);
  });
});

describe("reassign", () => {
  it.each<[string, { chosenOrg?: string; chosenWorkspace?: string; orgChangedWithoutWorkspace: boolean }, boolean, string[], boolean]>([
    ["only the workspace, as the CLI default", { chosenWorkspace: "research", orgChangedWithoutWorkspace: false }, true, ["agent", "reassign", "--workspace", "research", "--default"], true],
    ["another organization with a workspace, no default", { chosenOrg: "side-lab", chosenWorkspace: "sandbox", orgChangedWithoutWorkspace: false }, false, ["agent", "reassign", "--org", "side-lab", "--workspace", "sandbox"], true],
    ["the enrollment's own target again", { chosenOrg: "acme", chosenWorkspace: "platform", orgChangedWithoutWorkspace: false }, true, ["agent", "reassign", "--default"], false],
    ["organization changed without a workspace", { chosenOrg: "side-lab", orgChangedWithoutWorkspace: true }, true, ["agent", "reassign", "--org", "side-lab", "--default"], false],
    ["nothing chosen", { orgChangedWithoutWorkspace: false }, false, ["agent", "reassign"], false],
  ])("%s", (_name, target, makeDefault, args, differs) => {
    expect(reassignArgs(host, target, makeDefault)).toEqual(args);
    expect(targetDiffers(host, target)).toBe(differs);
  });
});

describe("removing and adding one agent", () => {
  it("the last agent is unenrolled", () => {
    expect(removalPlan({ harnesses: ["codex"] }, "codex")).toEqual({
      args: ["agent", "unenroll", "--harness", "codex"],
      last: true,
      remaining: [],
    });
  });
  it("one of several is removed by reassigning to the others, in enrollment order", () => {
    expect(removalPlan({ harnesses: ["claude-code", "codex", "cursor"] }, "codex")).toEqual({
      args: ["agent", "reassign", "--harness", "claude-code,cursor"],
      last: false,
      remaining: ["claude-code", "cursor"],
    });
  });
  it("a new agent goes after the enrolled ones", () => {
    expect(addArgs(host, "nimbra")).toEqual(["agent", "reassign", "--harness", "claude-code,codex,nimbra"]);
  });
});

describe("links present", () => {
  it.each<[Partial<Parameters<typeof machineState>[0]>, boolean]>([
    [{ cli_links_present: true }, true],
    [{ cli_links_present: false, lumbo_on_path: "/usr/bin/lumbo" }, false],
    [{ cli_links_present: undefined as never, lumbo_on_path: "/usr/bin/lumbo" }, true],
    [{ cli_links_present: undefined as never }, false],
  ])("%j", (fields, expected) => {
    expect(linksPresent(machineState(fields))).toBe(expected);
  });
});

describe("launch message", () => {
  const dir = "/home/u/.local/bin";
  const report = (fields: Record<string, unknown>) => ({ state: "linked", dir, files: [], skipped: [], profile: null, note: "n.", ...fields });
  it.each<[string, Record<string, unknown> | null, string | undefined]>([
    ["no record", null, undefined],
    ["linked two", { files: ["drovik", "lumbo"], profile: "/home/u/.bashrc" }, `Linked drovik, lumbo into ${dir} on launch. Updated /home/u/.bashrc.`],
    ["linked nothing", { skipped: ["lumbo: a file of yours"] }, `Already on PATH in ${dir}. Skipped lumbo: a file of yours.`],
    ["linked and moved", { files: ["drovik"], reapply: { state: "moved", from: [], detail: "" } }, `Linked drovik into ${dir} on launch. The hooks and the collector were moved to this version.`],
    ["already", { state: "already", profile: "/home/u/.bashrc" }, `Already on PATH in ${dir}.`],
    ["skipped", { state: "skipped", note: "The app runs from a package." }, "Skipped linking on launch: The app runs from a package."],
    ["opted out", { state: "opted_out", note: "Link them from here.", skipped: ["x"], chosen: true }, `Not linked: you opted out. Use "Link into ${dir}" to link the tools. Skipped x.`],
    ["never chosen", { state: "opted_out", note: "Link them from here.", chosen: false }, `Not linked: no agent was found here when Drovik opened. Use "Link into ${dir}" to link the tools.`],
    ["failed", { state: "failed", note: "cannot write" }, `Could not link into ${dir}: cannot write`],
    ["failed re-apply", { state: "failed", note: "enroll exited 1", reapply: { state: "failed", from: [], detail: "" } }, `Linked into ${dir}, but the hooks and the collector were not moved to this version.`],
    ["pending", { state: "pending" }, "Linking on launch…"],
    ["another state", { state: "weird", note: "As it stands." }, "As it stands."],
  ])("%s", (_name, fields, expected) => {
    expect(launchMessage(fields === null ? null : report(fields))).toBe(expected);
  });
  it.each<[string, Record<string, unknown>, string]>([
    ["linked by hand", { files: ["/h/.local/bin/drovik"], profile: "/h/.bashrc" }, `Linked /h/.local/bin/drovik into ${dir}. Updated /h/.bashrc. New terminals will find the tools.`],
    ["removed by hand", { state: "opted_out", note: 'use "Link into PATH"', chosen: true }, `Not linked: you removed the links, so Drovik leaves them unlinked when it opens. Use "Link into ${dir}" to link them again.`],
    ["skipped by hand", { state: "skipped", note: "a file of yours" }, "Skipped linking: a file of yours"],
  ])("%s tells of this page's run, not of the launch", (_name, fields, expected) => {
    const message = launchMessage(report(fields), true);
    expect(message).toBe(expected);
    expect(message).not.toMatch(/on launch\.|Link into PATH/);
  });
  it("the re-apply failure is the note of a failed move", () => {
    expect(reapplyFailure(report({ state: "failed", note: "drovik agent enroll exited 1", reapply: { state: "failed" } }))).toBe(
      "drovik agent enroll exited 1",
    );
    expect(reapplyFailure(report({ reapply: { state: "moved" } }))).toBeUndefined();
    expect(reapplyFailure(report({}))).toBeUndefined();
  });
});

describe("hook drift", () => {
  const bin = "/home/u/.local/share/drovik/tools/2.1.5";
  const state = machineState({ bin_dir: bin, app_version: "2.1.5" });
  it.each<[string, Record<string, unknown>, string | null, string | undefined]>([
    ["no tools copy", { hook_command: "/opt/drovik/lumbo hook" }, null, undefined],
    ["hooks of something else", { hook_command: "/usr/bin/other-hook run" }, bin, undefined],
    ["no hook command", {}, bin, undefined],
    ["another copy", { hook_command: "/opt/Drovik/2.0.0/lumbo hook", wrapper_version: "2.0.0" }, bin, `The hooks run /opt/Drovik/2.0.0/lumbo, not the tools in this app (${bin}). Re-apply to point them here.`],
    ["a quoted path with a space", { hook_command: "'/home/u/My Apps/drovik/lumbo' hook" }, bin, `The hooks run /home/u/My Apps/drovik/lumbo, not the tools in this app (${bin}). Re-apply to point them here.`],
    ["a double-quoted path", { hook_command: '"/home/u/x y/DROVIK/lumbo" hook' }, bin, `The hooks run /home/u/x y/DROVIK/lumbo, not the tools in this app (${bin}). Re-apply to point them here.`],
    ["this copy, same version", { hook_command: `'${bin}/lumbo' hook`, wrapper_version: "2.1.5" }, bin, undefined],
    ["this copy, older collector", { hook_command: `${bin}/lumbo hook`, wrapper_version: "2.1.4" }, bin, "The collector was set up by version 2.1.4 and this app is 2.1.5. Re-apply to restart it on this version."],
    ["this copy, no version recorded", { hook_command: `${bin}/lumbo hook` }, bin, "The collector was set up by an unknown version and this app is 2.1.5. Re-apply to restart it on this version."],
  ])("%s", (_name, hostFields, binDir, expected) => {
    expect(hookDriftMessage(hostFields, { ...state, bin_dir: binDir })).toBe(expected);
  });
  it.each([
    ["'/a b/lumbo' hook", "/a b/lumbo"],
    ['"/a b/lumbo" hook', "/a b/lumbo"],
    ["/usr/bin/lumbo hook", "/usr/bin/lumbo"],
    ["   ", "   "],
  ])("program of %j", (command, program) => {
    expect(hookProgram(command)).toBe(program);
  });
});

describe("links and the log", () => {
  const bin = "/home/u/.local/bin";
  it.each<[unknown, string]>([
    [[], "No PATH links to remove."],
    [[`${bin}/drovik`, `${bin}/lumbo`], `Removed PATH links: ${bin}/drovik, ${bin}/lumbo.`],
    [
      [`${bin}/drovik`, `${bin}/lumbo`, "/home/u/.bashrc", "/home/u/.bashrc"],
      `Removed PATH links: ${bin}/drovik, ${bin}/lumbo. Took Drovik's PATH lines out of /home/u/.bashrc.`,
    ],
    [
      ["/home/u/.profile", "/home/u/.config/fish/conf.d/drovik.fish", bin],
      `No PATH links were in place. Took Drovik's PATH lines out of /home/u/.profile, /home/u/.config/fish/conf.d/drovik.fish. Also removed ${bin}, which Drovik had made and no longer holds anything.`,
    ],
  ])("removed %j", (paths, expected) => {
    expect(removedLinksMessage(paths, `${bin}/`)).toBe(expected);
  });
  it("open failure names both errors, the reveal's first", () => {
    expect(openLogFailure("/h/lumbod.log", "no app for text/plain", "no file manager")).toBe(
      "Could not open /h/lumbod.log: no file manager (no app for text/plain). Open it from your file manager or a terminal instead.",
    );
  });
  it.each([
    [null, { kind: "reading" }],
    [{ ok: true, text: "" }, { kind: "text", text: "(empty)" }],
    [{ ok: true, text: "a\nb" }, { kind: "text", text: "a\nb" }],
    [{ ok: false, error: "cannot open x: denied" }, { kind: "failed", error: "cannot open x: denied" }],
  ] as const)("log view of %j", (value, expected) => {
    expect(logView(value as never)).toEqual(expected);
  });
});
