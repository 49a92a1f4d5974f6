// The tray on GNOME's Wayland session: GNOME Shell nested in the suite's X
// display, with the AppIndicator extension as the StatusNotifier host and a
// system bus of its own. The user clicks the icon in the top bar and chooses
// "Open Drovik": the window must come back and take the focus, from minimised
// and from hidden (a present without an activation token is only a "ready"
// notice there).
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { Suite, distance, run, waitFor, x11Capture } from "../harness/index.mjs";

const SIZE = { width: 1280, height: 800 };
const WAYLAND_DISPLAY = "gnome-e2e";
const TOP_BAR = 32;

// A nested GNOME Shell drives its menu by real key presses with timings of its
// own, and one run in several lost the menu's keys; so it runs on request
// (scripts/e2e_gnome.sh), not in the test command.
const ENABLED = process.env.DROVIK_E2E_GNOME === "1";
const SKIP = ENABLED ? false : "set DROVIK_E2E_GNOME=1 (scripts/e2e_gnome.sh) to run the nested GNOME Shell";

let suite;
let shellWindow;
before(async () => {
  if (!ENABLED) return;
  suite = await Suite.start({ name: "gnome", screen: `${SIZE.width}x${SIZE.height}x24` });
  const config = path.join(suite.dir, "gnome-config");
  mkdirSync(path.join(config, "glib-2.0/settings"), { recursive: true });
  writeFileSync(path.join(config, "glib-2.0/settings/keyfile"), `[org/gnome/shell]
enabled-extensions=['ubuntu-appindicators@ubuntu.com']
disable-user-extensions=false
welcome-dialog-last-shown-version='999'
[org/gnome/desktop/interface]
enable-animations=false
`);
  // GNOME Shell needs a system bus; a private one that lets everything through.
  const systemBus = path.join(suite.dir, "system_bus");
  writeFileSync(path.join(suite.dir, "system.conf"), `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=${systemBus}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
`);
  suite.startHelper("system-bus", "dbus-daemon", ["--nofork", `--config-file=${path.join(suite.dir, "system.conf")}`]);
  const home = path.join(suite.dir, "gnome-home");
  mkdirSync(home);
  suite.startHelper("gnome-shell", "gnome-shell", ["--nested", "--wayland", "--no-x11", `--wayland-display=${WAYLAND_DISPLAY}`], {
    HOME: home,
    XDG_CONFIG_HOME: config,
    GSETTINGS_BACKEND: "keyfile",
    DBUS_SYSTEM_BUS_ADDRESS: `unix:path=${systemBus}`,
    MUTTER_DEBUG_DUMMY_MODE_SPECS: `${SIZE.width}x${SIZE.height}`,
  });
  await waitFor(async () => {
    const { stdout } = await run("gdbus", ["call", "--session", "--dest", "org.kde.StatusNotifierWatcher",
      "--object-path", "/StatusNotifierWatcher", "--method", "org.freedesktop.DBus.Properties.Get",
      "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"], { env: suite.baseEnv() });
    return /true/.test(stdout);
  }, { timeout: 120_000, interval: 500, what: `GNOME Shell's StatusNotifier host\n${suite.helperLog("gnome-shell").slice(-2000)}` });
  // Its output, nested in the X display.
  shellWindow = await waitFor(async () => {
    const { stdout } = await run("xwininfo", ["-root", "-children"], { env: suite.baseEnv() });
    const line = stdout.split("\n").find((entry) => /"gnome-shell"/.test(entry) && entry.includes(`${SIZE.width}x${SIZE.height}`));
    return line && Number.parseInt(line.trim().split(" ")[0], 16);
  }, { timeout: 60_000, what: "GNOME Shell's window" });
  // The session starts in the overview; leave it.
  await xdotool("mousemove", "--window", shellWindow, SIZE.width / 2, SIZE.height / 2);
  await xdotool("key", "Escape");
});
after(async () => {
  await suite?.stop();
});

async function xdotool(...args) {
  const { code, stdout, stderr } = await run("xdotool", args.map(String), { env: suite.baseEnv() });
  if (code !== 0) throw new Error(`xdotool ${args.join(" ")}: ${stderr}`);
  return stdout.trim();
}

const topBar = async () => x11Capture(suite, shellWindow);

/** The box in the top bar's right part that differs from the bar without the icon (the clock, in the middle, changes too). */
function iconBox(without, now) {
  let box;
  for (let y = 0; y < TOP_BAR; y++) {
    for (let x = Math.floor(SIZE.width * 0.6); x < SIZE.width - 40; x++) {
      if (distance(now.at(x, y), without.hex(x, y)) <= 24) continue;
      box = box
        ? { left: Math.min(box.left, x), right: Math.max(box.right, x), top: Math.min(box.top, y), bottom: Math.max(box.bottom, y) }
        : { left: x, right: x, top: y, bottom: y };
    }
  }
  return box;
}

async function chooseFromTray(icon, place) {
  await xdotool("mousemove", "--window", shellWindow, Math.round((icon.left + icon.right) / 2), Math.round((icon.top + icon.bottom) / 2));
  await xdotool("click", "1");
  for (let i = 0; i < place; i++) await xdotool("key", "Down");
  await xdotool("key", "Return");
}

const hasFocus = (app) => app.execute(() => document.hasFocus());

test("Open Drovik in GNOME's top bar brings a minimised and a hidden window back to the front", { skip: SKIP }, async () => {
  const without = await topBar();
  const env = { WAYLAND_DISPLAY, GDK_BACKEND: "wayland" };
  await suite.withApp({ env, screenshotName: "gnome" }, async (app) => {
    const icon = await waitFor(async () => iconBox(without, await topBar()),
      { timeout: 30_000, what: "the Drovik icon in the top bar" });
    await waitFor(() => hasFocus(app), { what: "the new window to have the focus" });

    // Another window takes the focus and the user types into it, as on a desktop
    // in use: with nothing else on it any window may take the focus.
    suite.startHelper("other-window", "weston-terminal", [], { WAYLAND_DISPLAY, HOME: path.join(suite.dir, "gnome-home") });
    await waitFor(async () => !(await hasFocus(app)), { what: "another window to take the focus" });
    await xdotool("type", "echo busy elsewhere");
    await app.driver.manage().window().minimize().catch(() => {});
    await chooseFromTray(icon, 1);
    await waitFor(() => hasFocus(app), { timeout: 15_000, what: "the minimised window back in front" });

    assert.equal((await app.invoke("set_busy", { busy: true })).ok, true);
    await chooseFromTray(icon, 2);
    await waitFor(async () => !(await hasFocus(app)), { what: "the window hidden by a held-back quit" });
    await chooseFromTray(icon, 1);
    await waitFor(() => hasFocus(app), { timeout: 15_000, what: "the hidden window back in front" });
    assert.deepEqual(await app.invoke("set_busy", { busy: false }), { ok: true, value: null });
    assert.equal(await app.staysRunning(1_000), true);
  });
});
