// Shared by the machine-page suite and its benchmark: an enrolled home made by
// the stand-in tools, the collector's knobs, and checks of what the page shows.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { By } from "selenium-webdriver";

import { binDir, isAlive, waitFor } from "../harness/index.mjs";
import { placeAgents, settle, writeSignIn } from "./wizard_flow.mjs";

export const APP_VERSION = "2.1.5";
export const OLD_VERSION = "2.0.0";

export function lumboHome(home) {
  return path.join(home, ".config", "drovik", "lumbo");
}

/** The app's own copy of the tools for a version, as a launch would keep it. */
export function toolsCopy(home, version) {
  const dir = path.join(home, ".local", "share", "drovik", "bin", version);
  mkdirSync(dir, { recursive: true });
  for (const name of ["drovik", "lumbo"]) {
    copyFileSync(path.join(binDir(), name), path.join(dir, name));
    chmodSync(path.join(dir, name), 0o755);
  }
  return dir;
}

/** Runs a program with its standard input closed (or given); never a shell. */
export function runTool(file, args, env, input = "") {
  return new Promise((resolve, reject) => {
    const child = execFile(file, args, { env, timeout: 60_000 }, (error, stdout, stderr) => {
      if (error && typeof error.code !== "number") reject(new Error(`${file} ${args.join(" ")}: ${error.message}`));
      else resolve({ code: error ? error.code : 0, stdout, stderr });
    });
    // A tool may end before it reads its input; that is not the test's failure.
    child.stdin.on("error", () => {});
    child.stdin.end(input);
  });
}

/** An older install of the tools, outside the app's own copies. */
function oldTools(home) {
  const dir = path.join(home, "opt", `drovik-${OLD_VERSION}`);
  mkdirSync(dir, { recursive: true });
  for (const name of ["drovik", "lumbo"]) {
    copyFileSync(path.join(binDir(), name), path.join(dir, name));
    chmodSync(path.join(dir, name), 0o755);
  }
  return dir;
}

/**
 * A signed-in home enrolled in acme/platform with the given agents, its hooks
 * and collector set up by an older install of the tools, and this version's
 * copy in place.
 */
export async function enrolledHome(suite, service, { harnesses = ["claude-code", "codex", "cursor"] } = {}) {
  const home = suite.makeHome();
  placeAgents(home, ["claude", "codex", "cursor-agent"]);
  writeSignIn(home, service);
  const old = oldTools(home);
  toolsCopy(home, APP_VERSION);
  const env = {
    ...suite.baseEnv(),
    HOME: home,
    DROVIK_API_URL: service.api,
    LUMBO_BIN_DIR: old,
    DROVIK_DEVKIT_NO_SYSTEMD: "1",
    DROVIK_DEVKIT_VERSION: OLD_VERSION,
  };
  const enrolled = await runTool(
    path.join(old, "drovik"),
    ["agent", "enroll", "--org", "acme", "--workspace", "platform", "--harness", harnesses.join(",")],
    env,
  );
  assert.equal(enrolled.code, 0, enrolled.stderr);
  return { home, env, old };
}

export function hostRecord(home) {
  const agents = path.join(lumboHome(home), "agents");
  const [name] = readdirSync(agents);
  return JSON.parse(readFileSync(path.join(agents, name, "host.json"), "utf8"));
}

/** Waits for the launch-time linking to end; a build without it keeps the pending report. */
export async function launchSettled(app) {
  try {
    await app.waitForLaunchTask({ timeout: 10_000 });
  } catch {
    // Nothing runs at launch in this build.
  }
}

/**
 * Moves the hooks and the collector back to the older install, as running that
 * install's `drovik agent enroll` would; undoes a move the app made at launch.
 */
export async function backToOldTools(env, old) {
  const moved = await runTool(path.join(old, "drovik"), ["agent", "enroll"], env);
  assert.equal(moved.code, 0, moved.stderr);
}

/** Records one run of an agent through its hook, as the agent would. */
export async function hookRun(env, agent = "codex") {
  const result = await runTool(path.join(binDir(), "lumbo"), ["hook", agent, "stop"], env, "{}");
  return JSON.parse(result.stdout || "{}");
}

