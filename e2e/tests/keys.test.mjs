// Keyboard shortcuts through the X server, and the program's command line.
// Ctrl+W and Ctrl+Q take the paths of the title bar's close and of "Quit Drovik",
// so the busy gate holds them back exactly as it holds those.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { Suite, binDir, run, waitFor } from "../harness/index.mjs";

let suite;

before(async () => {
  suite = await Suite.start({ name: "keys" });
});

after(async () => {
  await suite?.stop();
});

describe("keyboard shortcuts", () => {
  test("Ctrl+Q while idle exits with 0", async () => {
    await suite.withApp({}, async (app) => {
      await app.pressKeys("ctrl+q");
      // Should the launch task still be at work, the exit follows once it ends.
      assert.deepEqual(await app.waitForExit({ timeout: 60_000 }), { code: 0 });
    });
  });

  test("Ctrl+W while idle closes the window and exits with 0", async () => {
    await suite.withApp({}, async (app) => {
      await app.pressKeys("ctrl+w");
      assert.deepEqual(await app.waitForExit({ timeout: 60_000 }), { code: 0 });
    });
  });

  test("Ctrl+W while busy hides the window; the end of busy exits with 0", async () => {
    await suite.withApp({}, async (app) => {
      assert.equal((await app.invoke("set_busy", { busy: true })).ok, true);
      await app.pressKeys("ctrl+w");
      await app.waitForWindow("unmapped");
      assert.equal(await app.staysRunning(1_500), true, "held back while busy");
      await app.invoke("set_busy", { busy: false }).catch(() => {});
      assert.deepEqual(await app.waitForExit(), { code: 0 });
    });
  });

  test("Ctrl+W while busy is a close: a quit after it is held back once more", async () => {
    await suite.withApp({}, async (app) => {
      assert.equal((await app.invoke("set_busy", { busy: true })).ok, true);
      await app.pressKeys("ctrl+w");
      await app.waitForWindow("unmapped");
      await app.trayClick("Quit Drovik");
      assert.equal(await app.staysRunning(1_500), true, "the quit after a close is held back too");
      await app.invoke("set_busy", { busy: false }).catch(() => {});
      assert.deepEqual(await app.waitForExit(), { code: 0 });
    });
  });

  test("Ctrl+Q while busy is a quit: it hides the window, and a second quit exits at once", async () => {
    await suite.withApp({}, async (app) => {
      assert.equal((await app.invoke("set_busy", { busy: true })).ok, true);
      await app.pressKeys("ctrl+q");
      await app.waitForWindow("unmapped");
      assert.equal(await app.staysRunning(1_500), true, "the first quit is held back");
      // A held quit makes the next one final, as after a first "Quit Drovik".
      await app.trayClick("Quit Drovik");
      assert.deepEqual(await app.waitForExit({ timeout: 15_000 }), { code: 0 });
    });
  });

  test("Ctrl+Q while busy, then Open Drovik: the window is back and the program stays", async () => {
    await suite.withApp({}, async (app) => {
      assert.equal((await app.invoke("set_busy", { busy: true })).ok, true);
      await app.pressKeys("ctrl+q");
      await app.waitForWindow("unmapped");
      await app.trayClick("Open Drovik");
      await app.waitForWindow("viewable");
      assert.deepEqual(await app.invoke("set_busy", { busy: false }), { ok: true, value: null });
      assert.equal(await app.staysRunning(2_000), true, "no exit once the work is over");
      // The keys work again on the shown window.
      await app.pressKeys("ctrl+q");
      assert.deepEqual(await app.waitForExit({ timeout: 60_000 }), { code: 0 });
    });
  });

  test("other Ctrl keys reach the page and end nothing", async () => {
    await suite.withApp({}, async (app) => {
      await app.execute(() => {
        window.__e2eKeys = [];
        document.addEventListener("keydown", (event) => window.__e2eKeys.push(`${event.ctrlKey ? "ctrl+" : ""}${event.key}`));
      });
      await app.pressKeys("ctrl+e");
      const keys = await waitFor(async () => {
        const seen = await app.execute(() => window.__e2eKeys);
        return seen.includes("ctrl+e") ? seen : undefined;
      }, { what: "the page to see Ctrl+E" });
      assert.ok(keys.includes("ctrl+e"));
      assert.equal(await app.staysRunning(1_000), true);
      assert.equal(await app.windowState(), "viewable");
    });
  });
});

