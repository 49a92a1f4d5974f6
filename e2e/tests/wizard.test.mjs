// The setup wizard in the real window, against the stand-in tools and service.
import assert from "node:assert/strict";
import { mkdirSync, readlinkSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { By } from "selenium-webdriver";

import { ARTIFACTS, Suite, waitFor } from "../harness/index.mjs";
import {
  SCHEMES,
  click,
  currentStep,
  logLines,
  mainText,
  notices,
  placeAgents,
  settle,
  snap,
  startService,
  walkWizard,
  waitForStep,
  waitForText,
  writeSignIn,
} from "./wizard_flow.mjs";

let suite;
let service;
before(async () => {
  suite = await Suite.start({ name: "wizard" });
  service = await startService();
});
after(async () => {
  service?.stop();
  await suite?.stop();
});

for (const scheme of SCHEMES) {
  test(`a fresh machine goes from sign-in to a first recorded run (${scheme} scheme)`, async () => {
    await walkWizard(suite, service, {
      scheme,
      atStep: async (step, app) => {
        await snap(app, `wizard-${scheme}-step${step}`);
      },
    });
  });
}

test("a 401 from the organization list sends the wizard back to sign-in with the expiry sentence", async () => {
  const home = suite.makeHome();
  writeSignIn(home, service, { token: "dvk_expired_elsewhere", org: "acme" });
  await suite.withApp({ home, env: { DROVIK_API_URL: service.api } }, async (app) => {
    await waitForText(app, "The saved session for acme has expired.");
    await waitForText(app, "Sign in opens your browser.");
    const expiry = await app.driver.findElement(By.css('[aria-current="step"] .notice'));
    assert.equal(await expiry.getText(), "The saved session for acme has expired.");
    assert.equal(await currentStep(app), 1);
    assert.deepEqual(await notices(app), { error: null, status: null });
    assert.equal((await app.driver.findElements(By.xpath("//button[normalize-space(.)='Retry']"))).length, 0);
    await snap(app, "wizard-expired-sign-in");
  });
});

test("a failing registration shows the tool's last error line in the Registration failed box", async () => {
  const home = suite.makeHome();
  placeAgents(home, ["claude", "codex", "nimbra"]);
  writeSignIn(home, service);
  const env = { DROVIK_API_URL: service.api, DROVIK_DEVKIT_FAIL: "agent enroll:fail" };
  await suite.withApp({ home, env }, async (app) => {
    await waitForStep(app, 2);
    await click(app, "Continue");
    await waitForStep(app, 3);
    await waitFor(async () => (await app.driver.findElements(By.id("register-nimbra"))).length > 0, { what: "the scan" });
    // Scrolled down to the button, as with three agents at the default size.
    const register = await button(app, "Yes, register Claude Code and Codex and nimbra with Drovik");
    await app.execute((element) => element.scrollIntoView({ block: "end" }), register);
    await register.click();
    const box = await waitFor(async () => (await app.driver.findElements(By.css(".box-error")))[0], {
      what: "the Registration failed box",
    });
    await waitFor(
      () =>
        app.execute((element) => {
          const rect = element.getBoundingClientRect();
          return rect.bottom > document.querySelector("header").getBoundingClientRect().bottom && rect.top < innerHeight;
        }, box),
      { timeout: 5_000, what: "the failure to be brought into view" },
    );
    assert.equal(await box.getAttribute("role"), "alert");
    const lastError = (await logLines(app)).filter((line) => line.error).at(-1)?.text;
    assert.equal(lastError, "drovik: agent enroll failed (forced by DROVIK_DEVKIT_FAIL)");
    assert.equal(await box.findElement(By.css(".box-title")).getText(), "Registration failed");
    assert.equal(await box.findElement(By.css(".box-detail")).getText(), lastError);
    assert.equal((await notices(app)).error, "drovik agent enroll exited 1. See the output below.");
    assert.equal(await currentStep(app), 3);
    await settle(app);
    await app.screenshot("wizard-registration-failed");
  });
});

test("from an AppImage mount, registering waits for Keep the tools", async () => {
  const home = suite.makeHome();
  placeAgents(home, ["codex"]);
  writeSignIn(home, service);
  // A file where the tools' folder goes keeps the launch task from keeping a copy,
  // so the page still runs from the mount when it opens.
  const toolsRoot = path.join(home, ".local", "share", "drovik", "bin");
  mkdirSync(path.dirname(toolsRoot), { recursive: true });
  writeFileSync(toolsRoot, "in the way\n");
  await suite.withApp({ home, env: { DROVIK_API_URL: service.api, APPIMAGE: "/tmp/Drovik.AppImage" } }, async (app) => {
    await waitFor(async () => (await app.invoke("desktop_state")).value.cli_install.state !== "pending", {
      what: "the launch task",
    });
    const state = (await app.invoke("desktop_state")).value;
    assert.equal(state.sidecar_transient, true);
    assert.equal(state.bin_dir, null);
    await waitForStep(app, 2);
    await click(app, "Continue");
    await waitForText(app, "Drovik is running from the AppImage mount. Install the .deb or .rpm, or keep a copy of the tools.");
    await waitFor(async () => (await app.driver.findElements(By.id("register-codex"))).length > 0, { what: "the scan" });
    assert.equal(await button(app, "Yes, register Codex with Drovik").isEnabled(), false);
    await snap(app, "wizard-transient-tools");
    rmSync(toolsRoot);
    await click(app, "Keep the tools");
    const shown = await waitFor(async () => {
      const { error, status } = await notices(app);
      return error ?? status;
    }, { what: "the outcome of Keep the tools" });
    assert.match(shown, /^Linked 2 tools into /);
    for (const tool of ["drovik", "lumbo"]) {
      const target = readlinkSync(path.join(home, ".local", "bin", tool));
      assert.ok(target.startsWith(path.join(toolsRoot, "2.1.5") + path.sep), `${tool} -> ${target}`);
    }
    await waitFor(async () => button(app, "Yes, register Codex with Drovik").isEnabled(), {
      what: "registration to be offered once the tools are kept",
    });
  });
});

test("Stop during sign-in ends the tool and says so as a status", async () => {
  const env = { DROVIK_API_URL: service.api, DROVIK_DEVKIT_FAIL: "login:hang" };
  await suite.withApp({ env }, async (app) => {
    await waitForStep(app, 1);
    await click(app, "Sign in");
    await waitFor(async () => (await logLines(app)).some((l) => l.text.includes("Working on login")), {
      what: "the login tool to start",
    });
    await click(app, "Stop");
    await waitFor(async () => (await notices(app)).status === "Stopped before it finished.", {
      what: "the stop notice",
    });
    assert.equal((await notices(app)).error, null);
    await waitFor(async () => (await button(app, "Sign in")).isEnabled(), { what: "Sign in to be offered again" });
    assert.equal(await currentStep(app), 1);
    await snap(app, "wizard-stopped-sign-in");
  });
});

test("the system's reduced motion and more contrast reach the page", async () => {
  const still = suite.makeHome();
  mkdirSync(path.join(still, ".config", "gtk-3.0"), { recursive: true });
  writeFileSync(path.join(still, ".config", "gtk-3.0", "settings.ini"), "[Settings]\ngtk-enable-animations=0\n");
  await suite.withApp({ home: still, env: { DROVIK_API_URL: service.api } }, async (app) => {
    await waitForStep(app, 1);
    const motion = await app.execute(() => ({
      reduced: matchMedia("(prefers-reduced-motion: reduce)").matches,
      button: getComputedStyle(document.querySelector(".btn")).transitionDuration,
    }));
    assert.deepEqual(motion, { reduced: true, button: "0s" });
  });
  await suite.withApp({ env: { DROVIK_API_URL: service.api, GTK_THEME: "HighContrast" } }, async (app) => {
    await waitForStep(app, 1);
    const header = await app.execute(() => {
      const style = getComputedStyle(document.querySelector("header"));
      return {
        more: matchMedia("(prefers-contrast: more)").matches,
        background: style.backgroundColor,
        blur: style.backdropFilter || style.webkitBackdropFilter,
      };
    });
    assert.equal(header.more, true);
    assert.doesNotMatch(header.background, /rgba\(.*,\s*0\.\d+\)/, "the header is opaque");
    assert.equal(header.blur, "none");
  });
});

test("time from navigation to the first drawn frame, measured in the real window", async (t) => {
  await suite.withApp({ env: { DROVIK_API_URL: service.api } }, async (app) => {
    await waitForStep(app, 1);
    const timing = await app.execute(() => {
      const at = (name, type) => performance.getEntriesByName(name, type)[0]?.startTime;
      const nav = performance.getEntriesByType("navigation")[0];
      return {
        firstContentfulPaint: at("first-contentful-paint", "paint") ?? null,
        firstFrame: at("first-frame", "mark"),
        domContentLoaded: nav?.domContentLoadedEventEnd,
        load: nav?.loadEventEnd,
      };
    });
    t.diagnostic(`page timings (ms from navigation): ${JSON.stringify(timing)}`);
    mkdirSync(ARTIFACTS, { recursive: true });
    writeFileSync(path.join(ARTIFACTS, "page-timing.json"), JSON.stringify(timing, null, 2));
    assert.equal(typeof timing.firstFrame, "number");
    assert.ok((await mainText(app)).includes("Put your agents under Drovik control"));
  });
});

function button(app, label) {
  return app.driver.findElement(By.xpath(`//button[normalize-space(.)='${label}']`));
}
