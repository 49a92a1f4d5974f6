import { describe, expect, it } from "vitest";
import {
  CheckErrorCaption,
  type CheckResult,
  ProgressLines,
  type UpdateHandle,
  UpdateChecker,
  askFacility,
  collectorRestartMessage,
  finishingHint,
  removalSummary,
  revokeNote,
  sizeText,
  versionCaption,
} from "../src/logic/updates";

const MiB = 1048576;

describe("size text", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1048575, "1024 KB"],
    [1048576, "1.0 MB"],
    [25 * MiB, "25.0 MB"],
    [-1, "?"],
    [Number.NaN, "?"],
    [Number.POSITIVE_INFINITY, "?"],
  ])("%d bytes read %s", (n, text) => expect(sizeText(n)).toBe(text));
});

describe("captions and messages", () => {
  it("version caption", () => {
    const handle = fakeHandle("2.1.6");
    expect(versionCaption({ available: true, version: "2.1.6", currentVersion: "2.1.5", body: "", update: handle })).toBe(
      "v2.1.6 available",
    );
    expect(versionCaption({ available: false, currentVersion: "2.1.5" })).toBe("up to date (v2.1.5)");
  });

  it.each([
    [{ ok: true, outcome: "restarted" } as const, "Restarted the collector on the new build."],
    [{ ok: true, outcome: "not_installed" } as const, null],
    [
      { ok: false, error: "systemctl failed" } as const,
      "The collector did not restart, so it runs the old build until you sign out or run drovik agent enroll: systemctl failed",
    ],
  ])("collector restart %j", (result, text) => expect(collectorRestartMessage(result)).toBe(text));

  it.each([
    ["macos", "Drag Drovik from Applications to the Trash to finish."],
    ["windows", "Remove Drovik from Settings › Apps to finish."],
    ["linux", "Remove the package (apt/dnf) or delete the AppImage to finish."],
    [undefined, "Remove the package (apt/dnf) or delete the AppImage to finish."],
  ])("finishing hint for %s", (platform, hint) => expect(finishingHint(platform)).toBe(hint));

  const H = "Remove the package (apt/dnf) or delete the AppImage to finish.";
  const note = revokeNote("ak_1");
  it.each([
    [{ removed: [], left: [] }, `Nothing of Drovik's was left on this machine. ${H}`],
    [{ removed: [], left: [], pending_revoke: { agent_key: "ak_1" } }, `Nothing of Drovik's was left on this machine. ${note} ${H}`],
    [{ removed: ["a"], left: [] }, `Removed 1 item from this machine. ${H}`],
    [{ removed: ["a", "b"], left: [] }, `Removed 2 items from this machine. ${H}`],
    [
      { removed: ["a", "b"], left: ["x", "y"], pending_revoke: { agent_key: "ak_1" } },
      `Removed 2 items from this machine. Still on this machine: x. y. ${note} ${H}`,
    ],
  ])("removal summary %j", (result, text) => expect(removalSummary(result, H)).toBe(text));

  it("revoke note", () => {
    expect(note).toBe(
      "The revoke for ak_1 did not reach Drovik, so the Runs page still lists this machine as active. Revoke it there.",
    );
  });
});

describe("progress lines", () => {
  function linesOf(events: Parameters<ProgressLines["line"]>[0][]): string[] {
    const progress = new ProgressLines();
    return events.map((e) => progress.line(e)).filter((l): l is string => l !== null);
  }

  it("a known size gives at most eleven progress lines", () => {
    const total = 10 * MiB;
    const events = [{ event: "Started", data: { contentLength: total } }];
    for (let i = 0; i < 160; i++) events.push({ event: "Progress", data: { chunkLength: total / 160 } } as never);
    events.push({ event: "Finished" } as never);
    const lines = linesOf(events as never);
    expect(lines[0]).toBe("Downloading 10.0 MB…");
    expect(lines[1]).toBe("  0% · 64 KB of 10.0 MB");
    expect(lines.filter((l) => l.includes("%"))).toHaveLength(11);
    expect(lines.at(-2)).toBe("  100% · 10.0 MB of 10.0 MB");
    expect(lines.at(-1)).toBe("Downloaded 10.0 MB; verifying the signature and installing…");
  });

  it("25 MiB without a length: a line at the first chunk, at 10 and 20 MiB, then the closing line", () => {
    const events: unknown[] = [{ event: "Started", data: {} }];
    for (let i = 0; i < 100; i++) events.push({ event: "Progress", data: { chunkLength: MiB / 4 } });
    events.push({ event: "Finished" });
    expect(linesOf(events as never)).toEqual([
      "Downloading…",
      "  256 KB received",
      "  10.0 MB received",
      "  20.0 MB received",
      "Downloaded 25.0 MB; verifying the signature and installing…",
    ]);
  });

  it("other events give no line", () => {
    expect(linesOf([{ event: "Paused" }])).toEqual([]);
  });
});

