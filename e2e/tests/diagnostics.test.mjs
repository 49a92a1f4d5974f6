// The diagnostics report in the real window: the bridge command, "Copy
// diagnostics" to the clipboard and "Save diagnostics…" to a private file shown
// in the file manager, with no secret of the machine in any of them.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";
import { By } from "selenium-webdriver";

import { NotificationRecorder, Suite, run, waitFor } from "../harness/index.mjs";

const SECRETS = {
  config: "e2eCONFIGtokenZ81k",
  local: "e2eLOCALtokenP03m",
  bearer: "e2eBEARERlogW55q",
  password: "e2ePASSWORDlineT4",
};

let suite;
let fileManager;

before(async () => {
  suite = await Suite.start({ name: "diagnostics" });
  // Stands in for the file manager on the suite's bus (and records notifications, unused here).
  fileManager = await NotificationRecorder.start(suite);
});

after(async () => {
  fileManager?.stop();
  await suite?.stop();
});

function plantedHome() {
  const home = suite.makeHome();
  const config = path.join(home, ".config", "drovik");
  mkdirSync(path.join(config, "lumbo", "agents", "one"), { recursive: true });
  writeFileSync(path.join(config, "config.json"),
    JSON.stringify({ token: SECRETS.config, orgSlug: "acme", workspaceSlug: "main" }));
  writeFileSync(path.join(config, "lumbo", "agents", "one", "host.json"), JSON.stringify({
    host_enrollment_id: "h-1", agent_key: "key-one", host_status: "active", port: 9, local_token: SECRETS.local,
    enrolled_at: "2026-01-01T00:00:00Z", harnesses: ["codex"], codex_version: "0.9.2",
  }));
  writeFileSync(path.join(config, "lumbo", "lumbod.log"), [
    "2026-12-01T10:00:00Z started",
    `2026-12-01T10:00:01Z POST Authorization: Bearer ${SECRETS.bearer}`,
    `2026-12-01T10:00:02Z password=${SECRETS.password}`,
    `2026-12-01T10:00:03Z reading ${home}/.config/drovik/config.json`,
  ].join("\n") + "\n");
  return home;
}

function assertClean(report, home) {
  for (const [where, secret] of Object.entries(SECRETS)) {
    assert.equal(report.includes(secret), false, `the ${where} secret is in the report`);
  }
  assert.equal(report.includes(home), false, "the home path shows as ~");
  for (const section of ["## Program", "## System", "## Display", "## Sign-in", "## Enrollments", "## Collector\n",
    "## Linking", "## Updates", "## Collector log (last 200 lines)"]) {
    assert.ok(report.includes(section), `${section} in\n${report}`);
  }
  assert.ok(report.includes("reading ~/.config/drovik/config.json"));
  assert.match(report, /^GTK: 3\.\d+\.\d+$/m);
  assert.match(report, /^WebKitGTK: 2\.\d+\.\d+$/m);
  assert.match(report, /^tray host on the session bus: (yes|no)$/m);
}

// Once the machine page stands (the first read decides between it and the
// wizard), clicks the one button with this label; retried while the page renders.
async function clickButton(app, label) {
  await waitFor(async () => (await app.driver.findElements(By.css("#machine-heading"))).length === 1,
    { what: "the machine page" });
  await waitFor(async () => {
    const buttons = await app.driver.findElements(By.xpath(`//button[normalize-space(.)='${label}']`));
    if (buttons.length !== 1) return undefined;
    await buttons[0].click();
    return true;
  }, { what: `a click on "${label}"` });
}

// The note shown beside the button that was pressed.
async function noteBeside(app, label, { timeout = 30_000 } = {}) {
  return waitFor(async () => {
    const notes = await app.driver.findElements(
      By.xpath(`//button[normalize-space(.)='${label}']/following-sibling::*[@role='status']`));
    return notes.length ? notes[0].getText() : undefined;
  }, { timeout, what: `the note beside "${label}"` });
}

// Presses the button and reads the note beside it. A read that fails while the
// page starts can bring its error into view at the head of the page just as
// WebDriver clicks at the button's place; the click then lands elsewhere, so a
// press without a note is made once more.
async function pressAndReadNote(app, label) {
  for (let attempt = 1; ; attempt++) {
    await clickButton(app, label);
    try {
      return await noteBeside(app, label, { timeout: attempt < 3 ? 10_000 : 30_000 });
    } catch (error) {
      if (attempt >= 3) throw error;
    }
  }
}

test("diagnostics_report answers one redacted text with every section", async () => {
  const home = plantedHome();
  await suite.withApp({ home, env: { DROVIK_API_URL: "http://127.0.0.1:9" } }, async (app) => {
    const answer = await app.invoke("diagnostics_report");
    assert.equal(answer.ok, true, answer.error);
    const report = answer.value;
    assert.equal(typeof report, "string");
    assert.ok(Buffer.byteLength(report) <= 256 * 1024);
    assertClean(report, home);
    assert.ok(report.includes("harnesses: codex 0.9.2"));
    assert.ok(report.includes("Authorization: [redacted]"));
    assert.ok(report.includes("answering: no"));
  });
});

test("Copy diagnostics puts the report on the clipboard and says so beside the button", async () => {
  const home = plantedHome();
  await suite.withApp({ home, env: { DROVIK_API_URL: "http://127.0.0.1:9" } }, async (app) => {
    assert.equal(await pressAndReadNote(app, "Copy diagnostics"), "Diagnostics copied. Tokens and keys are left out.");
    const clip = await run("xclip", ["-o", "-selection", "clipboard"], { env: suite.baseEnv() });
    assert.equal(clip.code, 0, clip.stderr);
    assert.match(clip.stdout, /^# Drovik diagnostics\n/);
    assertClean(clip.stdout, home);
  });
});

test("Save diagnostics… writes a new 0600 file in the data dir and shows it in the file manager", async () => {
  const home = plantedHome();
  await suite.withApp({ home, env: { DROVIK_API_URL: "http://127.0.0.1:9" } }, async (app) => {
    const before = fileManager.calls().length;
    const note = await pressAndReadNote(app, "Save diagnostics…");
    const match = /^Diagnostics saved to (.*\.txt)\. Tokens and keys are left out\.$/.exec(note);
    assert.ok(match, note);
    const file = match[1];
    assert.equal(path.dirname(file), path.join(home, ".local", "share", "drovik"));
    assert.equal(statSync(file).mode & 0o777, 0o600);
    assertClean(readFileSync(file, "utf8"), home);
    const shown = fileManager.calls().slice(before).filter((call) => call.method === "ShowItems");
    // One a press; a press made again (above) shows its own file.
    assert.ok(shown.length >= 1, JSON.stringify(shown));
    assert.equal(fileURLToPath(shown.at(-1).uris[0]), file);

    // A second save makes a second file; the first stays as it was.
    await clickButton(app, "Save diagnostics…");
    await waitFor(async () => (await noteBeside(app, "Save diagnostics…")) !== note, { what: "a second note" });
    const second = /saved to (.*\.txt)\./.exec(await noteBeside(app, "Save diagnostics…"))[1];
    assert.notEqual(second, file);
  });
});
