// Shared by the wizard and accessibility suites: the local stand-in service, a
// home with agents placed in it, and the steps of the setup wizard as a person
// takes them in the real window.
//
// Colour scheme: WebKitGTK 2.50 (GTK 3) answers prefers-color-scheme from GTK's
// settings. Any of these makes it "dark": GTK_THEME=Adwaita:dark in the app's
// environment, gtk-application-prefer-dark-theme=1 or gtk-theme-name=Adwaita-dark
// in ~/.config/gtk-3.0/settings.ini. Without them (Xvfb, no desktop) it is
// "light". gtk-enable-animations=0 there gives prefers-reduced-motion: reduce,
// and GTK_THEME=HighContrast gives prefers-contrast: more.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmodSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { createInterface } from "node:readline";
import { By } from "selenium-webdriver";

import { binDir, waitFor } from "../harness/index.mjs";

export const SCHEMES = ["dark", "light"];

export function schemeEnv(scheme) {
  return { GTK_THEME: scheme === "dark" ? "Adwaita:dark" : "Adwaita" };
}

/** Starts drovik-devkit-service on a free loopback port; resolves once it printed its addresses. */
export async function startService() {
  const child = spawn(path.join(binDir(), "drovik-devkit-service"), [], { stdio: ["ignore", "pipe", "inherit"] });
  const values = {};
  const lines = createInterface({ input: child.stdout });
  lines.on("line", (line) => {
    const match = /^([A-Z_]+)=(.*)$/.exec(line);
    if (match) values[match[1]] = match[2];
  });
  const stop = () => {
    lines.close();
    child.kill("SIGTERM");
  };
  try {
    await waitFor(
      () => {
        if (child.exitCode !== null) throw new Error(`drovik-devkit-service exited ${child.exitCode}`);
        return values.DROVIK_DEVKIT_TOKEN !== undefined;
      },
      { timeout: 30_000, what: "the stand-in service to start" },
    );
  } catch (error) {
    stop();
    throw error;
  }
  return {
    api: values.DROVIK_API_URL,
    token: values.DROVIK_DEVKIT_TOKEN,
    async runsPage(org, workspace) {
      return (await fetch(`${values.DROVIK_APP_URL}/${org}/${workspace}/runs`)).text();
    },
    stop,
  };
}

/** Puts stand-ins of agents' command lines where a scan looks (~/.local/bin). */
export function placeAgents(home, names) {
  const dir = path.join(home, ".local", "bin");
  mkdirSync(dir, { recursive: true });
  for (const name of names) {
    const file = path.join(dir, name);
    writeFileSync(file, `#!/bin/sh\necho "${name} 1.4.2"\n`);
    chmodSync(file, 0o755);
  }
}

/** What a finished browser sign-in leaves behind: config.json with a token and the chosen slugs. */
export function writeSignIn(home, service, { token = service.token, org = "acme", workspace = "platform" } = {}) {
  const dir = path.join(home, ".config", "drovik");
  mkdirSync(dir, { recursive: true });
  writeFileSync(
    path.join(dir, "config.json"),
    JSON.stringify({ token, apiUrl: service.api, appUrl: service.api, orgSlug: org, workspaceSlug: workspace }, null, 2),
  );
}

export function hostRecords(home) {
  // The Lumbo home defaults to ~/.config/drovik/lumbo.
  const agents = path.join(home, ".config", "drovik", "lumbo", "agents");
  let names = [];
  try {
    names = readdirSync(agents);
  } catch {
    return [];
  }
  return names.flatMap((name) => {
    try {
      return [JSON.parse(readFileSync(path.join(agents, name, "host.json"), "utf8"))];
    } catch {
      return [];
    }
  });
}

const quote = (text) => (text.includes("'") ? `"${text}"` : `'${text}'`);

export function button(app, label) {
  return app.driver.findElement(By.xpath(`//button[normalize-space(.)=${quote(label)}]`));
}

/** Waits until the button is there and enabled, then clicks it. */
export async function click(app, label, { timeout = 60_000 } = {}) {
  const element = await waitFor(
    async () => {
      const found = await button(app, label);
      return (await found.isEnabled()) && found;
    },
    { timeout, what: `an enabled "${label}" button` },
  );
  await element.click();
}

/**
 * Waits until what the DOM holds has been painted: fonts loaded and two frames
 * drawn. Under a loaded Xvfb the window can paint well behind the DOM.
 */