function fakeHandle(version: string) {
  const handle = {
    version,
    currentVersion: "2.1.5",
    body: "",
    closed: 0,
    async close() {
      handle.closed += 1;
    },
    async download() {},
    async install() {},
    async downloadAndInstall() {},
  };
  return handle;
}

type Fake = ReturnType<typeof fakeHandle>;

function checkerWith(answers: (() => Promise<CheckResult<Fake>>)[], paused = () => false) {
  let clock = 0;
  const offers: string[] = [];
  const events: string[] = [];
  let calls = 0;
  const checker = new UpdateChecker<Fake>({
    running: "2.1.5",
    ask: () => {
      calls += 1;
      return answers.shift()!();
    },
    now: () => clock,
    paused,
    completed: () => events.push("completed"),
    failed: (text) => events.push(`failed: ${text}`),
    offer: (offer) => void offers.push(offer.version),
  });
  return {
    checker,
    offers,
    events,
    calls: () => calls,
    advance: (ms: number) => (clock += ms),
  };
}

const available = (handle: Fake) => async (): Promise<CheckResult<Fake>> => ({
  available: true,
  version: handle.version,
  currentVersion: "2.1.5",
  body: "",
  update: handle,
});

describe("update checker", () => {
  it("offers a version once; the running version and repeated ones are closed", async () => {
    const first = fakeHandle("2.1.6");
    const again = fakeHandle("2.1.6");
    const running = fakeHandle("2.1.5");
    const t = checkerWith([available(first), available(again), available(running)]);
    await t.checker.check();
    await t.checker.check();
    await t.checker.check();
    expect(t.offers).toEqual(["2.1.6"]);
    expect([first.closed, again.closed, running.closed]).toEqual([0, 1, 1]);
  });

  it("a version handled by hand is never offered", async () => {
    const handle = fakeHandle("2.1.7");
    const t = checkerWith([available(handle)]);
    t.checker.markHandled("2.1.7");
    await t.checker.check();
    expect(t.offers).toEqual([]);
    expect(handle.closed).toBe(1);
  });

  it("focus checks again only 15 minutes after the last check began", async () => {
    const none = async (): Promise<CheckResult<Fake>> => ({ available: false, currentVersion: "2.1.5" });
    const t = checkerWith([none, none]);
    await t.checker.check();
    t.advance(10 * 60_000);
    await t.checker.onFocus();
    expect(t.calls()).toBe(1);
    t.advance(6 * 60_000);
    await t.checker.onFocus();
    expect(t.calls()).toBe(2);
  });

  it("a check in flight is shared; a paused or stopped checker does nothing", async () => {
    let release!: (r: CheckResult<Fake>) => void;
    const t = checkerWith([() => new Promise((resolve) => (release = resolve))]);
    const a = t.checker.check();
    const b = t.checker.check();
    expect(a).toBe(b);
    release({ available: false, currentVersion: "2.1.5" });
    await a;
    expect(t.calls()).toBe(1);

    const paused = checkerWith([], () => true);
    await paused.checker.check();
    paused.checker.stop();
    await paused.checker.check();
    expect(paused.calls()).toBe(0);
  });

  it("reports failures and completions", async () => {
    const t = checkerWith([
      async () => {
        throw new Error("offline");
      },
      async () => ({ available: false, currentVersion: "2.1.5" }),
    ]);
    await t.checker.check();
    await t.checker.check();
    expect(t.events).toEqual(["failed: offline", "completed"]);
  });

  it("the facility's answer becomes a check result", async () => {
    const handle = { ...fakeHandle("2.1.6"), currentVersion: undefined };
    expect(await askFacility(async () => handle as never, "2.1.5")).toMatchObject({
      available: true,
      version: "2.1.6",
      currentVersion: "2.1.5",
    });
    expect(await askFacility(async () => null, "2.1.5")).toEqual({ available: false, currentVersion: "2.1.5" });
  });
});

describe("check error caption", () => {
  it("shows over an empty caption only and is cleared by the next good check", () => {
    const caption = new CheckErrorCaption();
    expect(caption.failed("v2.1.6 available", "offline")).toBe("v2.1.6 available");
    const shown = caption.failed(null, "offline");
    expect(shown).toBe("automatic update check failed");
    expect(caption.completed(shown)).toBe(null);
    expect(caption.completed("v2.1.6 available")).toBe("v2.1.6 available");
  });
});

// Keeps the type import used.
export type _Handle = UpdateHandle;

describe("confirmation guard", () => {
  it.each([
    [0, false],
    [499, false],
    [500, true],
    [2000, true],
  ])("a click %d ms after the step counts: %s", async (after, counts) => {
    const { confirmClickCounts } = await import("../src/logic/updates");
    expect(confirmClickCounts(1000, 1000 + after)).toBe(counts);
  });
});
