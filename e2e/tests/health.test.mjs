// Recording health outside the window: the tray picture follows the header's
// delivery light, and a notification tells when recording stops and when it is
// back, while the window is not in front.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { By } from "selenium-webdriver";

import { NotificationRecorder, Suite, delay, trayPicture, waitFor } from "../harness/index.mjs";

const POLL_MS = 5_000;
const STOPPED = "Drovik stopped sending events";
const RECOVERED = "Drovik is sending events again";

let suite;
let recorder;
let collector;

// The collector's status answer, switched by the test: sending, not sending
// (events waiting and none accepted for an hour), or not answering at all.
function startCollector() {
  const state = { mode: "green" };
  const server = http.createServer((request, response) => {
    const now = Date.now();
    if (state.mode === "down") {
      response.writeHead(503);
      response.end();
      return;
    }
    const answer = state.mode === "red"
      ? { uptime_s: 100, spool_depth: 7, last_ingest_at: new Date(now - 3_600_000).toISOString(),
        last_error: "POST /v1/events answered 503: {\"error\":{\"message\":\"ingest paused\"}}" }
      : { uptime_s: 100, spool_depth: 0, last_ingest_at: new Date(now - 2_000).toISOString() };
    response.writeHead(200, { "Content-Type": "application/json" });
    response.end(JSON.stringify(answer));
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => resolve({ port: server.address().port, state, stop: () => server.close() }));
  });
}

function enrolledHome() {
  const home = suite.makeHome();
  const config = path.join(home, ".config", "drovik");
  mkdirSync(path.join(config, "lumbo", "agents", "one"), { recursive: true });
  writeFileSync(path.join(config, "config.json"), JSON.stringify({ token: "t", orgSlug: "acme", workspaceSlug: "main" }));
  writeFileSync(path.join(config, "lumbo", "agents", "one", "host.json"), JSON.stringify({
    host_enrollment_id: "h-1", agent_key: "key-one", host_status: "active", port: collector.port,
    local_token: "local-secret", enrolled_at: "2026-01-01T00:00:00Z", harnesses: ["codex"],
  }));
  return home;
}

// No tool runs: the agent status read would fail without a service, and is beside the point.
const env = () => ({ DROVIK_API_URL: "http://127.0.0.1:9" });

async function headerDot(app) {
  const dots = await app.driver.findElements(By.css(".top .status-line .dot"));
  return dots.length ? dots[0].getAttribute("class") : "";
}

function waitForLight(app, light) {
  return waitFor(async () => (await headerDot(app)).includes(light), { timeout: 30_000, what: `the header to show ${light}` });
}

async function blurred(app) {
  await app.blurWindow();
  await waitFor(async () => !(await app.execute(() => document.hasFocus())), { what: "the window to lose the focus" });
}

function pictureBytes(picture) {
  return readFileSync(path.join(picture.themePath, `${picture.iconName}.png`));
}

function newSince(count) {
  return recorder.notifications().slice(count);
}

before(async () => {
  suite = await Suite.start({ name: "health" });
  recorder = await NotificationRecorder.start(suite);
  collector = await startCollector();
});

after(async () => {
  collector?.stop();
  recorder?.stop();
  await suite?.stop();
});