describe("command line", () => {
  // No display and no bus: --version and --help must not need them.
  function bare(home) {
    const env = { ...suite.baseEnv(), HOME: home };
    delete env.DISPLAY;
    delete env.DBUS_SESSION_BUS_ADDRESS;
    delete env.DROVIK_AUTOMATION;
    return env;
  }

  const cases = [
    { args: ["--version"], code: 0, stdout: /^drovik-desktop 2\.1\.5\n$/, stderr: /^$/ },
    { args: ["--help"], code: 0, stdout: /^Usage: drovik-desktop \[--help \| --version\]\n[\s\S]*--version/, stderr: /^$/ },
    { args: ["--version", "--help"], code: 0, stdout: /^Usage: drovik-desktop/, stderr: /^$/ },
    { args: ["--bogus"], code: 2, stdout: /^$/,
      stderr: /^drovik-desktop: unrecognised argument `--bogus`; see `drovik-desktop --help`\n$/ },
    { args: ["--version", "extra"], code: 2, stdout: /^$/, stderr: /unrecognised argument `extra`.*--help/ },
    { args: ["-v"], code: 2, stdout: /^$/, stderr: /unrecognised argument `-v`.*--help/ },
    // GTK's own options are taken out first, and need no display to be read.
    { args: ["--g-fatal-warnings", "--version"], code: 0, stdout: /^drovik-desktop 2\.1\.5\n$/, stderr: /^$/ },
    { args: ["--class", "Other", "--help"], code: 0, stdout: /^Usage: /, stderr: /^$/ },
  ];

  for (const { args, code, stdout, stderr } of cases) {
    test(`drovik-desktop ${args.join(" ")} exits ${code} without a window`, async () => {
      const home = mkdtempSync(path.join(suite.dir, "cli-"));
      const started = Date.now();
      const done = await run(path.join(binDir(), "drovik-desktop"), args, { env: bare(home), timeout: 20_000 });
      assert.equal(done.code, code, done.stderr);
      assert.match(done.stdout, stdout);
      assert.match(done.stderr, stderr);
      // Nothing written: no settings file, no tray picture, no tools copy.
      assert.deepEqual(readdirSync(home), [], "the home stays empty");
      assert.ok(Date.now() - started < 20_000);
    });
  }

  test("GTK's --class names the window's class", async () => {
    await suite.withApp({ args: ["--class=DrovikCheck"] }, async (app) => {
      const id = (await run(path.join(binDir(), "e2e-x11-window"), ["id", String(app.pid), "Drovik"],
        { env: suite.baseEnv() })).stdout.trim();
      const props = execFileSync("xprop", ["-id", id, "WM_CLASS"], { env: suite.baseEnv(), encoding: "utf8" });
      assert.deepEqual([...props.matchAll(/"([^"]*)"/g)].map((m) => m[1]), ["drovik-desktop", "DrovikCheck"]);
    });
  });

  test("without options the window's class stays the application id", async () => {
    await suite.withApp({}, async (app) => {
      const id = (await run(path.join(binDir(), "e2e-x11-window"), ["id", String(app.pid), "Drovik"],
        { env: suite.baseEnv() })).stdout.trim();
      const props = execFileSync("xprop", ["-id", id, "WM_CLASS"], { env: suite.baseEnv(), encoding: "utf8" });
      assert.deepEqual([...props.matchAll(/"([^"]*)"/g)].map((m) => m[1]), ["drovik-desktop", "dev.drovik.Desktop"]);
    });
  });
});
