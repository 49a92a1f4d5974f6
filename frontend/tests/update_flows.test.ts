// The update flows of the page with the native side stood in for: a bridge
// that answers desktop_state, and update services whose policy says silent.
import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import type { UpdateHandle, UpdatePolicy } from "../src/logic/updates";
import { machineState } from "./fixtures";

const calls: string[] = [];
// What the stand-in unenroll prints and how it exits, and what remove_local_data answers.
let unenroll = { lines: ["Unenrolled ak_1"], code: 0 };
let removal: unknown = { removed: ["/home/u/.local/bin/drovik"], left: [], pending_revoke: null };
type Win = { __drovik: { deliver(batch: unknown[]): void } };
(globalThis as Record<string, unknown>).window = {
  webkit: {
    messageHandlers: {
      drovik: {
        async postMessage(text: string) {
          const message = JSON.parse(text) as { cmd: string; args: Record<string, unknown> };
          calls.push(message.cmd);
          if (message.cmd === "desktop_state") return JSON.stringify(machineState());
          if (message.cmd === "remove_local_data") return JSON.stringify(removal);
          if (message.cmd === "run_sidecar") {
            const c = (message.args.onEvent as Record<string, number>).__drovik_channel__;
            const events = [
              ...unenroll.lines.map((data) => ({ event: "stdout", data })),
              { event: "terminated", data: { code: unenroll.code } },
            ];
            setTimeout(() => {
              const win = (globalThis as unknown as { window: Win }).window;
              win.__drovik.deliver([...events.map((d, i) => ({ c, i, d })), { c, i: events.length, end: true }]);
            }, 1);
            return "4242";
          }
          return "null";
        },
      },
    },
  },
  addEventListener() {},
  removeEventListener() {},
};

type Updates = typeof import("../src/state/updates");
type Notices = typeof import("../src/state/notices");
type Machine = typeof import("../src/state/machine");
let updates: Updates;
let notices: Notices;
let machineModule: Machine;

const MiB = 1048576;

function handle(version: string, fail?: string) {
  const h = {
    version,
    currentVersion: "2.1.5",
    body: "",
    closed: 0,
    installed: 0,
    async download(onEvent: (e: never) => void) {
      onEvent({ event: "Started", data: { contentLength: 2 * MiB } } as never);
      onEvent({ event: "Progress", data: { chunkLength: 2 * MiB } } as never);
      onEvent({ event: "Finished" } as never);
      if (fail) throw new Error(fail);
    },
    async install() {
      h.installed += 1;
    },
    async downloadAndInstall(onEvent: (e: never) => void) {
      await h.download(onEvent);
      h.installed += 1;
    },
    async close() {
      h.closed += 1;
    },
  };
  return h;
}

const linuxPolicy: UpdatePolicy = {
  auto_update: true,
  blocker: "Automatic installs are macOS-only for now. Drovik asks before each update.",
  silent: false,
};
const silentPolicy: UpdatePolicy = { auto_update: true, blocker: null, silent: true };

let policy: UpdatePolicy = linuxPolicy;
let next: UpdateHandle | null = null;
let restarts = 0;
let restartFails: string | null = null;

beforeAll(async () => {
  updates = await import("../src/state/updates");
  notices = await import("../src/state/notices");
  machineModule = await import("../src/state/machine");
  Object.assign(updates.services, {
    check: async () => next,
    policy: async () => policy,
    setAutoUpdate: async (enabled: boolean) => ({ ...policy, auto_update: enabled }),
    restartCollector: async () => ({ ok: true, outcome: "restarted" }),
    restartApp: async () => {
      restarts += 1;
      if (restartFails) throw new Error(restartFails);
    },
    setBusy: async () => {},
  });
});

beforeEach(async () => {
  // A relaunch leaves its action open, as the page it ran in is gone.
  await (await import("../src/state/actions")).endAction(false);
  updates.resetUpdatesForTest();
  notices.replaceLog([]);
  notices.errorNotice.value = null;
  notices.statusNotice.value = null;
  machineModule.machine.value = null;
  restarts = 0;
  restartFails = null;
  policy = linuxPolicy;
});

async function settle(): Promise<void> {
  for (let i = 0; i < 20; i++) await new Promise((resolve) => setTimeout(resolve, 5));
}

async function startWithOffer(h: UpdateHandle | null): Promise<() => void> {
  next = h;
  const stop = updates.startUpdates();
  machineModule.machine.value = machineState();
  await settle();
  return stop;
}

describe("offers", () => {
  it("asks before installing when the policy is not silent; Later keeps Install", async () => {
    const h = handle("2.1.6");
    const stop = await startWithOffer(h);
    expect(updates.updatePrompt.value?.version).toBe("2.1.6");
    expect(updates.updateCaption.value).toBe("v2.1.6 available");
    expect(updates.offeredUpdate.value).toBe(h);
    updates.later();
    expect(updates.updatePrompt.value).toBe(null);
    expect(updates.offeredUpdate.value).toBe(h);
    expect(h.installed).toBe(0);
    stop();
  });

  it("installs in the background when the policy says silent", async () => {
    policy = silentPolicy;
    const h = handle("2.1.6");
    const stop = await startWithOffer(h);
    expect(h.installed).toBe(1);
    expect(updates.installedVersion.value).toBe("2.1.6");
    expect(updates.updateCaption.value).toBe("v2.1.6 installed");
    expect(updates.offeredUpdate.value).toBe(null);
    expect(updates.updatePrompt.value).toBe(null);
    expect(h.closed).toBe(1);
    // The collected lines stay out of the log on success.
    expect(notices.activityLog.value).toEqual([]);
    stop();
  });

  it("a failed background install leaves its lines in the log and prompts", async () => {
    policy = silentPolicy;
    const h = handle("2.1.6", "the download did not pass the signature check");
    const stop = await startWithOffer(h);
    expect(h.installed).toBe(0);
    expect(updates.updatePrompt.value?.version).toBe("2.1.6");
    expect(updates.updateCaption.value).toBe("v2.1.6 available");
    const log = notices.activityLog.value.map((l) => l.text);
    expect(log[0]).toBe("$ update to v2.1.6 (automatic)");
    expect(log).toContain("Downloading 2.0 MB…");
    expect(notices.activityLog.value.at(-1)).toEqual({
      text: "the download did not pass the signature check",
      error: true,
    });
    expect(updates.installing.value).toBe(false);
    stop();
  });

  it("an offer of the running version is closed and never shown", async () => {
    const h = handle("2.1.5");
    const stop = await startWithOffer(h);
    expect(updates.updatePrompt.value).toBe(null);
    expect(h.closed).toBe(1);
    stop();
  });
});

