// The tray menu through a real StatusNotifier host: Xfce's panel with its
// StatusNotifier plugin, beside its window manager, on X11. The user clicks the
// icon the panel draws and chooses "Open Drovik" from the menu the panel builds;
// the window comes back from minimised and from hidden, and is the active one.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { Suite, distance, run, waitFor, x11Capture } from "../harness/index.mjs";

const PANEL_HEIGHT = 32;
// One panel along the top holding only the StatusNotifier plugin.
const PANEL_CONFIG = `<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="${PANEL_HEIGHT}"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="sntray"/>
  </property>
</channel>
`;

let suite;
let desktopEnv;
before(async () => {
  suite = await Suite.start({ name: "tray-host" });
  const config = path.join(suite.dir, "xfce-config");
  mkdirSync(path.join(config, "xfce4/xfconf/xfce-perchannel-xml"), { recursive: true });
  writeFileSync(path.join(config, "xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml"), PANEL_CONFIG);
  // The settings daemon is started here rather than by the bus, so it reads this folder.
  desktopEnv = { XDG_CONFIG_HOME: config, HOME: suite.dir };
  suite.startHelper("xfconfd", "/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd", [], desktopEnv);
  suite.startHelper("xfwm4", "xfwm4", ["--compositor=off"], desktopEnv);
  suite.startHelper("xfce4-panel", "xfce4-panel", [], desktopEnv);
  await waitFor(async () => {
    const { stdout } = await run("gdbus", ["call", "--session", "--dest", "org.kde.StatusNotifierWatcher",
      "--object-path", "/StatusNotifierWatcher", "--method", "org.freedesktop.DBus.Properties.Get",
      "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"], { env: suite.baseEnv() });
    return /true/.test(stdout);
  }, { timeout: 60_000, what: `the panel's StatusNotifier host\n${suite.helperLog("xfce4-panel")}` });
});
after(async () => {
  await suite?.stop();
});

async function xdotool(...args) {
  const { code, stdout, stderr } = await run("xdotool", args.map(String), { env: suite.baseEnv() });
  if (code !== 0) throw new Error(`xdotool ${args.join(" ")}: ${stderr}`);
  return stdout.trim();
}

/** The panel's window and the box of the one icon drawn on it, told apart from its background. */
async function trayIconBox() {
  const panel = (await xdotool("search", "--class", "xfce4-panel")).split("\n").map(Number);
  for (const id of panel) {
    const shot = await x11Capture(suite, id).catch(() => undefined);
    if (!shot || shot.height > PANEL_HEIGHT + 8 || shot.width < 200) continue;
    // The plugin packs the icon at the panel's start; its far end is bare, row by row.
    let box;
    for (let y = 0; y < shot.height; y++) {
      const background = shot.hex(shot.width - 3, y);
      for (let x = 0; x < shot.width - 40; x++) {
        if (distance(shot.at(x, y), background) <= 24) continue;
        box = box
          ? { left: Math.min(box.left, x), right: Math.max(box.right, x), top: Math.min(box.top, y), bottom: Math.max(box.bottom, y) }
          : { left: x, right: x, top: y, bottom: y };
      }
    }
    if (box) return { id, box };
  }
  return undefined;
}

/** Opens the icon's menu in the panel and picks an item by its place, as a user does with the keyboard. */
async function chooseFromTray(place) {
  const { id, box } = await waitFor(trayIconBox, { timeout: 30_000, what: "the Drovik icon in the panel" });
  // The menu is a window of its own (the host's), not always of the panel's class.
  const mapped = async () => (await xdotool("search", "--onlyvisible", "--name", "").catch(() => ""))
    .split("\n").filter(Boolean);
  const before = new Set(await mapped());
  await xdotool("mousemove", "--window", id, Math.round((box.left + box.right) / 2), Math.round((box.top + box.bottom) / 2));
  // The host builds its menu from the program's exported one, in a window of its
  // own; a click that comes before the host has read the menu opens nothing.
  await waitFor(async () => {
    await xdotool("click", "1");
    return waitFor(async () => (await mapped()).some((window) => !before.has(window)), { timeout: 3_000, what: "the menu" });
  }, { timeout: 20_000, interval: 0, what: `the panel's menu (icon ${JSON.stringify(box)})` });
  for (let i = 0; i < place; i++) await xdotool("key", "Down");
  await xdotool("key", "Return");
}

async function isActive(app) {
  const active = Number(await xdotool("getactivewindow").catch(() => "0"));
  return active === (await app.windowId());
}

test("Open Drovik in the panel's menu restores a minimised window and shows a hidden one", async () => {
  await suite.withApp({ screenshotName: "tray-host" }, async (app) => {
    await app.waitForWindow("viewable");

    await xdotool("windowminimize", await app.windowId());
    await app.waitForWindow("unmapped");
    await chooseFromTray(1);
    await app.waitForWindow("viewable");
    await waitFor(() => isActive(app), { timeout: 10_000, what: "the restored window to be the active one" });

    // A quit held back while busy hides the window.
    assert.equal((await app.invoke("set_busy", { busy: true })).ok, true);
    await chooseFromTray(2);
    await app.waitForWindow("unmapped");
    await chooseFromTray(1);
    await app.waitForWindow("viewable");
    await waitFor(() => isActive(app), { timeout: 10_000, what: "the shown window to be the active one" });
    assert.deepEqual(await app.invoke("set_busy", { busy: false }), { ok: true, value: null });
    assert.equal(await app.staysRunning(1_000), true, "Open Drovik cancelled the held-back quit");
  });
});
