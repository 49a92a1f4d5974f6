// The sticky header in the renderer configuration the program really runs with
// (its default, without the DMA-BUF renderer, where a backdrop blur is not drawn):
// whatever scrolls under it stays hidden, in both schemes, and a control that
// keyboard focus reaches is scrolled clear of it.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Key } from "selenium-webdriver";

import { Suite, distance, waitFor, x11Capture } from "../harness/index.mjs";

let suite;
before(async () => {
  suite = await Suite.start({ name: "header" });
});
after(async () => {
  await suite?.stop();
});

const SCHEMES = { light: {}, dark: { GTK_THEME: "Adwaita:dark" } };

/** Puts a tall panel of the text colour after the page's content, with two buttons after it. */
function addPanelUnderHeader(app) {
  return app.execute(() => {
    const panel = document.createElement("section");
    panel.style.cssText = "height: 1200px; background: var(--fg); margin: 0 24px;";
    const before = document.createElement("button");
    before.id = "e2e-before";
    before.textContent = "Before";
    const target = document.createElement("button");
    target.id = "e2e-target";
    target.textContent = "Under the header";
    target.style.cssText = "display: block; margin: 400px 24px 1200px;";
    // Inside the header's own box, which the sticky header stays within.
    document.querySelector("header").parentElement.append(panel, before, target);
    const header = document.querySelector("header").getBoundingClientRect();
    // The panel's middle under the header.
    scrollTo(0, panel.getBoundingClientRect().top + scrollY + 300);
    return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve(header.bottom))));
  });
}

/** The header's box, the boxes of everything in it, and its background as "rrggbb". */
function headerFacts(app) {
  return app.execute(() => {
    const header = document.querySelector("header");
    const box = (rect) => ({
      left: Math.floor(rect.left), top: Math.floor(rect.top), right: Math.ceil(rect.right), bottom: Math.ceil(rect.bottom),
    });
    const [r, g, b] = getComputedStyle(header).backgroundColor.match(/[\d.]+/g).map(Number);
    return {
      box: box(header.getBoundingClientRect()),
      inside: [...header.querySelectorAll("*")].map((element) => box(element.getBoundingClientRect())),
      background: [r, g, b].map((v) => v.toString(16).padStart(2, "0")).join(""),
      scrolled: scrollY,
    };
  });
}

for (const [scheme, env] of Object.entries(SCHEMES)) {
  test(`${scheme}: the header hides what scrolls under it, and keyboard focus stops below it`, async () => {
    await suite.withApp({ env, screenshotName: `header-${scheme}` }, async (app) => {
      await addPanelUnderHeader(app);
      // The header's content may change while the window is captured (the update
      // check's caption arrives a few seconds after start): its boxes must be the
      // same before and after the capture, else it is taken again.
      let facts;
      let shot;
      for (let attempt = 1; ; attempt++) {
        facts = await headerFacts(app);
        shot = await x11Capture(suite, await app.windowId());
        const after = await headerFacts(app);
        if (JSON.stringify(after.inside) === JSON.stringify(facts.inside)) break;
        assert.ok(attempt < 5, "the header kept changing while it was captured");
      }
      assert.ok(facts.scrolled > 0, "the page scrolled");
      // The header's own background, away from its content and its bottom border.
      const { left, top, right, bottom } = facts.box;
      const free = (x, y) => !facts.inside.some((b) => x >= b.left - 2 && x < b.right + 2 && y >= b.top - 2 && y < b.bottom + 2);
      let checked = 0;
      const wrong = [];
      for (let y = Math.max(top, 0); y < bottom - 2; y++) {
        for (let x = left; x < Math.min(right, shot.width); x++) {
          if (!free(x, y)) continue;
          checked += 1;
          if (distance(shot.at(x, y), facts.background) > 3 && wrong.length < 5) wrong.push(`${x},${y}: ${shot.hex(x, y)}`);
        }
      }
      assert.ok(checked > 1000, `${checked} header pixels checked`);

      // Tab from the button above the view to the one under the header.
      await app.execute(() => document.getElementById("e2e-before").focus({ preventScroll: true }));
      await app.execute(() => {
        const target = document.getElementById("e2e-target");
        const header = document.querySelector("header").getBoundingClientRect();
        scrollBy(0, target.getBoundingClientRect().top - header.bottom + 10);
      });
      await app.driver.actions().sendKeys(Key.TAB).perform();
      const focus = await waitFor(() => app.execute(() => {
        const target = document.getElementById("e2e-target");
        if (document.activeElement !== target) return null;
        return { top: target.getBoundingClientRect().top, headerBottom: document.querySelector("header").getBoundingClientRect().bottom };
      }), { what: "focus on the button under the header" });
      assert.deepEqual({ wrong, focusBelowHeader: focus.top >= focus.headerBottom },
        { wrong: [], focusBelowHeader: true },
        `header background ${facts.background}; focused control at ${focus.top}, header ends at ${focus.headerBottom}`);
    });
  });
}
