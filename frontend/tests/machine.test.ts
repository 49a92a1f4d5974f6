import { describe, expect, it } from "vitest";
import { agentLabels } from "../src/logic/agents";
import {
  activeHost,
  collectorPhrase,
  commandName,
  enforcementPhrase,
  exitedMessage,
  linkMessage,
  openFailedMessage,
  workspaceAddress,
  type DesktopState,
} from "../src/logic/machine";
import { enrollArgs, registrationFailure } from "../src/logic/wizard";
import { machineState } from "./fixtures";

describe("agent labels", () => {
  it.each([
    [[], ""],
    [["codex"], "Codex"],
    [["claude-code", "codex", "cursor"], "Claude Code and Codex and Cursor"],
    [["nimbra", "aider"], "nimbra and aider"],
  ])("%j reads %s", (ids, expected) => {
    expect(agentLabels(ids)).toBe(expected);
  });
});

describe("enforcement phrase", () => {
  const A = "client-attested (the hooks the agents honour)";
  const B = "checked on the server for the Drovik tools they call";
  it.each([
    [["claude-code", "claude-desktop"], `wrapped agents are ${A}, and connected apps are ${B}`],
    [["claude-desktop"], `connected apps are ${B}`],
    [["claude-desktop", "aider"], `connected apps are ${B}`],
    [["codex", "cursor"], `enforcement is ${A}`],
    [[], `enforcement is ${A}`],
    [["aider"], `enforcement is ${A}`],
  ])("%j", (harnesses, expected) => {
    expect(enforcementPhrase(harnesses)).toBe(expected);
  });
});

describe("collector phrase", () => {
  it.each([
    [true, 47615, "running on 127.0.0.1:47615"],
    [false, 47615, "not answering on 127.0.0.1:47615"],
    [false, "47615", "not answering on 127.0.0.1:47615"],
  ])("up %s, port %j", (up, port, expected) => {
    expect(collectorPhrase(up, port)).toBe(expected);
  });
});

describe("link message", () => {
  const base = { state: "linked", files: [], skipped: [], dir: "/home/u/.local/bin", note: "Open a new terminal to use them." };
  it.each<[string, Record<string, unknown>, string]>([
    [
      "two links and a profile",
      { files: ["/home/u/.local/bin/drovik", "/home/u/.local/bin/lumbo"], profile: "/home/u/.bashrc", on_path: true },
      "Linked 2 tools into /home/u/.local/bin and added it to PATH in /home/u/.bashrc. New terminals will find the tools.",
    ],
    [
      "one link, folder already on PATH",
      { files: ["/home/u/.local/bin/drovik"], profile: null, on_path: true },
      "Linked 1 tool into /home/u/.local/bin, which is already on PATH. New terminals will find the tools.",
    ],
    [
      "links and a skipped entry",
      { files: ["/home/u/.local/bin/drovik"], skipped: ["lumbo already on PATH at /usr/bin/lumbo; left in place"], on_path: true },
      "Linked 1 tool into /home/u/.local/bin, which is already on PATH. New terminals will find the tools. Skipped lumbo already on PATH at /usr/bin/lumbo; left in place.",
    ],
    [
      "links, PATH not updated",
      { files: ["/home/u/.local/bin/drovik"], on_path: false },
      "Linked 1 tool into /home/u/.local/bin. New terminals find them once /home/u/.local/bin is on PATH.",
    ],
    [
      "skipped state",
      { state: "skipped", skipped: ["drovik is someone else's file", "lumbo is someone else's file"] },
      "Nothing was linked. drovik is someone else's file. lumbo is someone else's file.",
    ],
    ["skipped entries without links", { skipped: ["no home folder"] }, "Nothing was linked. no home folder."],
    ["nothing to do", { state: "already" }, "Open a new terminal to use them."],
  ])("%s", (_name, fields, expected) => {
    expect(linkMessage({ ...base, ...fields })).toBe(expected);
  });
});

describe("failed command names", () => {
  it.each([
    [["agent", "enroll", "--org", "acme", "--harness", "codex"], 1, "drovik agent enroll exited 1. See the output below."],
    [["logout"], 3, "drovik logout exited 3. See the output below."],
    [["login", "--browser"], null, "drovik login exited ?. See the output below."],
  ])("%j exits %s", (args, code, expected) => {
    expect(exitedMessage(args, code)).toBe(expected);
  });

  it("stops at the first flag even when later words follow", () => {
    expect(commandName(["agent", "verify", "--harness", "codex", "--json"])).toBe("drovik agent verify");
  });
});

describe("registration", () => {
  it.each([
    ["acme", "main", ["codex", "claude-code"], ["agent", "enroll", "--org", "acme", "--workspace", "main", "--harness", "codex,claude-code"]],
    [undefined, undefined, ["cursor"], ["agent", "enroll", "--harness", "cursor"]],
    [undefined, "main", ["cursor"], ["agent", "enroll", "--workspace", "main", "--harness", "cursor"]],
  ])("org %s, workspace %s", (org, workspace, ids, expected) => {
    expect(enrollArgs(org, workspace, ids)).toEqual(expected);
  });

  it.each([
    ["Contacting Drovik\nerror: you need the admin role in acme\n\n  \n", 1, "error: you need the admin role in acme"],
    ["   \n", 2, "drovik agent enroll exited 2 without a message"],
    ["", null, "drovik agent enroll exited ? without a message"],
  ])("failure detail from %j", (stderr, code, expected) => {
    expect(registrationFailure(stderr, code)).toBe(expected);
  });
});

describe("workspace address", () => {
  it.each<[string, Partial<DesktopState>, string | undefined]>([
    [
      "trailing slashes removed, slugs encoded",
      { config: { ...machineState().config, app_url: "https://app.drovik.test//" }, host: { agent_key: "k", org_slug: "a b", workspace_slug: "x/y" } },
      "https://app.drovik.test/a%20b/x%2Fy",
    ],
    ["no enrollment", { host: null }, undefined],
    ["a revoked enrollment", { host: { org_slug: "acme", workspace_slug: "main", revoked_at: "2026-01-01T00:00:00Z" } }, undefined],
  ])("%s", (_name, fields, expected) => {
    expect(workspaceAddress(machineState(fields))).toBe(expected);
  });

  it("counts an enrollment with revoked_at null as active", () => {
    expect(activeHost(machineState({ host: { agent_key: "k", revoked_at: null } }))).toBeDefined();
  });
});

describe("an address that could not be opened", () => {
  const address = "https://docs.drovik.dev/agents/wrap";
  it.each([
    ["names the address once", `cannot open ${address}: Operation not supported`, "Operation not supported"],
    ["keeps a reason that does not name it", "no browser is configured", "no browser is configured"],
  ])("%s", (_name, error, reason) => {
    expect(openFailedMessage(address, error)).toBe(
      `Could not open ${address} in your browser: ${reason}. Copy the address into a browser instead.`,
    );
  });
});