describe("recording health", () => {
  test("red while unfocused: one notification and a badge; green: one more and the plain picture; a click presents the window", async () => {
    collector.state.mode = "green";
    await suite.withApp({ home: enrolledHome(), env: env() }, async (app) => {
      await waitForLight(app, "green");
      const green = await waitFor(async () => {
        const picture = await trayPicture(suite.baseEnv(), app.pid);
        return picture.iconName === "drovik-desktop-tray" ? picture : undefined;
      }, { what: "the plain tray picture" });
      const greenBytes = pictureBytes(green);
      await blurred(app);
      const before = recorder.notifications().length;

      collector.state.mode = "red";
      const [stopped] = await waitFor(() => { const n = newSince(before); return n.length ? n : undefined; },
        { timeout: 30_000, what: "the stop notification" });
      assert.equal(stopped.summary, STOPPED);
      assert.match(stopped.body, /7 events waiting and none accepted since 1h ago\. Drovik answered 503: ingest paused/);
      assert.equal(stopped.desktop_entry, "dev.drovik.Desktop");
      assert.ok(stopped.actions.includes("default"), JSON.stringify(stopped.actions));
      await waitForLight(app, "red");
      const red = await trayPicture(suite.baseEnv(), app.pid);
      assert.equal(red.iconName, "drovik-desktop-tray-red");
      assert.notDeepEqual(pictureBytes(red), greenBytes, "the red picture differs from the green one");
      // Two more polls: still red, nothing more.
      await delay(2 * POLL_MS + 1_000);
      assert.equal(newSince(before).length, 1, JSON.stringify(newSince(before)));

      collector.state.mode = "green";
      await waitFor(() => newSince(before).length >= 2, { timeout: 30_000, what: "the recovery notification" });
      const recovered = newSince(before)[1];
      assert.equal(recovered.summary, RECOVERED);
      assert.equal(recovered.desktop_entry, "dev.drovik.Desktop");
      const back = await trayPicture(suite.baseEnv(), app.pid);
      assert.equal(back.iconName, "drovik-desktop-tray");
      await delay(2 * POLL_MS + 1_000);
      assert.equal(newSince(before).length, 2, JSON.stringify(newSince(before)));

      // Recording stops again; the window is then hidden behind a held close.
      // A click on the notification brings it back, as "Open Drovik" does.
      collector.state.mode = "down";
      await waitFor(() => newSince(before).length >= 3, { timeout: 30_000, what: "the collector-down notification" });
      const down = newSince(before)[2];
      assert.equal(down.summary, STOPPED);
      assert.equal(down.body, "The collector is not answering on this machine.");
      assert.equal((await app.invoke("set_busy", { busy: true })).ok, true);
      await app.closeWindow();
      await app.waitForWindow("unmapped");
      await recorder.click(down.id);
      await app.waitForWindow("viewable");
      assert.deepEqual(await app.invoke("set_busy", { busy: false }), { ok: true, value: null });
      assert.equal(await app.staysRunning(1_500), true, "the click cancelled the held close");
    });
  });

  test("a flap within one poll: at most one notification per state shown", async () => {
    collector.state.mode = "green";
    await suite.withApp({ home: enrolledHome(), env: env() }, async (app) => {
      await waitForLight(app, "green");
      await blurred(app);
      const before = recorder.notifications().length;
      for (let i = 0; i < 5; i++) {
        collector.state.mode = "red";
        await delay(100);
        collector.state.mode = "green";
        await delay(100);
      }
      await delay(2 * POLL_MS + 1_000);
      const sent = newSince(before).map((n) => n.summary);
      // The flap lasted one second: at most one read can have seen red.
      assert.ok(sent.length === 0 || (sent.length === 2 && sent[0] === STOPPED && sent[1] === RECOVERED),
        JSON.stringify(sent));
    });
  });

  test("with the switch off: the badge still shows, no notification", async () => {
    collector.state.mode = "green";
    const home = enrolledHome();
    await suite.withApp({ home, env: env() }, async (app) => {
      await waitForLight(app, "green");
      const box = await waitFor(async () => (await app.driver.findElements(By.css("#notify-recording-stops")))[0],
        { what: "the notification switch" });
      await waitFor(async () => (await box.isEnabled()) && (await box.isSelected()), { what: "the switch to read on" });
      await box.click();
      await waitFor(() => {
        const settings = JSON.parse(readFileSync(path.join(home, ".config", "drovik", "desktop.json"), "utf8"));
        return settings.notifyRecordingStops === false;
      }, { what: "desktop.json to hold the switch" });
      await blurred(app);
      const before = recorder.notifications().length;
      collector.state.mode = "red";
      await waitForLight(app, "red");
      await waitFor(async () => (await trayPicture(suite.baseEnv(), app.pid)).iconName === "drovik-desktop-tray-red",
        { what: "the red badge" });
      collector.state.mode = "green";
      await waitForLight(app, "green");
      await delay(POLL_MS);
      assert.deepEqual(newSince(before), []);
    });
    // Read back at the next start.
    await suite.withApp({ home, env: env() }, async (app) => {
      assert.deepEqual(await app.invoke("notification_setting"), { ok: true, value: { enabled: false } });
    });
  });

  test("nothing while the window has the focus", async () => {
    collector.state.mode = "green";
    await suite.withApp({ home: enrolledHome(), env: env() }, async (app) => {
      await waitForLight(app, "green");
      await app.pressKeys("ctrl+e");  // gives the window the keyboard focus
      await waitFor(() => app.execute(() => document.hasFocus()), { what: "the window to have the focus" });
      const before = recorder.notifications().length;
      collector.state.mode = "red";
      await waitForLight(app, "red");
      collector.state.mode = "green";
      await waitForLight(app, "green");
      await delay(POLL_MS);
      assert.deepEqual(newSince(before), []);
    });
  });

  test("set_health refuses a light it does not know", async () => {
    await suite.withApp({}, async (app) => {
      assert.deepEqual(await app.invoke("set_health", { light: "blue", reason: "" }),
        { ok: false, error: 'set_health: argument `light` must be "green", "yellow", "red" or "unknown"' });
      assert.deepEqual(await app.invoke("set_health", { light: "red" }),
        { ok: false, error: "set_health: missing argument `reason`" });
    });
  });
});
