// The program on a real Wayland compositor: Weston, headless, with its pixman
// renderer. What a user of a Wayland desktop meets first: the window comes up in
// the page's colour with nothing of that colour outside it (the shadow margin of
// the client-side decorations stays the compositor's), it carries the desktop
// entry's id, it resizes, the tray menu brings it back from hidden and from
// minimised, and it quits cleanly without a critical line on its way.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { Suite, delay, waitFor } from "../harness/index.mjs";
import { distance, near, westonScreenshot } from "../harness/capture.mjs";
import { WESTON_BACKGROUND } from "../harness/suite.mjs";

const PAGE = { light: "f6f2eb", dark: "0c0a08" };

let suite;
before(async () => {
  suite = await Suite.start({ name: "wayland", wayland: true });
  // The shell's background is drawn once its client is up.
  await waitFor(async () => (await westonScreenshot(suite)).hex(640, 400) === WESTON_BACKGROUND,
    { timeout: 30_000, what: "Weston's desktop background" });
});
after(async () => {
  await suite?.stop();
});

const notBackground = (rgb) => distance(rgb, WESTON_BACKGROUND) > 6;

/** Where the window is on the screen and which colour fills most of it. */
function windowOnScreen(shot, page) {
  const window = shot.bbox(notBackground);
  if (!window) return undefined;
  const content = shot.bbox(near(page));
  const pageShare = content ? shot.count(window, near(page)) / (window.width * window.height) : 0;
  return { window, content, pageShare };
}

/**
 * Takes screenshots from the start until the window shows; returns the first one
 * that does: what the first frame that reached the screen looked like.
 */
function watchFirstFrame(page) {
  let stop = false;
  const first = (async () => {
    while (!stop) {
      const shot = await westonScreenshot(suite);
      const seen = windowOnScreen(shot, page);
      if (seen) return { shot, ...seen };
    }
    return undefined;
  })();
  return { first, stop: () => (stop = true) };
}

/** The four corner pixels of the window's rectangle, shadow margin included. */
function corners(shot, { left, top, right, bottom }) {
  return [[left, top], [right, top], [left, bottom], [right, bottom]].map(([x, y]) => shot.hex(x, y));
}

async function settledShot(app, page) {
  const inner = await app.execute(() => ({ width: innerWidth, height: innerHeight }));
  // The page draws in a few frames; wait until the capture holds it whole.
  const seen = await waitFor(async () => {
    const shot = await westonScreenshot(suite);
    const found = windowOnScreen(shot, page);
    return found && found.content && found.content.width >= inner.width - 2 && { shot, ...found };
  }, { timeout: 30_000, what: "the page on the screen" });
  return { ...seen, inner };
}

for (const scheme of ["light", "dark"]) {
  test(`${scheme}: the first frame is the page's colour and the shadow margin stays the compositor's`, async () => {
    const page = PAGE[scheme];
    const watch = watchFirstFrame(page);
    const env = scheme === "dark" ? { GTK_THEME: "Adwaita:dark" } : {};
    try {
      await suite.withApp({ env, screenshotName: `wayland-${scheme}` }, async (app) => {
        const first = await watch.first;
        assert.ok(first, "the window reached the screen");
        assert.ok(first.pageShare > 0.5,
          `the first frame shows the page's colour ${page} over most of the window: ${first.pageShare.toFixed(2)} of it`);

        const { shot, window, content, inner } = await settledShot(app, page);
        // Page colour only inside the web view: at most its size, not the window with its margin.
        assert.ok(content.width <= inner.width + 1 && content.height <= inner.height + 1,
          `page colour covers ${content.width}x${content.height}, the view is ${inner.width}x${inner.height}`);
        for (const corner of corners(shot, window)) {
          const rgb = [0, 2, 4].map((i) => parseInt(corner.slice(i, i + 2), 16));
          assert.ok(distance(rgb, WESTON_BACKGROUND) < distance(rgb, page),
            `a corner of the window's margin shows ${corner}: closer to the page's ${page} than to the desktop's ${WESTON_BACKGROUND}`);
        }
      });
    } finally {
      watch.stop();
    }
  });
}

test("carries the desktop entry's app id, resizes, quits with 0 and logs no critical", async () => {
  await suite.withApp({ env: { WAYLAND_DEBUG: "client" } }, async (app) => {
    await app.driver.manage().window().setRect({ width: 700, height: 640 });
    const size = await waitFor(async () => {
      const inner = await app.execute(() => ({ width: innerWidth, height: innerHeight }));
      return inner.width === 700 && inner;
    }, { what: "the view 700 px wide" });
    const { content } = await settledShot(app, PAGE.light);

    // The activation token a host hands over before a click is taken, not refused
    // as a method the item does not know.
    const handed = await app.trayProvideToken("e2e-token");
    assert.deepEqual({ code: handed.code, stdout: handed.stdout.trim() }, { code: 0, stdout: "()" }, handed.stderr);

    // The tray's stand-in is given its time: it comes once no StatusNotifier host answered.
    await app.trayItems();
    await delay(1_500);
    await app.trayClick("Quit Drovik");
    assert.deepEqual(await app.waitForExit({ timeout: 60_000 }), { code: 0 });

    const log = app.log();
    const appIds = [...new Set([...log.matchAll(/xdg_toplevel@\d+\.set_app_id\("([^"]*)"\)/g)].map((m) => m[1]))];
    // Headless Weston has no seat (no keyboard, no pointer), which every desktop
    // has; GDK's complaints about the missing seat are this bed's, not the program's.
    const criticals = log.split("\n")
      .filter((line) => /CRITICAL|Gtk-WARNING/.test(line))
      .filter((line) => !/assertion 'GDK_IS_(SEAT \(seat\)|DEVICE \(device\))' failed/.test(line));
    assert.deepEqual({ appIds, criticals, pageWidthOnScreen: content.width },
      { appIds: ["dev.drovik.Desktop"], criticals: [], pageWidthOnScreen: size.width });
  });
});

test("Open Drovik brings the window back when hidden and when minimised", async () => {
  await suite.withApp({}, async (app) => {
    const shown = async () => !!windowOnScreen(await westonScreenshot(suite), PAGE.light);
    const gone = async () => !(await shown());
    await waitFor(shown, { what: "the window on the screen" });

    // Hidden: a quit held back while busy hides the window.
    assert.equal((await app.invoke("set_busy", { busy: true })).ok, true);
    await app.trayClick("Quit Drovik");
    await waitFor(gone, { what: "the window hidden" });
    await app.trayClick("Open Drovik");
    await waitFor(shown, { what: "the hidden window back on the screen" });

    // Minimised: Wayland never tells the program, so only the compositor's picture shows it.
    await app.driver.manage().window().minimize().catch(() => {});
    await waitFor(gone, { what: "the window minimised" });
    await app.trayClick("Open Drovik");
    await waitFor(shown, { timeout: 15_000, what: "the minimised window back on the screen" });
    assert.deepEqual(await app.invoke("set_busy", { busy: false }), { ok: true, value: null });
  });
});
