// The machine pages of an enrolled machine in the real window, against the
// stand-in tools, collector and service: the delivery light through its states,
// the collector going away and coming back, removing agents with the sign-in
// check, the workspace move, the links, re-apply and the collector log. Every
// state is screenshotted and audited in both colour schemes.
import assert from "node:assert/strict";
import { appendFileSync, copyFileSync, mkdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { By } from "selenium-webdriver";

import { waitFor } from "../harness/index.mjs";
import {
  APP_VERSION,
  assertNoMissingWords,
  backToOldTools,
  audit,
  delivery,
  enrolledHome,
  headerLine,
  hookRun,
  launchSettled,
  hostRecord,
  lumboHome,
  shot,
  simulate,
  startCollector,
  stopCollector,
  stopCollectorAndWait,
  waitForLight,
} from "./machine_flow.mjs";
import { click, logLines, mainText, notices, schemeEnv, selectOption, startService, waitForText } from "./wizard_flow.mjs";

const SHOTS = "/tmp/machine-shots";
const POLL_MS = 5000;

let suite;
let service;
const homes = [];
before(async () => {
  const { Suite } = await import("../harness/index.mjs");
  suite = await Suite.start({ name: "machine" });
  service = await startService();
});
after(async () => {
  for (const home of homes) await stopCollectorAndWait(home).catch(() => {});
  service?.stop();
  await suite?.stop();
});

/** Screenshot, audit and the missing-word check of one state. */
async function checkState(app, scheme, name, selector) {
  await assertNoMissingWords(app, `${name} (${scheme})`);
  const file = await shot(app, `machine-${scheme}-${name}`, selector);
  mkdirSync(SHOTS, { recursive: true });
  copyFileSync(file, path.join(SHOTS, path.basename(file)));
  assert.deepEqual(await audit(app), [], `axe violations in ${name}, ${scheme} scheme`);
}

async function pageShows(app, text) {
  return waitForText(app, text);
}

/** Clicks the first button then the confirming one within one frame: a double click. */
async function doubleClickConfirm(app, row, first, second) {
  return app.driver.executeAsyncScript(
    `const [row, first, second, done] = arguments;
     const find = (label) => [...document.querySelectorAll('li.agent[data-agent="' + row + '"] button')]
       .find((b) => b.textContent.trim() === label);
     const start = performance.now();
     find(first).click();
     requestAnimationFrame(() => {
       const confirm = find(second);
       if (confirm) confirm.click();
       done({ found: Boolean(confirm), ms: performance.now() - start });
     });`,
    row,
    first,
    second,
  );
}

/** The sticky header may cover an element at the window's top edge: bring it to the middle first. */
async function press(element) {
  await element.getDriver().executeScript((el) => el.scrollIntoView({ block: "center" }), element);
  await element.click();
}

async function rowButton(app, row, label) {
  return waitFor(
    async () => {
      const found = await app.driver.findElements(
        By.xpath(`//li[@data-agent="${row}"]//button[normalize-space(.)="${label}"]`),
      );
      return found[0] && (await found[0].isEnabled()) && found[0];
    },
    { what: `an enabled "${label}" on the ${row} row` },
  );
}

test("an enrolled machine through the states of its pages (dark scheme)", async (t) => {
  const scheme = "dark";
  // This test ends the dev user's session with the service, so it has a service of its own.
  const service = await startService();
  t.after(() => service.stop());
  const { home, env, old } = await enrolledHome(suite, service);
  homes.push(home);
  const appEnv = { DROVIK_API_URL: service.api, DROVIK_DEVKIT_NO_SYSTEMD: "1", ...schemeEnv(scheme) };
  await suite.withApp({ home, env: appEnv }, async (app) => {
    // The launch may move the hooks to this version; the older install takes them back.
    await launchSettled(app);
    await backToOldTools(env, old);
    await hookRun(env, "codex");
    // Healthy: green, "Sending", in the header and on the page.
    await waitForLight(app, "Sending");
    await waitFor(async () => (await headerLine(app)).text.startsWith("collector running · sending"), {
      what: "the header to read sending",
    });
    assert.equal((await headerLine(app)).dot, "green");
    await waitFor(async () => (await mainText(app)).includes("hooks complete"), { what: "the agent status document" });
    const codex = await waitFor(async () => {
      const row = await (await app.driver.findElement(By.css('li.agent[data-agent="codex"]'))).getText();
      return /Healthy/.test(row) && row;
    }, { what: "Codex to read healthy once its run is read" });
    assert.match(codex, /last run \d+s ago · delivered to Drovik/);
    assert.equal(
      await app.execute(() => document.querySelector('li.agent[data-agent="codex"] .health-badge').getAttribute("aria-label")),
      "Status: Healthy",
    );
    await pageShows(app, `The hooks run ${path.join(old, "lumbo")}, not the tools in this app`);
    await checkState(app, scheme, "healthy", "#machine-heading");
    await checkState(app, scheme, "agents", "#agents-heading");
    await checkState(app, scheme, "tools-out-of-date", '[aria-label="Tools out of date"]');

    // Recent refusals: one run refused, the next accepted.
    await simulate(env, "--refuse", 1);
    await hookRun(env, "codex");
    await hookRun(env, "codex");
    await waitForLight(app, "Recent refusals");
    assert.equal((await headerLine(app)).dot, "yellow");
    assert.match((await delivery(app)).text, /Recent refusals\. Drovik refused events \d+s ago\. Events sent since then were accepted, so nothing needs doing unless refusals go on\. 1 refused event held\. It will be retried (within a minute|in 1m)\./);
    await checkState(app, scheme, "recent-refusals", "dd.delivery");

    // Events waiting with no acceptance for more than 10 minutes: red, "Not sending".
    await simulate(env, "--outage", "on");
    await hookRun(env, "claude-code");
    await simulate(env, "--ingest-age", 660);
    await waitForLight(app, "Not sending");
    assert.equal((await headerLine(app)).dot, "red");
    assert.match((await delivery(app)).text, /1 event waiting and none accepted since 11m ago\. .*\(simulated outage\)\. The collector keeps retrying\./);
    await checkState(app, scheme, "not-sending", "dd.delivery");
    // Once the service is back the waiting run goes through; the refusal is still recent.
    await simulate(env, "--outage", "off");
    await waitForLight(app, "Recent refusals", { timeout: 90_000 });

    // Re-apply moves the hooks and the collector to this app's copy.
    await click(app, "Re-apply");
    await waitFor(async () => (await notices(app)).status === "Hooks and the collector re-applied from this app.", {
      timeout: 120_000,
      what: "the re-apply to finish",
    });
    assert.match(hostRecord(home).hook_command, new RegExp(`bin/${APP_VERSION.replace(/\./g, "\\.")}/lumbo`));
    assert.equal(hostRecord(home).wrapper_version, APP_VERSION);
    // The panel stays to report the re-apply beside where it was asked for, with nothing more to do.
    await waitFor(async () => (await app.driver.findElements(By.xpath('//button[normalize-space(.)="Re-apply"]'))).length === 0, {
      what: "the Re-apply button to go",
    });
    await waitForLight(app, "Sending");

    // Reassign to another workspace, also as the CLI default. The re-apply's outcome scrolled
    // its panel into view, so the picker may sit under the sticky header.
    await app.execute(() => document.getElementById("workspace").scrollIntoView({ block: "center" }));
    await selectOption(app, "workspace", "research");
    await pageShows(app, "Reassign to acme/research");
    assert.equal(await app.execute(() => document.getElementById("also-default").checked), true);
    await checkState(app, scheme, "workspace-reassign", "#workspace-heading");
    const keyBefore = hostRecord(home).agent_key;
    await click(app, "Reassign to acme/research");
    await waitFor(async () => (await notices(app)).status === "Reassigned; the device key was kept.", {
      timeout: 90_000,
      what: "the reassignment",
    });
    assert.equal(hostRecord(home).workspace_slug, "research");
    assert.equal(hostRecord(home).agent_key, keyBefore);
    const config = JSON.parse(readFileSync(path.join(home, ".config/drovik/config.json"), "utf8"));
    assert.equal(config.workspaceSlug, "research");
    assert.ok((await logLines(app)).some((l) => l.text === "$ drovik agent reassign --workspace research --default"));
    await waitFor(async () => (await app.driver.findElements(By.xpath("//button[starts-with(normalize-space(.),'Reassign to')]"))).length === 0, {
      what: "the reassign row to go once the enrollment is there",
    });

    // A double click on "De-register…" does not confirm.
    const logBefore = await logLines(app);
    const fast = await doubleClickConfirm(app, "codex", "De-register…", "Confirm de-register");
    assert.equal(fast.found, true);
    assert.ok(fast.ms < 500, `the second click came ${fast.ms} ms after the first`);
    await rowButton(app, "codex", "Confirm de-register");
    assert.deepEqual(await logLines(app), logBefore, "nothing ran");
    assert.deepEqual(hostRecord(home).harnesses, ["claude-code", "codex", "cursor"]);
    await checkState(app, scheme, "confirm-deregister", 'li.agent[data-agent="codex"]');

    // After the guard, the confirmation goes through: one of three agents goes, the sign-in check passes.
    await new Promise((resolve) => setTimeout(resolve, 600));
    await press(await rowButton(app, "codex", "Confirm de-register"));
    await waitFor(async () => (await notices(app)).status === "Codex de-registered; its hooks are removed.", {
      timeout: 90_000,
      what: "the de-registration",
    });
    assert.deepEqual(hostRecord(home).harnesses, ["claude-code", "cursor"]);
    assert.ok((await logLines(app)).some((l) => l.text === "$ drovik agent reassign --harness claude-code,cursor"));
    await checkState(app, scheme, "deregistered", 'li.agent[data-agent="codex"]');

    // Links: link, remove, link again, or the installer's error text as it stands.
    const linkInto = `Link into ${path.join(home, ".local/bin")}`;
    const outcome = async (before) =>
      waitFor(async () => {
        const { error, status } = await notices(app);
        return error ?? (status !== before ? status : undefined);
      }, { what: "the outcome of the links" });
    const statusBefore = (await notices(app)).status;
    const first = (await button(app, "Relink")) ? "Relink" : linkInto;
    await click(app, first);
    const linked = await outcome(statusBefore);
    if ((await notices(app)).error !== null) {
      assert.equal(linked, "install_cli is not available in this build");
      t.diagnostic("install_cli is not in this build: the page shows its error text");
      await checkState(app, scheme, "link-unavailable", "#cli-heading");
    } else {
      await waitFor(() => button(app, "Relink"), { what: "Relink once the links are in place" });
      await checkState(app, scheme, "linked", "#cli-heading");
      await click(app, "Remove links");
      const removed = await outcome(linked);
      assert.match(removed, /^Removed PATH links: .+\.$/);
      await waitFor(() => button(app, linkInto), { what: "Link into once the links are gone" });
      await checkState(app, scheme, "links-removed", "#cli-heading");
      await click(app, linkInto);
      assert.ok(await outcome(removed));
      await waitFor(() => button(app, "Relink"), { what: "Relink after linking again" });
    }

    // The service now answers 401: removing one of two agents is refused before anything runs.
    await fetch(`${service.api}/v1/cli/logout`, { method: "POST", headers: { Authorization: `Bearer ${service.token}` } });
    const logBefore401 = await logLines(app);
    await press(await rowButton(app, "cursor", "De-register…"));
    await new Promise((resolve) => setTimeout(resolve, 600));
    await press(await rowButton(app, "cursor", "Confirm de-register"));
    await waitFor(async () => (await notices(app)).error === "Sign in again first. Nothing was changed.", {
      what: "the refused sign-in check",
    });
    assert.deepEqual(hostRecord(home).harnesses, ["claude-code", "cursor"]);
    assert.deepEqual(await logLines(app), logBefore401, "nothing ran");
    await pageShows(app, "session expired (sign in to change the workspace)");
    await checkState(app, scheme, "sign-in-expired", ".outcome .notice-error");

    // The collector stops: red "Collector down" within one poll, green again within one poll.
    assert.equal(typeof (await app.invoke("desktop_state")).value.daemon?.uptime_s, "number");
    stopCollector(home);
    const stoppedAt = Date.now();
    await waitFor(async () => (await headerLine(app)).dot === "red" && (await delivery(app)).light === "Status light: Collector down", {
      timeout: 30_000,
      interval: 50,
      what: "the light to turn red",
    });
    const downMs = Date.now() - stoppedAt;
    t.diagnostic(`red ${downMs} ms after the collector stopped`);
    assert.ok(downMs < 2 * POLL_MS, `red after ${downMs} ms`);
    assert.equal((await headerLine(app)).text.startsWith("enrolled · collector not answering"), true);

    // The collector log: the last 120 lines. The collector is gone, so nothing else writes to it.
    for (let i = 0; i < 200; i++) appendFileSync(path.join(lumboHome(home), "lumbod.log"), `test line ${i}\n`);
    await press(await app.driver.findElement(By.css(".disclosure-toggle")));
    const shownLog = await waitFor(async () => {
      const pre = await app.driver.findElements(By.css("pre.collector-log"));
      return pre[0] && (await app.execute(() => document.querySelector("pre.collector-log").textContent));
    }, { what: "the collector log" });
    const lines = shownLog.split("\n");
    assert.equal(lines.length, 120);
    assert.equal(lines.at(-1), "test line 199");
    assert.equal(lines[0], "test line 80");
    await checkState(app, scheme, "collector-down-log", ".disclosure");
    await click(app, `Open ${path.join(lumboHome(home), "lumbod.log")}`);
    await new Promise((resolve) => setTimeout(resolve, 1500));
    const opened = (await notices(app)).error;
    if (opened !== null && opened !== "Sign in again first. Nothing was changed.") {
      assert.match(opened, /^Could not open .*lumbod\.log: .* \(.*\)\. Open it from your file manager or a terminal instead\.$/);
      t.diagnostic(`no opener in the test session: ${opened}`);
    }

    startCollector(env, path.join(home, ".local/share/drovik/bin", APP_VERSION));
    const startedAt = Date.now();
    await waitFor(async () => (await headerLine(app)).dot === "green", { timeout: 30_000, interval: 50, what: "green again" });
    const upMs = Date.now() - startedAt;
    t.diagnostic(`green ${upMs} ms after the collector started`);
    assert.ok(upMs < 2 * POLL_MS + 2000, `green after ${upMs} ms`);
    await assertNoMissingWords(app, "collector back");
  });
});

function button(app, label) {
  return app.driver.findElements(By.xpath(`//button[normalize-space(.)="${label}"]`)).then((found) => found[0]);
}

test("the machine pages in the light scheme, and a record without host_status", async () => {
  const scheme = "light";
  const { home, env, old } = await enrolledHome(suite, service, { harnesses: ["codex", "claude-desktop"] });
  homes.push(home);
  // An older tool's record: no host_status.
  const agents = path.join(lumboHome(home), "agents");
  const { readdirSync, writeFileSync } = await import("node:fs");
  const [folder] = readdirSync(agents);
  const file = path.join(agents, folder, "host.json");
  const record = JSON.parse(readFileSync(file, "utf8"));
  delete record.host_status;
  writeFileSync(file, JSON.stringify(record, null, 2));
  const appEnv = { DROVIK_API_URL: service.api, DROVIK_DEVKIT_NO_SYSTEMD: "1", ...schemeEnv(scheme) };
  await suite.withApp({ home, env: appEnv }, async (app) => {
    await launchSettled(app);
    await backToOldTools(env, old);
    await hookRun(env, "codex");
    await waitFor(async () => (await headerLine(app)).text.startsWith("collector running · v"), {
      what: "the header without a host status",
    });
    assert.equal((await headerLine(app)).dot, "neutral");
    await waitFor(async () => (await mainText(app)).includes("hooks complete"), { what: "the agent status document" });
    await checkState(app, scheme, "healthy", "#machine-heading");
    await checkState(app, scheme, "agents", "#agents-heading");
    await checkState(app, scheme, "tools-out-of-date", '[aria-label="Tools out of date"]');

    await simulate(env, "--refuse", 1);
    await hookRun(env, "codex");
    await hookRun(env, "codex");
    await waitForLight(app, "Recent refusals");
    await checkState(app, scheme, "recent-refusals", "dd.delivery");

    await simulate(env, "--outage", "on");
    await hookRun(env, "codex");
    await simulate(env, "--ingest-age", 660);
    await waitForLight(app, "Not sending");
    await checkState(app, scheme, "not-sending", "dd.delivery");

    await selectOption(app, "org", "side-lab");
    await pageShows(app, "Reassign to side-lab/…");
    await pageShows(app, "pick a workspace in side-lab");
    await checkState(app, scheme, "workspace-pick", "#workspace-heading");
    await click(app, "Reset");

    await press(await rowButton(app, "claude-desktop", "Disconnect…"));
    await rowButton(app, "claude-desktop", "Confirm disconnect");
    await checkState(app, scheme, "confirm-disconnect", 'li.agent[data-agent="claude-desktop"]');
    await click(app, "Cancel");

    stopCollector(home);
    await waitForLight(app, "Collector down", { timeout: 30_000 });
    await press(await app.driver.findElement(By.css(".disclosure-toggle")));
    await waitFor(async () => (await app.driver.findElements(By.css("pre.collector-log"))).length > 0, {
      what: "the collector log",
    });
    await checkState(app, scheme, "collector-down-log", ".disclosure");
  });
});
