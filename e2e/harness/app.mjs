// One app under test: its own WebKitWebDriver, the WebDriver session, and the app
// process that the driver started (through the exit recorder, so its exit status can
// be read). Everything here is torn down by `stop()`, also after a failure.
import { spawn } from "node:child_process";
import { closeSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { Capabilities, WebDriver } from "selenium-webdriver";
import { Executor, HttpClient } from "selenium-webdriver/http/index.js";

import { trayClick, trayIcon, trayItems, trayProvideToken } from "./tray.mjs";
import {
  binDir, childrenOf, delay, freePort, isAlive, memoryKb, processTree, run, waitFor, withTimeout,
} from "./util.mjs";

export const ARTIFACTS = fileURLToPath(new URL("../artifacts/", import.meta.url));

export class App {
  constructor(suite, { home, env, binary, args, browserName, recordExit, windowTitle }) {
    this.suite = suite;
    this.windowTitle = windowTitle;
    this.home = home;
    this.extraEnv = env;
    this.binary = binary;
    this.args = args;
    this.browserName = browserName;
    this.recordExit = recordExit;
    this.dir = mkdtempSync(path.join(suite.dir, "app-"));
    this.logPath = path.join(this.dir, "driver.log");
    this.statusDir = path.join(this.dir, "status");
    mkdirSync(this.statusDir);
    this.driverProcess = undefined;
    this.driver = undefined;
    this.pid = undefined;
    this.startedAtMs = undefined;
    this.stopped = false;
  }

  /** The environment the driver, and through it the app, runs with. */
  get env() {
    return {
      ...this.suite.baseEnv(),
      HOME: this.home,
      DROVIK_AUTOMATION: "1",
      ...this.extraEnv,
    };
  }

  async start() {
    const port = await freePort();
    const log = openSync(this.logPath, "a");
    this.driverProcess = spawn("WebKitWebDriver", [`--port=${port}`], {
      env: this.env,
      stdio: ["ignore", log, log],
      detached: true,
    });
    closeSync(log);
    const driverExited = new Promise((_, reject) => {
      this.driverProcess.once("exit", (code, signal) =>
        reject(new Error(`WebKitWebDriver ended (${code ?? signal}) before the session was up`)));
    });
    driverExited.catch(() => {});
    const url = `http://127.0.0.1:${port}`;
    await Promise.race([
      waitFor(async () => (await fetch(`${url}/status`)).ok, { timeout: 30_000, what: "WebKitWebDriver to listen" }),
      driverExited,
    ]);

    const recorder = path.join(binDir(), "e2e-exit-recorder");
    const browserOptions = this.recordExit
      ? { binary: recorder, args: [this.statusDir, this.binary, ...this.args] }
      : { binary: this.binary, args: this.args };
    const capabilities = new Capabilities({
      browserName: this.browserName,
      "webkitgtk:browserOptions": browserOptions,
    });
    const executor = new Executor(Promise.resolve(new HttpClient(url)));
    const session = WebDriver.createSession(executor, capabilities);
    this.driver = await Promise.race([
      withTimeout(session.getSession().then(() => session), 90_000, "creating the WebDriver session"),
      driverExited,
    ]);
    await this.driver.manage().setTimeouts({ script: 120_000, pageLoad: 60_000, implicit: 0 });
    this.pid = await waitFor(() => this.#findPid(), { timeout: 30_000, what: "the app's process id" });
  }

  #findPid() {
    if (this.recordExit) {
      const started = readIfExists(path.join(this.statusDir, "started"));
      if (!started) return undefined;
      const [pid, ms] = started.trim().split(" ");
      this.startedAtMs = Number(ms);
      return Number(pid);
    }
    return childrenOf(this.driverProcess.pid).find((pid) => isAlive(pid));
  }

  /** Waits until the page has loaded and the bridge client is in place; returns the page's address. */
  async waitForPage({ timeout = 60_000 } = {}) {
    return waitFor(
      () =>
        this.driver.executeScript(
          "return document.readyState === 'complete' && !!(window.__drovik && window.__drovik.invoke) && location.href"),
      { timeout, what: "the page and its bridge" });
  }

  /** Evaluates a function in the page; arguments and result travel as JSON. */
  execute(fn, ...args) {
    return this.driver.executeScript(fn, ...args);
  }

  /**
   * Calls a bridge command the way the page does. Resolves with {ok: true, value} or
   * {ok: false, error: "<the error text>"}; never rejects for a command's failure.
   * A promise that resolved with undefined (a handler that never answered) also has
   * `undefined: true`.
   */
  invoke(command, args = {}) {
    // The value crosses WebDriver as JSON text: WebDriver's own serialisation does
    // not keep the order of object keys, which some replies promise.
    return this.driver
      .executeAsyncScript(
        function (command, args, done) {
          window.__drovik.invoke(command, args).then(
            (value) => done(value === undefined ? { ok: true, value: null, undefined: true } : { ok: true, json: JSON.stringify(value) }),
            (error) => done({ ok: false, error: error instanceof Error ? error.message : String(error) }));
        },
        command,
        args)
      .then((answer) => (answer.json === undefined ? answer : { ok: true, value: JSON.parse(answer.json) }));
  }

  /**
   * Calls a command with a fresh event channel put under `key` of its arguments.
   * Resolves with the call's {ok, value | error} plus `channel`, the id to read its
   * events with `channelEvents` / `waitForChannelEnd`.
   */
  invokeWithChannel(command, args = {}, key = "onEvent") {
    return this.driver.executeAsyncScript(
      function (command, args, key, done) {
        const store = (window.__e2eChannels = window.__e2eChannels || {});
        const record = { events: [], closed: false };
        const channel = new window.__drovik.Channel((message) => record.events.push(message));
        const close = channel.close.bind(channel);
        channel.close = () => {
          record.closed = true;
          close();
        };
        store[channel.id] = record;
        window.__drovik.invoke(command, Object.assign({}, args, { [key]: channel })).then(
          (value) => done({ ok: true, value: value === undefined ? null : value, channel: channel.id }),
          (error) => done({ ok: false, error: error instanceof Error ? error.message : String(error), channel: channel.id }));
      },
      command,
      args,
      key);
  }

  /** The events received so far on a channel, and whether its end has arrived. */
  channelEvents(channel) {
    return this.driver.executeScript(
      "const r = (window.__e2eChannels || {})[arguments[0]]; return r ? { events: r.events, closed: r.closed } : null;",
      channel);
  }

  /** Waits for a channel's end marker; resolves with all its events. */
  async waitForChannelEnd(channel, { timeout = 60_000 } = {}) {
    const record = await waitFor(async () => {
      const r = await this.channelEvents(channel);
      return r && r.closed ? r : undefined;
    }, { timeout, interval: 200, what: `the end of channel ${channel}` });
    return record.events;
  }

  /**
   * Waits for the launch task (tool linking, re-apply) to finish, which counts as work
   * and holds back an exit while it runs: the install report leaves "pending".
   * Resolves with that report.
   */
  async waitForLaunchTask({ timeout = 90_000 } = {}) {
    const outcome = await waitFor(async () => {
      const state = await this.invoke("desktop_state");
      if (!state.ok) return state.error.endsWith("is not available in this build") ? state : undefined;
      const report = state.value?.cli_install;
      return report && report.state !== "pending" ? state : undefined;
    }, { timeout, interval: 250, what: "the launch task to finish" });
    if (!outcome.ok) throw new Error(`cannot tell whether the launch task is over: ${outcome.error}`);
    return outcome.value.cli_install;
  }

  /** "viewable", "unmapped" (hidden) or "absent", for the app's window (titled "Drovik"). */
  async windowState() {
    const { stdout, code, stderr } = await run(path.join(binDir(), "e2e-x11-window"),
      ["state", String(this.pid), this.windowTitle], { env: this.suite.baseEnv() });
    if (code !== 0) throw new Error(`e2e-x11-window state: ${stderr}`);
    return stdout.trim();
  }

  waitForWindow(state, { timeout = 30_000 } = {}) {
    return waitFor(async () => (await this.windowState()) === state,
      { timeout, interval: 100, what: `the window to be ${state}` });
  }

  /** Sends the window the close request a window manager sends for its close button. */
  async closeWindow() {
    await this.waitForWindow("viewable");
    const { code, stderr } = await run(path.join(binDir(), "e2e-x11-window"),
      ["close", String(this.pid), this.windowTitle], { env: this.suite.baseEnv() });
    if (code !== 0) throw new Error(`closing the window failed: ${stderr}`);
  }

  /**
   * Types a key combination ("ctrl+w") into the window as a keyboard does: the window
   * gets the X input focus, then xdotool sends the keys through the XTEST extension.
   */
  async pressKeys(keys) {
    await this.waitForWindow("viewable");
    const x11 = path.join(binDir(), "e2e-x11-window");
    const { stdout, code, stderr } = await run(x11, ["id", String(this.pid), this.windowTitle], { env: this.suite.baseEnv() });
    if (code !== 0) throw new Error(`e2e-x11-window id: ${stderr}`);
    const id = String(Number(stdout.trim()));
    for (const args of [["windowfocus", "--sync", id], ["key", "--clearmodifiers", keys]]) {
      const done = await run("xdotool", args, { env: this.suite.baseEnv() });
      if (done.code !== 0) throw new Error(`xdotool ${args.join(" ")}: ${done.stderr}`);
    }
  }

  /** Takes the keyboard focus away from the window, as switching to another program does. */
  async blurWindow() {
    const { code, stderr } = await run(path.join(binDir(), "e2e-x11-window"), ["blur", String(this.pid)],
      { env: this.suite.baseEnv() });
    if (code !== 0) throw new Error(`e2e-x11-window blur: ${stderr}`);
  }

  /** The tray menu's items as [{id, label}], read over D-Bus. */
  trayItems() {
    return trayItems(this.suite.baseEnv(), this.pid);
  }

  /** What a tray host is given to draw the icon: {name, themePath}. */
  trayIcon() {
    return trayIcon(this.suite.baseEnv(), this.pid);
  }

  /** Hands the tray item an activation token as a host does; {code, stdout, stderr} of the call. */
  trayProvideToken(token) {
    return trayProvideToken(this.suite.baseEnv(), this.pid, token);
  }

  /** The X11 id of the app's window (titled "Drovik"), once it is mapped. */
  async windowId() {
    await this.waitForWindow("viewable");
    const { stdout, code, stderr } = await run("xdotool",
      ["search", "--onlyvisible", "--pid", String(this.pid), "--name", `^${this.windowTitle}$`],
      { env: this.suite.baseEnv() });
    if (code !== 0) throw new Error(`xdotool search: ${stderr}`);
    return Number(stdout.trim().split("\n")[0]);
  }

  /** Chooses a tray menu item by its label ("Open Drovik") or numeric id. */
  trayClick(item) {
    return trayClick(this.suite.baseEnv(), this.pid, item);
  }

  /** True while the app's process runs. */
  isRunning() {
    return this.pid !== undefined && isAlive(this.pid) && this.exitStatus() === undefined;
  }

  /**
   * How the app ended: {code} or {signal}, undefined while it runs. Without the exit
   * recorder only the fact is known: {code: null}.
   */
  exitStatus() {
    if (this.recordExit) {
      const status = readIfExists(path.join(this.statusDir, "status"));
      if (!status) return undefined;
      const [kind, value] = status.trim().split(" ");
      return kind === "exit" ? { code: Number(value) } : { signal: Number(value) };
    }
    return this.pid !== undefined && !isAlive(this.pid) ? { code: null } : undefined;
  }

  /** Waits for the app to end by itself; resolves with `exitStatus()`. */
  waitForExit({ timeout = 30_000 } = {}) {
    return waitFor(() => this.exitStatus(), { timeout, interval: 100, what: "the app to exit" });
  }

  /**
   * Checks that the app keeps running for `ms`: for asserting that something did NOT
   * end the program. A wait with nothing to wait for is the only way to see that.
   */
  async staysRunning(ms = 2_000) {
    const until = Date.now() + ms;
    while (Date.now() < until) {
      if (!this.isRunning()) return false;
      await delay(100);
    }
    return this.isRunning();
  }

  /** Proportional set size in kB over the app and every process below it (WebKit's). */
  pssKb() {
    return this.memoryKb().pss;
  }

  /** {pss, private} in kB summed over the app and every process below it. */
  memoryKb() {
    const total = { pss: 0, private: 0 };
    for (const pid of processTree(this.pid)) {
      const one = memoryKb(pid);
      total.pss += one.pss;
      total.private += one.private;
    }
    return total;
  }

  /** Saves a PNG of the page to e2e/artifacts/<name>.png; returns its path. */
  async screenshot(name) {
    mkdirSync(ARTIFACTS, { recursive: true });
    const file = path.join(ARTIFACTS, `${name.replace(/[^\w.-]+/g, "_")}.png`);
    const data = await withTimeout(this.driver.takeScreenshot(), 30_000, "taking a screenshot");
    writeFileSync(file, Buffer.from(data, "base64"));
    return file;
  }

  /** What the driver and the app wrote to their standard output and error. */
  log() {
    return readIfExists(this.logPath) ?? "";
  }

  logTail(lines = 40) {
    return this.log().split("\n").slice(-lines).join("\n");
  }

  /** Ends the session, the app and the driver; safe to call more than once. */
  async stop() {
    if (this.stopped) return;
    this.stopped = true;
    // WebKit's processes end a little after the app; wait for them too, so nothing of
    // this app is left to disturb the next one (or to share its memory figures).
    const tree = this.pid !== undefined ? processTree(this.pid) : [];
    if (this.driver) {
      // Ending the session closes the view, which ends the app.
      await withTimeout(this.driver.quit(), 15_000, "ending the WebDriver session").catch(() => {});
    }
    if (this.pid !== undefined && isAlive(this.pid)) {
      signal(this.pid, "SIGTERM");
      await waitFor(() => !isAlive(this.pid), { timeout: 5_000, what: "the app to end" }).catch(() => {});
    }
    if (this.driverProcess && this.driverProcess.exitCode === null && this.driverProcess.signalCode === null) {
      const ended = new Promise((resolve) => this.driverProcess.once("exit", resolve));
      signal(this.driverProcess.pid, "SIGTERM");
      await withTimeout(ended, 5_000, "stopping WebKitWebDriver").catch(() => {});
    }
    await waitFor(() => tree.every((pid) => !isAlive(pid)), { timeout: 10_000, what: "WebKit's processes to end" })
      .catch(() => {});
    for (const pid of tree) signal(pid, "SIGKILL");
    this.killNow();
    this.suite.forget(this);
  }

  /** Synchronous last resort: SIGKILL the driver's process group and the app's tree. */
  killNow() {
    if (this.pid !== undefined) for (const pid of processTree(this.pid).reverse()) signal(pid, "SIGKILL");
    if (this.driverProcess) signal(-this.driverProcess.pid, "SIGKILL");
  }
}

function signal(pid, name) {
  try {
    process.kill(pid, name);
  } catch {
    // Already gone.
  }
}

function readIfExists(file) {
  try {
    return existsSync(file) ? readFileSync(file, "utf8") : undefined;
  } catch {
    return undefined;
  }
}