describe("manual check and install", () => {
  it("a check that finds nothing reads up to date", async () => {
    const stop = await startWithOffer(null);
    await updates.manualCheck();
    expect(updates.updateCaption.value).toBe("up to date (v2.1.5)");
    stop();
  });

  it("install shows the progress lines and relaunches", async () => {
    const h = handle("2.1.6");
    const stop = await startWithOffer(null);
    next = h;
    await updates.manualCheck();
    expect(updates.updateCaption.value).toBe("v2.1.6 available");
    await updates.manualInstall();
    await settle();
    expect(notices.activityLog.value.map((l) => l.text)).toEqual([
      "$ update to v2.1.6",
      "Downloading 2.0 MB…",
      "  100% · 2.0 MB of 2.0 MB",
      "Downloaded 2.0 MB; verifying the signature and installing…",
      "Installed v2.1.6.",
      "Restarted the collector on the new build.",
      "Relaunching…",
    ]);
    expect(restarts).toBe(1);
    stop();
  });

  it("a failed install keeps the same update offered", async () => {
    const h = handle("2.1.6", "the download did not pass the signature check: the update signature does not match");
    const stop = await startWithOffer(null);
    next = h;
    await updates.manualCheck();
    await updates.manualInstall();
    await settle();
    expect(notices.errorNotice.value).toBe(
      "Update failed: the download did not pass the signature check: the update signature does not match. This version keeps running and was not replaced. Press Install to try again; if it fails again, check your connection, or download the new version from the Drovik website.",
    );
    expect(updates.updateCaption.value).toBe("v2.1.6 available");
    expect(updates.offeredUpdate.value).toBe(h);
    expect(h.closed).toBe(0);
    stop();
  });

  it("an install whose relaunch fails says how to finish", async () => {
    restartFails = "exec failed";
    const h = handle("2.1.6");
    const stop = await startWithOffer(null);
    next = h;
    await updates.manualCheck();
    await updates.manualInstall();
    await settle();
    expect(notices.activityLog.value.at(-1)?.text).toBe(
      "Installed v2.1.6. Quit Drovik and open it again to use it (the relaunch did not happen: exec failed).",
    );
    expect(updates.updateCaption.value).toBe("v2.1.6 installed; quit and reopen Drovik");
    expect(notices.statusNotice.value).toBe("Version 2.1.6 is installed. Quit Drovik and open it again to use it.");
    stop();
  });
});

describe("removal", () => {
  it("unenrolls, removes the local data and says so", async () => {
    calls.length = 0;
    unenroll = { lines: ["Unenrolled ak_1"], code: 0 };
    removal = { removed: ["/home/u/.local/bin/drovik", "/home/u/.config/drovik"], left: [], pending_revoke: null };
    machineModule.machine.value = machineState();
    await updates.removeDrovik();
    await settle();
    const H = "Remove the package (apt/dnf) or delete the AppImage to finish.";
    expect(notices.activityLog.value.map((l) => l.text)).toEqual([
      "Removing Drovik from this machine",
      "Unenrolled ak_1",
      "removed /home/u/.local/bin/drovik",
      "removed /home/u/.config/drovik",
    ]);
    expect(notices.statusNotice.value).toBe(`Removed 2 items from this machine. ${H}`);
    expect(updates.removed.value).toBe(true);
    expect(notices.toast.value).toBe(`Drovik was removed from this machine. ${H}`);
    expect(calls.filter((c) => c === "remove_local_data")).toHaveLength(1);
  });

  it("a failed unenroll touches nothing local", async () => {
    calls.length = 0;
    unenroll = { lines: ["the service could not be reached"], code: 1 };
    await updates.removeDrovik();
    await settle();
    expect(notices.errorNotice.value).toBe(
      "Unenrolling this machine could not finish (exit 1). Nothing else was removed. The output below says what is still in place.",
    );
    expect(calls).not.toContain("remove_local_data");
    expect(updates.removed.value).toBe(false);
  });

  it("items left and a pending revoke keep the panel and name the revoke", async () => {
    unenroll = { lines: [], code: 0 };
    removal = { removed: ["a"], left: ["/home/u/.bashrc (changed since)"], pending_revoke: { agent_key: "ak_9" } };
    await updates.removeDrovik();
    await settle();
    expect(notices.activityLog.value.at(-1)).toEqual({ text: "left: /home/u/.bashrc (changed since)", error: true });
    expect(updates.pendingRevokeKey.value).toBe("ak_9");
    expect(updates.removed.value).toBe(false);
    expect(notices.statusNotice.value).toContain("Still on this machine: /home/u/.bashrc (changed since).");
  });
});
