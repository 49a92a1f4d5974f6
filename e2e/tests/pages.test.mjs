// The machine pages as a user works them: each action's outcome shows where the
// user is looking and the focus stays on something, the Command line panel
// tells the truth after linking by hand, a collector that is down can be
// restarted from the page, and the removal starts on "Cancel" and leaves its
// summary in place. Every fixed state is screenshotted in both schemes.
import assert from "node:assert/strict";
import { appendFileSync, copyFileSync, mkdirSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { By, Key } from "selenium-webdriver";

import { fileURLToPath } from "node:url";
import { run, waitFor } from "../harness/index.mjs";
import {
  audit,
  enrolledHome,
  launchSettled,
  lumboHome,
  shot,
  stopCollectorAndWait,
  waitForLight,
} from "./machine_flow.mjs";
import { SCHEMES, mainText, schemeEnv, selectOption, startService } from "./wizard_flow.mjs";

const SHOTS = "/tmp/pages-shots";
const ATSPI = fileURLToPath(new URL("../harness/atspi_tree.py", import.meta.url));
// The Debian package of the AT-SPI bindings is for the system Python.
const PYTHON = "/usr/bin/python3";

let suite;
let service;
const homes = [];
before(async () => {
  const { Suite } = await import("../harness/index.mjs");
  suite = await Suite.start({ name: "pages" });
  service = await startService();
});
after(async () => {
  for (const home of homes) await stopCollectorAndWait(home).catch(() => {});
  service?.stop();
  await suite?.stop();
});

async function look(app, scheme, name, selector) {
  const file = await shot(app, `pages-${scheme}-${name}`, selector);
  mkdirSync(SHOTS, { recursive: true });
  copyFileSync(file, path.join(SHOTS, path.basename(file)));
  assert.deepEqual(await audit(app), [], `axe violations in ${name}, ${scheme} scheme`);
}

const quote = (text) => (text.includes('"') ? `'${text}'` : `"${text}"`);

/** Waits for an enabled button whose text starts with `label` (inside `scope`, a CSS selector, when given). */
async function enabledButton(app, label, scope = "") {
  const xpath = `//button[starts-with(normalize-space(.), ${quote(label)})]`;
  return waitFor(
    async () => {
      const found = scope
        ? await (await app.driver.findElement(By.css(scope))).findElements(By.xpath(`.${xpath}`))
        : await app.driver.findElements(By.xpath(xpath));
      for (const button of found) if (await button.isEnabled()) return button;
      return false;
    },
    { what: `an enabled "${label}" button${scope ? ` in ${scope}` : ""}` },
  );
}

/** Clicks as a pointer does, from wherever the page is scrolled: no scrolling by the test. */
async function clickAsUser(app, element) {
  await app.driver.executeScript((el) => el.scrollIntoView({ block: "end" }), element);
  await element.click();
}

/**
 * The outcome box at `place` once it shows text other than `before`: its text,
 * whether it lies in the viewport below the sticky header, whether it is a
 * polite live region, and what holds the focus.
 */
async function outcomeAt(app, place, { before = "", timeout = 90_000 } = {}) {
  return waitFor(
    async () => {
      const seen = await app.execute((where) => {
        const box = document.querySelector(`.outcome[data-place="${where}"]`);
        const text = box?.textContent ?? "";
        if (!box || text === "") return null;
        const rect = box.getBoundingClientRect();
        const header = document.querySelector("header.top").getBoundingClientRect().bottom;
        const active = document.activeElement;
        return {
          text,
          error: box.querySelector(".notice-error") !== null,
          inView: rect.bottom > header && rect.top < window.innerHeight && rect.height > 0,
          live: box.getAttribute("aria-live"),
          focus: active === null || active === document.body ? "body" : `${active.tagName.toLowerCase()}:${active.textContent.trim()}`,
          // The same text must not also head the page, thousands of pixels away.
          atHead: document.querySelector("main > .notice") !== null,
        };
      }, place);
      return seen && seen.text !== before && seen;
    },
    { timeout, what: `an outcome at ${place}` },
  );
}

function assertWhereLooking(outcome, what) {
  assert.equal(outcome.inView, true, `${what}: the outcome "${outcome.text}" is out of view`);
  assert.notEqual(outcome.focus, "body", `${what}: the focus fell to the page`);
  assert.equal(outcome.live, "polite", `${what}: not announced politely`);
  assert.equal(outcome.atHead, false, `${what}: also shown at the head of the page`);
}

async function focused(app) {
  return app.execute(() => {
    const active = document.activeElement;
    return active === null || active === document.body ? "body" : active.textContent.trim();
  });
}

async function pressKey(app, key) {
  await app.driver.switchTo().activeElement().sendKeys(key);
}

/**
 * What a screen reader meets: buttons named by their agent, a collector-log
 * disclosure with its expanded state, the header's status and the delivery
 * light in polite live regions, headings in the case they are written in.
 */
async function screenReaderView(app) {
  await waitFor(async () => (await app.driver.findElements(By.css('li.agent[data-agent="codex"] button'))).length > 0, {
    what: "the agent rows",
  });
  await clickAsUser(app, await app.driver.findElement(By.css(".disclosure-toggle")));
  const tree = JSON.parse(
    (await run(PYTHON, [ATSPI, String(app.pid), "60", "machine"], { env: suite.baseEnv(), timeout: 90_000 })).stdout,
  );
  await clickAsUser(app, await app.driver.findElement(By.css(".disclosure-toggle")));
  const names = tree.buttons.map((button) => button.name);
  const what = JSON.stringify({ buttons: names, live: tree.live, headings: tree.headings });
  for (const name of ["De-register Codex…", "Run connect prompt for Codex", "De-register Claude Code…"]) {
    assert.ok(names.includes(name), `a button named "${name}": ${what}`);
  }
  for (const bare of ["De-register…", "Run connect prompt", "Register"]) {
    assert.ok(!names.includes(bare), `a button named only "${bare}": ${what}`);
  }
  const log = tree.buttons.find((button) => button.name === "Collector log");
  assert.deepEqual(log && [log.expandable, log.expanded], [true, true], `the collector log disclosure: ${what}`);
  assert.ok(tree.live.some((region) => region.live === "polite" && /^collector running|^enrolled/.test(region.text)), `the header status: ${what}`);
  assert.ok(tree.live.some((region) => region.live === "polite" && /^Delivery: /.test(region.text)), `the delivery light: ${what}`);
  assert.ok(tree.headings.includes("AI apps on this machine"), `headings as written: ${what}`);
  assert.ok(tree.headings.some((heading) => /^This machine: \S/.test(heading)), `the page's heading names it: ${what}`);
  const levelOne = JSON.parse(
    await app.driver.executeScript("return JSON.stringify([...document.querySelectorAll('h1')].map((h) => h.textContent))"),
  );
  assert.ok(levelOne.some((heading) => /^This machine: \S/.test(heading)), `a level-1 heading says what the page is: ${JSON.stringify(levelOne)}`);
  assert.ok(!tree.headings.includes("AI APPS ON THIS MACHINE"), `headings in capitals: ${what}`);
  const items = tree.lists.flatMap((list) => list.texts);
  assert.ok(!items.some((text) => /(Healthy|Idle|Unknown|Sending|wrapped)(Wrapped|Connected)/i.test(text)), `parts run together: ${JSON.stringify(items)}`);
}

for (const scheme of SCHEMES) {
  test(`outcomes in view, the truth about the links, a restart and the removal (${scheme} scheme)`, async () => {
    // This test signs the home out of its service at the end (the removal), so it has one of its own.
    const own = await startService();
    try {
      const { home } = await enrolledHome(suite, own);
      homes.push(home);
      // In the dark scheme a screen reader's view is read too.
      const atspi = scheme === "dark" ? { NO_AT_BRIDGE: "0" } : {};
      const env = { DROVIK_API_URL: own.api, DROVIK_DEVKIT_NO_SYSTEMD: "1", ...schemeEnv(scheme), ...atspi };
      await suite.withApp({ home, env }, async (app) => {
        await launchSettled(app);
        await waitFor(async () => (await mainText(app)).includes("hooks complete"), { what: "the agent status document" });
        const linkDir = path.join(home, ".local/bin");
        // One status per row, and only the actions that can work: an agent the scan did not find is not offered "Register".
        const nimbra = async () => (await app.driver.findElement(By.css('li.agent[data-agent="nimbra"]'))).getText();
        await waitFor(async () => (await nimbra()).includes("not found on this machine"), { what: "the scan to reach the nimbra row" });
        assert.doesNotMatch(await nimbra(), /Register|Wrapped/);
        const page = await mainText(app);
        assert.match(page, /Gateway\s*model proxy [^;]*; Claude Code: /, "the gateway line names the agents");
        assert.match(page, /runs a Drovik hook/);
        if (scheme === "dark") await screenReaderView(app);

        // The launch linked the tools (agents are installed here): take them off first.
        await app.execute(() => window.scrollTo(0, document.body.scrollHeight));
        await clickAsUser(app, await enabledButton(app, "Remove links"));
        const unlinked = await outcomeAt(app, "cli");
        assertWhereLooking(unlinked, "removing the links made at launch");

        // Link by hand from the foot of the page.
        await app.execute(() => window.scrollTo(0, document.body.scrollHeight));
        await clickAsUser(app, await enabledButton(app, `Link into ${linkDir}`));
        const linked = await outcomeAt(app, "cli", { before: unlinked.text });
        assertWhereLooking(linked, "linking");
        assert.equal(linked.error, false, linked.text);
        assert.match(linked.text, /^Linked \d tools? into .*New terminals will find the tools\./);
        assert.equal(linked.text.match(/Linked/g).length, 1, `said twice: ${linked.text}`);
        const panel = async () => (await app.driver.findElement(By.css('[aria-labelledby="cli-heading"]'))).getText();
        await waitFor(async () => !(await panel()).includes("on launch"), { what: "the panel to stop calling it the launch's" });
        assert.doesNotMatch(await panel(), /not on PATH|Link into PATH/);
        assert.match(await panel(), /for new terminals/);
        await look(app, scheme, "linked", ".outcome[data-place=cli]");

        // Remove them: each file once, under its own word.
        await clickAsUser(app, await enabledButton(app, "Remove links"));
        const removed = await outcomeAt(app, "cli", { before: linked.text });
        assertWhereLooking(removed, "removing the links");
        assert.match(removed.text, /^Removed PATH links: /);
        const names = removed.text.match(/[\w./~-]*\.bashrc/g) ?? [];
        assert.ok(names.length <= 1, `.bashrc named ${names.length} times: ${removed.text}`);
        const linksSentence = removed.text.slice(0, removed.text.indexOf(". ") + 1 || undefined);
        assert.doesNotMatch(linksSentence, /bashrc/, "a profile is not a link");
        await waitFor(async () => (await panel()).includes("you removed the links"), { what: "the panel to say the links were removed" });
        assert.match(await panel(), new RegExp(`Use "Link into ${linkDir.replace(/[/.]/g, "\\$&")}"`));
        await look(app, scheme, "links-removed", ".outcome[data-place=cli]");

        // Reassign from the Workspace panel.
        await app.execute(() => document.getElementById("workspace").scrollIntoView({ block: "center" }));
        await selectOption(app, "workspace", "research");
        await clickAsUser(app, await enabledButton(app, "Reassign to acme/research"));
        const moved = await outcomeAt(app, "workspace");
        assertWhereLooking(moved, "reassigning");
        assert.equal(moved.text, "Reassigned; the device key was kept.");

        // De-register: the step starts on "Cancel", Escape leaves it, and the outcome shows on the row.
        const row = 'li.agent[data-agent="codex"]';
        await clickAsUser(app, await enabledButton(app, "De-register", row));
        await enabledButton(app, "Confirm de-register", row);
        assert.equal(await focused(app), "Cancel");
        await pressKey(app, Key.ESCAPE);
        await waitFor(async () => (await app.driver.findElements(By.xpath(`//li[@data-agent="codex"]//button[normalize-space(.)="Cancel"]`))).length === 0, {
          what: "Escape to leave the confirmation",
        });
        await clickAsUser(app, await enabledButton(app, "De-register", row));
        const confirm = await enabledButton(app, "Confirm de-register", row);
        await look(app, scheme, "confirm-deregister", row);
        await new Promise((resolve) => setTimeout(resolve, 600));
        await clickAsUser(app, confirm);
        const gone = await outcomeAt(app, "agent-codex");
        assertWhereLooking(gone, "de-registering");
        assert.equal(gone.text, "Codex de-registered; its hooks are removed.");
        await look(app, scheme, "deregistered", row);

        // The collector goes away: the page offers a restart and says how it went, beside the button.
        await stopCollectorAndWait(home);
        await waitForLight(app, "Collector down", { timeout: 30_000 });
        await clickAsUser(app, await enabledButton(app, "Restart collector"));
        const restarted = await outcomeAt(app, "collector");
        assertWhereLooking(restarted, "restarting the collector");
        // No systemd user manager here: the service is not running, or systemctl cannot be asked.
        assert.match(restarted.text, /nothing to restart|did not restart: .*drovik agent enroll/);
        await look(app, scheme, "collector-restart", ".outcome[data-place=collector]");

        // The collector log opens at its newest line, wraps long lines and follows new ones.
        const logFile = path.join(lumboHome(home), "lumbod.log");
        for (let i = 0; i < 150; i++) appendFileSync(logFile, `older line ${i} ${"x".repeat(i === 149 ? 600 : 8)}\n`);
        const toggle = await app.driver.findElement(By.css(".disclosure-toggle"));
        assert.equal(await toggle.getAttribute("aria-expanded"), "false");
        await clickAsUser(app, toggle);
        assert.equal(await toggle.getAttribute("aria-expanded"), "true");
        const logBox = async () =>
          app.execute(() => {
            const pre = document.querySelector("pre.collector-log");
            if (!pre) return null;
            return {
              last: pre.textContent.trimEnd().split("\n").at(-1),
              atEnd: pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 2,
              wraps: pre.scrollWidth <= pre.clientWidth + 1,
            };
          });
        const opened = await waitFor(async () => {
          const box = await logBox();
          return box?.last.startsWith("older line 149") && box;
        }, { what: "the collector log at its newest line" });
        assert.equal(opened.atEnd, true, "opens scrolled to the newest line");
        assert.equal(opened.wraps, true, "a long line wraps instead of running off the box");
        await enabledButton(app, "Copy log");
        appendFileSync(logFile, "a line written while the log is open\n");
        await waitFor(async () => {
          const box = await logBox();
          return box?.last === "a line written while the log is open" && box.atEnd;
        }, { timeout: 15_000, what: "the open log to follow the new line" });
        await look(app, scheme, "collector-log", ".disclosure");
        await clickAsUser(app, toggle);
        assert.equal(await toggle.getAttribute("aria-expanded"), "false");

        // Uninstall: each step starts on "Cancel", Escape cancels, Enter alone removes nothing.
        await clickAsUser(app, await enabledButton(app, "Uninstall Drovik"));
        await enabledButton(app, "I am sure");
        assert.equal(await focused(app), "Cancel");
        await look(app, scheme, "uninstall-1", '[aria-labelledby="uninstall-heading"]');
        await pressKey(app, Key.ESCAPE);
        await enabledButton(app, "Uninstall Drovik");
        assert.equal(await focused(app), "Uninstall Drovik…");
        await pressKey(app, Key.ENTER);
        await enabledButton(app, "I am sure");
        assert.equal(await focused(app), "Cancel", "Enter on the first button leads to Cancel, not onwards");
        await new Promise((resolve) => setTimeout(resolve, 600));
        await clickAsUser(app, await enabledButton(app, "I am sure"));
        await enabledButton(app, "Yes, remove Drovik from this machine");
        assert.equal(await focused(app), "Cancel");
        await new Promise((resolve) => setTimeout(resolve, 600));
        await clickAsUser(app, await enabledButton(app, "Yes, remove Drovik from this machine"));
        const summary = await waitFor(
          async () => {
            const text = await mainText(app);
            return text.includes("Drovik was removed from this machine") && text.includes("Remove the package (apt/dnf)") && text;
          },
          { timeout: 120_000, what: "the removal summary" },
        );
        assert.match(summary, /Removed \d+ items? from this machine\./);
        assert.equal(await focused(app), "Drovik was removed from this machine");
        await look(app, scheme, "removed", "#not-set-up-heading");
        // The toast goes after 8 s; the summary and the finishing hint stay until the user acts.
        await waitFor(async () => (await app.driver.findElements(By.css(".toast"))).length === 0, {
          timeout: 20_000,
          what: "the toast to go",
        });
        await new Promise((resolve) => setTimeout(resolve, 2000));
        const later = await mainText(app);
        assert.match(later, /Removed \d+ items? from this machine\./);
        assert.match(later, /Remove the package \(apt\/dnf\) or delete the AppImage to finish\./);
        assert.equal(await focused(app), "Drovik was removed from this machine");
      });
    } finally {
      own.stop();
    }
  });
}
