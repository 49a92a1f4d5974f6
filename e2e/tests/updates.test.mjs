// Updates and removal in the real window, against the stand-in service's
// signed feed: the policy round trip, a check that finds 2.1.6, a tampered
// download refused with the update still offered, an AppImage-style copy
// started through a link replaced and restarted, and the removal flow.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import {
  chmodSync, copyFileSync, existsSync, lstatSync, mkdirSync, readFileSync, readdirSync, readlinkSync, statSync, symlinkSync,
  writeFileSync,
} from "node:fs";
import path from "node:path";
import { createInterface } from "node:readline";
import { after, before, test } from "node:test";

import { By } from "selenium-webdriver";

import { Suite, binDir, delay, run, waitFor } from "../harness/index.mjs";
import { click, writeSignIn } from "./wizard_flow.mjs";

const LINUX_BLOCKER = "Automatic installs are macOS-only for now. Drovik asks before each update.";

let suite;
let feed;

/** The stand-in service offering `artifact` as 2.1.6; `mode(m)` switches what it serves. */
async function startFeed(artifact) {
  const child = spawn(path.join(binDir(), "drovik-devkit-service"), ["--update-artifact", artifact], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const values = {};
  const lines = createInterface({ input: child.stdout });
  lines.on("line", (line) => {
    const match = /^([A-Z_]+)=(.*)$/.exec(line);
    if (match) values[match[1]] = match[2];
  });
  await waitFor(() => values.DROVIK_DEVKIT_TOKEN !== undefined, { timeout: 60_000, what: "the stand-in service" });
  return {
    api: values.DROVIK_API_URL,
    manifest: values.DROVIK_UPDATE_MANIFEST,
    token: values.DROVIK_DEVKIT_TOKEN,
    async mode(mode) {
      const answer = await fetch(`${values.DROVIK_API_URL}/updater/mode`, { method: "POST", body: mode });
      assert.equal(answer.status, 200, `update mode ${mode}`);
    },
    stop() {
      lines.close();
      child.kill("SIGTERM");
    },
  };
}

before(async () => {
  suite = await Suite.start({ name: "updates" });
  // The new release: a small program that notes it was started, standing in for the new build.
  const release = path.join(suite.dir, "release-2.1.6");
  writeFileSync(release, '#!/bin/sh\necho "Drovik desktop 2.1.6 started" > "$E2E_RESTART_MARKER"\n', { mode: 0o755 });
  feed = await startFeed(release);
});
after(async () => {
  feed?.stop();
  await suite?.stop();
});

async function text(app, selector) {
  const found = await app.driver.findElements(By.css(selector));
  return found.length > 0 ? found[0].getText() : "";
}

test("update_policy and set_auto_update round trip", async () => {
  const home = suite.makeHome();
  await suite.withApp({ home, env: { DROVIK_API_URL: "http://127.0.0.1:9/" } }, async (app) => {
    const first = await app.invoke("update_policy");
    assert.deepEqual(first, { ok: true, value: { auto_update: true, blocker: LINUX_BLOCKER, silent: false } });
    const off = await app.invoke("set_auto_update", { enabled: false });
    assert.deepEqual(off, { ok: true, value: { auto_update: false, blocker: LINUX_BLOCKER, silent: false } });
    assert.deepEqual(await app.invoke("update_policy"), off);
    const stored = JSON.parse(readFileSync(path.join(home, ".config/drovik/desktop.json"), "utf8"));
    assert.equal(stored.autoUpdate, false);
    const bad = await app.invoke("set_auto_update", { enabled: "yes" });
    assert.equal(bad.ok, false);
  });
});

test("an AppImage copy: a tampered download is refused, the signed one replaces it and restarts", async () => {
  const home = suite.makeHome();
  const dir = path.join(suite.dir, "appimage");
  mkdirSync(dir);
  const image = path.join(dir, "Drovik.AppImage");
  copyFileSync(path.join(binDir(), "drovik-desktop"), image);
  chmodSync(image, 0o755);
  const originalSize = statSync(image).size;
  // Started through a link, as from ~/bin: the update replaces the file it leads to.
  const linkDir = path.join(suite.dir, "appimage-link");
  mkdirSync(linkDir);
  const link = path.join(linkDir, "drovik");
  symlinkSync(image, link);
  // What a download killed in an earlier run left beside the image: the start removes it.
  const stale = path.join(dir, `.drovik-update-${spawnSync("true").pid}-aB3xYz`);
  writeFileSync(stale, "half of a download");
  const marker = path.join(suite.dir, "restarted");
  // The check at start finds no build for this platform; the one by hand then finds 2.1.6.
  await feed.mode("no-platform");
  await suite.withApp(
    {
      home,
      binary: link,
      env: {
        APPIMAGE: link,
        DROVIK_UPDATE_MANIFEST: feed.manifest,
        DROVIK_API_URL: feed.api,
        E2E_RESTART_MARKER: marker,
      },
    },
    async (app) => {
      await waitFor(() => !existsSync(stale), { timeout: 60_000, what: "the stale download to be removed" });
      // One short line in the header; the reason on hover and focus, and in the Activity log.
      await waitFor(async () => (await text(app, ".update-caption")) === "automatic update check failed", {
        timeout: 60_000,
        what: "the check at start to fail",
      });
      const reason = await app.execute(() => document.querySelector(".update-caption").getAttribute("data-reason"));
      assert.ok(reason && reason.length > 0, "the reason is kept");
      await app.execute(() => document.querySelector(".update-caption").focus());
      assert.equal(await text(app, ".update-caption-reason"), reason, "the reason shows on focus");
      assert.ok(
        await app.execute((r) => [...document.querySelectorAll(".log-line")].some((l) => l.textContent === `Automatic update check failed: ${r}`), reason),
        "the reason is in the Activity log",
      );
      await feed.mode("tampered");
      await click(app, "Check for updates");
      await waitFor(async () => (await text(app, ".update-caption")) === "v2.1.6 available", {
        timeout: 60_000,
        what: "the caption to offer v2.1.6",
      });
      await click(app, "Install");
      const error = await waitFor(async () => (await text(app, ".notice-error")) || undefined, {
        timeout: 120_000,
        what: "the install to fail",
      });
      assert.match(error, /^Update failed: the download did not pass the signature check: the update signature does not match/);
      assert.match(error, /This version keeps running and was not replaced\. Press Install to try again/);
      await waitFor(async () => (await text(app, ".update-caption")) === "v2.1.6 available", {
        what: "the same update to be offered again",
      });
      assert.equal(statSync(image).size, originalSize);
      assert.deepEqual(readdirSync(dir), ["Drovik.AppImage"]);
      assert.equal(await app.staysRunning(1_000), true);

      await feed.mode("good");
      await click(app, "Install");
      await waitFor(() => existsSync(marker), { timeout: 120_000, what: "the new build to be started" });
      assert.equal(readFileSync(marker, "utf8"), "Drovik desktop 2.1.6 started\n");
      assert.match(readFileSync(image, "utf8"), /Drovik desktop 2\.1\.6/);
      assert.equal(statSync(image).mode & 0o777, 0o755);
      assert.deepEqual(readdirSync(dir), ["Drovik.AppImage"]);
      assert.equal(lstatSync(link).isSymbolicLink(), true);
      assert.equal(readlinkSync(link), image);
      assert.deepEqual(readdirSync(linkDir), ["drovik"]);
      assert.deepEqual(await app.waitForExit({ timeout: 30_000 }), { code: 0 });
    },
  );
});

function toolEnv(home) {
  return { ...suite.baseEnv(), HOME: home, DROVIK_API_URL: feed.api, LUMBO_BIN_DIR: binDir(), DROVIK_DEVKIT_NO_SYSTEMD: "1" };
}

/** Ends what an enrollment left running (its collector). */
async function unenroll(home) {
  await run(path.join(binDir(), "drovik"), ["agent", "unenroll", "--all", "--purge"], { env: toolEnv(home), timeout: 60_000 });
}

/** Enrolls `home` with the stand-in tool against the feed's service. */
async function enroll(home) {
  writeSignIn(home, feed);
  const env = toolEnv(home);
  const done = await run(path.join(binDir(), "drovik"), ["agent", "enroll", "--org", "acme", "--workspace", "platform", "--harness", "codex"], {
    env,
    timeout: 60_000,
  });
  assert.equal(done.code, 0, done.stderr);
}

/**
 * Waits until the button with this label has stayed in one place on the page for
 * two seconds: reads that arrive after the start (the agent rows, the setup scan)
 * move what is below them, and a click aimed while the page moves lands elsewhere.
 */
async function settledAround(app, label) {
  let last = "";
  let since = Date.now();
  await waitFor(async () => {
    const place = await app.driver.executeScript(
      "const b = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === arguments[0]);" +
        "return b ? String(Math.round(b.getBoundingClientRect().top + scrollY)) : '';",
      label,
    );
    if (place !== last) {
      last = place;
      since = Date.now();
      return undefined;
    }
    return place !== "" && Date.now() - since >= 2_000 ? true : undefined;
  }, { timeout: 60_000, interval: 250, what: `the page to settle around "${label}"` });
}

async function confirmRemoval(app) {
  await settledAround(app, "Uninstall Drovik…");
  await click(app, "Uninstall Drovik…");
  await delay(600);
  await click(app, "I am sure");
  await delay(600);
  await click(app, "Yes, remove Drovik from this machine");
}

test("removal with a failing unenroll touches nothing local", async (t) => {
  const home = suite.makeHome();
  await enroll(home);
  // The app runs the tools next to its executable: a `drovik` whose unenroll fails.
  const dir = path.join(suite.dir, "failing-tools");
  mkdirSync(dir);
  copyFileSync(path.join(binDir(), "drovik-desktop"), path.join(dir, "drovik-desktop"));
  chmodSync(path.join(dir, "drovik-desktop"), 0o755);
  symlinkSync(path.join(binDir(), "lumbo"), path.join(dir, "lumbo"));
  writeFileSync(
    path.join(dir, "drovik"),
    `#!/bin/sh\nif [ "$1 $2" = "agent unenroll" ]; then echo "the service could not be reached" >&2; exit 1; fi\nexec "${path.join(binDir(), "drovik")}" "$@"\n`,
    { mode: 0o755 },
  );
  t.after(() => unenroll(home));
  await suite.withApp(
    { home, binary: path.join(dir, "drovik-desktop"), env: { DROVIK_API_URL: feed.api, DROVIK_DEVKIT_NO_SYSTEMD: "1" } },
    async (app) => {
      // What the program itself writes at start (its settings) is there before the removal.
      await waitFor(async () => (await app.invoke("desktop_state")).value.cli_install.state !== "pending", {
        what: "the launch task",
      });
      const before = readdirSync(path.join(home, ".config/drovik")).sort();
      await confirmRemoval(app);
      const error = await waitFor(async () => (await text(app, ".notice-error")) || undefined, {
        timeout: 60_000,
        what: "the removal to stop",
      });
      assert.equal(
        error,
        "Unenrolling this machine could not finish (exit 1). Nothing else was removed. The output below says what is still in place.",
      );
      assert.deepEqual(readdirSync(path.join(home, ".config/drovik")).sort(), before);
    },
  );
});

test("removal on an enrolled machine ends on the removed view", async (t) => {
  const home = suite.makeHome();
  await enroll(home);
  t.after(() => unenroll(home));
  await suite.withApp({ home, env: { DROVIK_API_URL: feed.api, DROVIK_DEVKIT_NO_SYSTEMD: "1" } }, async (app) => {
    await confirmRemoval(app);
    await waitFor(async () => (await text(app, "h1")) === "Drovik was removed from this machine", {
      timeout: 120_000,
      what: "the removed view",
    });
    assert.match(await text(app, ".toast-text"), /^Drovik was removed from this machine\. /);
    assert.equal(existsSync(path.join(home, ".config/drovik")), false);
    assert.equal(existsSync(path.join(home, ".local/bin/drovik")), false);
  });
});