export async function settle(app) {
  await app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const images = [...document.images].map((img) => img.decode().catch(() => {}));
    Promise.all([document.fonts.ready, ...images]).then(() =>
      requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 50))));`);
}

/** A screenshot of what the page shows now, the current step in view, kept in e2e/artifacts/. */
export async function snap(app, name) {
  await app.execute(() => document.querySelector('[aria-current="step"]')?.scrollIntoView({ block: "start" }));
  await settle(app);
  return app.screenshot(name);
}

export async function mainText(app) {
  return app.driver.findElement(By.css("main")).getText();
}

export async function waitForText(app, text, { timeout = 60_000 } = {}) {
  return waitFor(async () => (await mainText(app)).includes(text), { timeout, what: `the page to show "${text}"` });
}

export async function currentStep(app) {
  const items = await app.driver.findElements(By.css("ol.steps > li"));
  for (let i = 0; i < items.length; i++) {
    if ((await items[i].getAttribute("aria-current")) === "step") return i + 1;
  }
  return 0;
}

export async function waitForStep(app, n, { timeout = 60_000 } = {}) {
  return waitFor(async () => (await currentStep(app)) === n, { timeout, what: `wizard step ${n}` });
}

export async function notices(app) {
  const read = async (css) => {
    const found = await app.driver.findElements(By.css(css));
    return found.length ? found[0].getText() : null;
  };
  // On the machine pages they head the page; in the wizard they sit in the active step.
  return { error: await read("main .notice-error > p"), status: await read("main .notice-status") };
}

export async function selectOption(app, id, value) {
  const option = await waitFor(
    async () => {
      const select = await app.driver.findElement(By.id(id));
      if (!(await select.isEnabled())) return false;
      const options = await select.findElements(By.css(`option[value=${JSON.stringify(value)}]`));
      return options[0];
    },
    { what: `option ${value} of #${id}` },
  );
  await option.click();
}

export async function logLines(app) {
  return app.execute(() => [...document.querySelectorAll(".log-line")].map((line) => ({
    text: line.textContent,
    error: line.classList.contains("log-error"),
  })));
}

/**
 * Takes a fresh machine from step 1 to step 5 and records a first run.
 * `atStep(n, app)` is called once each step is showing.
 */
export async function walkWizard(suite, service, { scheme, atStep = async () => {} }) {
  const home = suite.makeHome();
  placeAgents(home, ["claude", "codex"]);
  // login:hang keeps the sign-in tool running after the browser part is done,
  // so the step can only complete through the page's own check of the config.
  const env = { DROVIK_API_URL: service.api, DROVIK_DEVKIT_FAIL: "login:hang", ...schemeEnv(scheme) };
  await suite.withApp({ home, env }, async (app) => {
    const dark = await app.execute("return matchMedia('(prefers-color-scheme: dark)').matches");
    assert.equal(dark, scheme === "dark", "the window follows the colour scheme given to GTK");

    await waitForStep(app, 1);
    await atStep(1, app);
    await click(app, "Sign in");
    await waitForText(app, "Waiting for the browser…");
    await waitFor(async () => (await logLines(app)).some((l) => l.text.includes("Working on login")), {
      what: "the login tool to start",
    });
    writeSignIn(home, service);
    await waitForStep(app, 2);
    assert.equal((await notices(app)).status, "Signed in.");
    // The tool is still running: its run was not ended by the page.
    assert.ok(!(await logLines(app)).some((l) => l.text.includes("exited")));

    await selectOption(app, "org", "acme");
    await waitFor(async () => (await app.driver.findElements(By.css('#workspace option[value="research"]'))).length > 0, {
      what: "the workspaces of acme",
    });
    await selectOption(app, "workspace", "research");
    await atStep(2, app);
    await click(app, "Continue");

    await waitForStep(app, 3);
    await waitFor(async () => (await app.driver.findElements(By.id("register-codex"))).length > 0, {
      what: "the scan's report",
    });
    const ticked = await app.execute(() =>
      [...document.querySelectorAll('input[id^="register-"]')].filter((box) => box.checked).map((box) => box.id),
    );
    assert.deepEqual(ticked, ["register-claude-code", "register-codex"]);
    await atStep(3, app);
    await click(app, "Yes, register Claude Code and Codex with Drovik");

    await waitForStep(app, 4, { timeout: 120_000 });
    const [record] = hostRecords(home);
    assert.ok(record, "register wrote the enrollment record");
    assert.equal(record.org_slug, "acme");
    assert.equal(record.workspace_slug, "research");
    assert.deepEqual(record.harnesses, ["claude-code", "codex"]);
    await waitForText(app, `This machine now reports to Drovik as ${record.agent_key}`);
    await waitForText(app, `running on 127.0.0.1:${record.port}`, { timeout: 60_000 });
    await atStep(4, app);
    await click(app, "Continue");

    await waitForStep(app, 5);
    await atStep(5, app);
    await click(app, "Yes, run the connect prompt");
    await waitFor(
      async () => {
        const rows = await app.execute(() => [...document.querySelectorAll(".choice-detail[data-agent]")].map((r) => r.textContent));
        return rows.length === 2 && rows.every((row) => row.startsWith("recorded · ")) && rows;
      },
      { timeout: 120_000, what: "both agents' first runs to be recorded" },
    );
    await waitFor(async () => (await button(app, "Finish")).isEnabled(), { what: "the first run to end" });
    const runs = await service.runsPage("acme", "research");
    assert.match(runs, /claude-code/);
    assert.match(runs, /codex/);
    await atStep("5-done", app);

    await click(app, "Finish");
    await waitForText(app, "Open this workspace in Drovik");
    await waitFor(async () => (await app.driver.findElements(By.css("ol.steps"))).length === 0, {
      what: "the wizard to give way to the machine summary",
    });
    assert.match(await mainText(app), new RegExp(`${record.agent_key}[\\s\\S]*acme/research`));
    await atStep("summary", app);
  });
}
