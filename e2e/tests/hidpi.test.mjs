// A HiDPI screen: 2560x1600 at a scale of 2 (1280x800 logical) with a panel along
// its top, as a desktop announces it to programs (_NET_WORKAREA). The window opens
// within what the panel leaves, and the icon comes at the sizes such a screen asks
// for, in the title bar's list and in the tray.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { Suite, binDir, run } from "../harness/index.mjs";

// Physical pixels: a 48 px (logical) panel at the top of the screen.
const WORK_AREA = { x: 0, y: 96, width: 2560, height: 1504 };
const SCALE = 2;

let suite;
before(async () => {
  suite = await Suite.start({ name: "hidpi", screen: "2560x1600x24" });
  const { code, stderr } = await run(path.join(binDir(), "e2e-x11-window"),
    ["workarea", ...[WORK_AREA.x, WORK_AREA.y, WORK_AREA.width, WORK_AREA.height].map(String)],
    { env: suite.baseEnv() });
  assert.equal(code, 0, stderr);
});
after(async () => {
  await suite?.stop();
});

/** The sizes of the pictures in a window's _NET_WM_ICON, as "WxH". */
async function windowIconSizes(windowId) {
  const { stdout, code, stderr } = await run("xprop", ["-id", String(windowId), "_NET_WM_ICON"],
    { env: suite.baseEnv() });
  assert.equal(code, 0, stderr);
  return [...stdout.matchAll(/Icon \((\d+) x (\d+)\)/g)].map((m) => `${m[1]}x${m[2]}`);
}

function pngSize(file) {
  const data = readFileSync(file);
  assert.equal(data.subarray(1, 4).toString("latin1"), "PNG", `${file} is a PNG`);
  return `${data.readUInt32BE(16)}x${data.readUInt32BE(20)}`;
}

test("at a scale of 2 the window fits the work area and the icon comes in every size", async () => {
  await suite.withApp({ env: { GDK_SCALE: String(SCALE) }, screenshotName: "hidpi" }, async (app) => {
    const view = await app.execute(() => ({ width: innerWidth, height: innerHeight, ratio: devicePixelRatio }));
    assert.equal(view.ratio, SCALE);
    const logical = { width: WORK_AREA.width / SCALE, height: WORK_AREA.height / SCALE };
    assert.ok(view.width <= logical.width && view.width >= 480, `width ${view.width}`);
    // Room is left for a window manager's title bar, never below the minimum height.
    assert.ok(view.height + 40 <= logical.height && view.height >= 600,
      `height ${view.height} in a work area ${logical.height} high`);

    // The window is given 16 to 256 px; GDK leaves out of the X property what
    // exceeds the server's request size, which 256 px (256 KiB) does.
    const sizes = await windowIconSizes(await app.windowId());
    for (const size of [16, 22, 24, 32, 48, 64, 128]) {
      assert.ok(sizes.includes(`${size}x${size}`), `the window offers ${size} px: ${sizes}`);
    }

    const icon = await app.trayIcon();
    assert.ok(icon.name && icon.themePath, JSON.stringify(icon));
    assert.equal(pngSize(path.join(icon.themePath, `${icon.name}.png`)), "64x64", "the tray's picture suits scale 2");
  });
});