export async function simulate(env, flag, value) {
  const result = await runTool(path.join(binDir(), "lumbo"), ["simulate", flag, String(value)], env);
  assert.equal(result.code, 0, result.stderr);
}

export function collectorPid(home) {
  const file = path.join(lumboHome(home), "lumbod.pid");
  if (!existsSync(file)) return undefined;
  const pid = Number.parseInt(readFileSync(file, "utf8"), 10);
  return pid > 0 ? pid : undefined;
}

/** Sends the collector SIGTERM; returns its pid (or undefined when none ran). */
export function stopCollector(home) {
  const pid = collectorPid(home);
  if (pid === undefined) return undefined;
  try {
    process.kill(pid, "SIGTERM");
  } catch {
    // already gone
  }
  return pid;
}

/** Stops the collector and waits until it is gone, so it writes nothing into a home being removed. */
export async function stopCollectorAndWait(home) {
  const pid = stopCollector(home);
  if (pid !== undefined) await waitFor(() => !isAlive(pid), { timeout: 10_000, what: `collector ${pid} to end` });
}

/** Starts the collector again from a copy of the tools, detached like the tool starts it. */
export function startCollector(env, dir) {
  const child = spawn(path.join(dir, "lumbo"), ["daemon"], { env, detached: true, stdio: "ignore" });
  child.unref();
}

/** The header's status text and the kind of its dot. */
export async function headerLine(app) {
  return app.execute(() => {
    const line = document.querySelector(".status-line");
    const dot = line?.querySelector(".dot");
    const kind = dot ? [...dot.classList].find((c) => c.startsWith("dot-") && c !== "dot")?.slice(4) : undefined;
    return { text: line?.querySelector(".status-text")?.textContent ?? "", dot: kind };
  });
}

/** The "Delivery" value of This machine and the accessible name of its light. */
export async function delivery(app) {
  return app.execute(() => {
    const dd = document.querySelector("dd.delivery");
    return { text: dd?.textContent ?? "", light: dd?.querySelector("svg")?.getAttribute("aria-label") ?? "" };
  });
}

export async function waitForLight(app, label, { timeout = 60_000 } = {}) {
  return waitFor(async () => (await delivery(app)).light === `Status light: ${label}`, {
    timeout,
    what: `the delivery light to read ${label}`,
  });
}

/** Fails when the page's text shows a missing value as a word of the language. */
export async function assertNoMissingWords(app, where) {
  const text = await app.execute(() => document.body.innerText);
  const found = text.match(/\b(undefined|null|NaN)\b/);
  assert.equal(found, null, `${where}: the page shows "${found?.[0]}" in: ${found ? text.slice(Math.max(0, found.index - 80), found.index + 40) : ""}`);
}

export async function agentRow(app, key) {
  return app.driver.findElement(By.css(`li.agent[data-agent="${key}"]`));
}

/** Scrolls the element into view (centre) and takes a screenshot of the window. */
export async function shot(app, name, selector) {
  if (selector) await app.execute((css) => document.querySelector(css)?.scrollIntoView({ block: "center" }), selector);
  await settle(app);
  return app.screenshot(name);
}

const AXE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

/** Runs axe in the page; returns its violations in a form that reads well in a failed assertion. */
export async function audit(app) {
  await app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const fading = document.getAnimations().filter((a) => a instanceof CSSTransition).map((a) => a.finished.catch(() => {}));
    Promise.all(fading).then(() => done());`);
  if ((await app.driver.executeScript("return typeof window.axe")) !== "object") {
    assert.equal(await app.driver.executeScript(`${AXE}\nreturn typeof window.axe;`), "object");
  }
  const result = await app.driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.axe.run(document, { resultTypes: ["violations"] })
       .then((r) => done(JSON.stringify(r.violations)), (e) => done(JSON.stringify({ error: String(e) })));`,
  );
  const parsed = JSON.parse(result);
  if (parsed.error) throw new Error(`axe failed: ${parsed.error}`);
  return parsed.map((v) => ({
    rule: v.id,
    impact: v.impact,
    help: v.help,
    nodes: v.nodes.map((n) => `${n.target.join(" ")}: ${n.failureSummary}`),
  }));
}
