// One test file's private desktop: an Xvfb display and a D-Bus session bus, both
// owned by a single `dbus-run-session` process. Apps launched from the suite share
// that display and bus, so the tray menu of the app is reachable over D-Bus and
// nothing of it outlives the file.
import { spawn } from "node:child_process";
import {
  closeSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, readdirSync, rmSync, writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";

import { App } from "./app.mjs";
import { binDir, waitFor, withTimeout } from "./util.mjs";

// The shell runs inside dbus-run-session, so it has the session bus in its
// environment. It starts Xvfb (and, when asked, a headless Weston beside it),
// reports the bus address and the display, and then waits for its standard input
// to close: the harness closing it, or the harness dying, both end Xvfb and
// Weston, and dbus-run-session then ends the bus daemon.
const ROOT_SCRIPT = `
Xvfb -displayfd 3 -screen 0 "$E2E_SCREEN" -nolisten tcp -noreset 3>&1 >/dev/null 2>>"$E2E_XVFB_LOG" &
xvfb=$!
weston=
if [ -n "$E2E_WESTON_SOCKET" ]; then
  weston --backend=headless-backend.so --use-pixman --socket="$E2E_WESTON_SOCKET" --width=1280 --height=800 \
    --debug --config="$E2E_WESTON_CONFIG" --idle-time=0 >>"$E2E_WESTON_LOG" 2>&1 &
  weston=$!
  echo "weston $weston"
fi
echo "bus $DBUS_SESSION_BUS_ADDRESS"
echo "xvfb $xvfb"
cat >/dev/null
kill $xvfb $weston 2>/dev/null
wait $xvfb $weston 2>/dev/null
exit 0
`;

// Weston's desktop: a plain background of its own colour (told apart from any
// colour of the page), no panel, no animations that would blur a capture.
export const WESTON_BACKGROUND = "204060";
const WESTON_CONFIG = `[core]
idle-time=0
[shell]
background-color=0xff${WESTON_BACKGROUND}
panel-position=none
locking=false
animation=none
startup-animation=none
close-animation=none
focus-animation=none
`;

// Collectors that the stand-in tool starts in the background outlive the app and
// would go on writing their logs while the folder is being removed.
function killProcessesOfHomesUnder(dir) {
  const prefix = `HOME=${dir}/`;
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    let environ;
    try {
      environ = readFileSync(`/proc/${entry}/environ`, "latin1");
    } catch {
      continue;
    }
    if (!environ.split("\0").some((item) => item.startsWith(prefix))) continue;
    try {
      process.kill(Number(entry), "SIGKILL");
    } catch {
      // Already gone.
    }
  }
}

// Variables of the person running the tests that would leak into the app's view of
// its machine; a test passes any it wants explicitly.
const SCRUBBED = [
  "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "XDG_DATA_HOME",
  "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_SESSION_TYPE", "LUMBO_HOME", "LUMBO_BIN_DIR",
  "DROVIK_API_URL", "DROVIK_DESKTOP_SIDECAR", "APPIMAGE", "WEBKIT_INSPECTOR_SERVER", "SELENIUM_REMOTE_URL",
  "SELENIUM_SERVER_JAR", "NODE_TEST_CONTEXT", "NODE_OPTIONS", "WEBKIT_DISABLE_DMABUF_RENDERER",
  "WEBKIT_DISABLE_COMPOSITING_MODE",
];

const live = new Set();
let hooksInstalled = false;

/** Makes sure a crash, an uncaught failure or a signal still tears everything down. */
function installExitHooks() {
  if (hooksInstalled) return;
  hooksInstalled = true;
  process.on("exit", () => {
    for (const owner of live) owner.killNow();
  });
  for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"]) {
    process.once(signal, () => {
      for (const owner of live) owner.killNow();
      process.exit(128 + (signal === "SIGINT" ? 2 : signal === "SIGTERM" ? 15 : 1));
    });
  }
}

export class Suite {
  /**
   * Starts Xvfb and a session bus; call `stop()` in an `after` hook. `screen` is
   * Xvfb's screen ("WIDTHxHEIGHTxDEPTH"); `wayland` also starts a headless Weston
   * (pixman renderer, 1280x800) and runs the apps on it.
   */
  static async start({ name = "e2e", screen = "1280x1024x24", wayland = false } = {}) {
    installExitHooks();
    const suite = new Suite(name, { screen, wayland });
    live.add(suite);
    try {
      await suite.#boot();
    } catch (error) {
      await suite.stop();
      throw error;
    }
    return suite;
  }

  constructor(name, { screen = "1280x1024x24", wayland = false } = {}) {
    this.name = name;
    this.screen = screen;
    this.waylandDisplay = wayland ? "wayland-e2e" : undefined;
    this.westonPid = undefined;
    this.dir = mkdtempSync(path.join(tmpdir(), `drovik-${name}-`));
    this.runtimeDir = path.join(this.dir, "runtime");
    mkdirSync(this.runtimeDir, { mode: 0o700 });
    this.apps = new Set();
    this.helpers = [];
    this.root = undefined;
    this.display = undefined;
    this.busAddress = undefined;
    this.xvfbPid = undefined;
  }

  async #boot() {
    const rootLog = openSync(path.join(this.dir, "session.log"), "a");
    // Services the bus starts (the accessibility bus among them) put their sockets under the
    // runtime and cache folders: the suite's own, not ones shared with suites running beside it.
    const env = {
      ...process.env,
      XDG_RUNTIME_DIR: this.runtimeDir,
      XDG_CACHE_HOME: path.join(this.dir, "cache"),
      E2E_XVFB_LOG: path.join(this.dir, "xvfb.log"),
      E2E_SCREEN: this.screen,
    };
    delete env.E2E_WESTON_SOCKET;
    if (this.waylandDisplay) {
      writeFileSync(path.join(this.dir, "weston.ini"), WESTON_CONFIG);
      Object.assign(env, {
        E2E_WESTON_SOCKET: this.waylandDisplay,
        E2E_WESTON_CONFIG: path.join(this.dir, "weston.ini"),
        E2E_WESTON_LOG: path.join(this.dir, "weston.log"),
      });
    }
    const root = spawn("dbus-run-session", ["--", "sh", "-c", ROOT_SCRIPT], {
      stdio: ["pipe", "pipe", rootLog],
      detached: true,
      env,
    });
    closeSync(rootLog);
    this.root = root;
    const lines = createInterface({ input: root.stdout });
    const ready = new Promise((resolve, reject) => {
      root.once("error", reject);
      root.once("exit", (code) => reject(new Error(`dbus-run-session ended early with ${code}`)));
      lines.on("line", (line) => {
        if (line.startsWith("bus ")) this.busAddress = line.slice(4).trim();
        else if (line.startsWith("xvfb ")) this.xvfbPid = Number(line.slice(5));
        else if (line.startsWith("weston ")) this.westonPid = Number(line.slice(7));
        else if (/^\d+$/.test(line.trim())) this.display = `:${line.trim()}`;
        if (this.busAddress && this.display && this.xvfbPid) resolve();
      });
    });
    await withTimeout(ready, 30_000, "starting Xvfb and the session bus");
    if (this.waylandDisplay) {
      const socket = path.join(this.runtimeDir, this.waylandDisplay);
      // The socket appears before the shell's client is up; the log says when it is.
      await waitFor(() => existsSync(socket) && /launching '.*weston-desktop-shell'/.test(this.westonLog()),
        { timeout: 30_000, what: `Weston's socket ${socket}` }).catch((error) => {
        error.message += `\n${this.westonLog()}`;
        throw error;
      });
    }
  }

  westonLog() {
    try {
      return readFileSync(path.join(this.dir, "weston.log"), "utf8");
    } catch {
      return "";
    }
  }

  /**
   * The environment every process of this suite gets: the person's environment minus
   * anything that points at their desktop or their Drovik data, plus the suite's
   * display and bus, and quiet accessibility.
   */
  baseEnv() {
    const env = { ...process.env };
    for (const key of SCRUBBED) delete env[key];
    return {
      ...env,
      DISPLAY: this.display,
      DBUS_SESSION_BUS_ADDRESS: this.busAddress,
      XDG_RUNTIME_DIR: this.runtimeDir,
      ...(this.waylandDisplay ? { WAYLAND_DISPLAY: this.waylandDisplay, GDK_BACKEND: "wayland" } : { GDK_BACKEND: "x11" }),
      NO_AT_BRIDGE: "1",
      LANG: "C.UTF-8",
      SHELL: "/bin/bash",
    };
  }

  /** A fresh, empty home folder for a session; fill it before `launch`. */
  makeHome() {
    const home = mkdtempSync(path.join(this.dir, "home-"));
    return home;
  }

  /**
   * Starts WebKitWebDriver and opens a session on the app, which WebDriver starts.
   * Options: `home` (default: a fresh one), `env` (extra variables, applied last),
   * `binary` (default <DROVIK_BIN_DIR>/drovik-desktop), `args`, `browserName`,
   * `windowTitle` (default "Drovik"), `recordExit` (default true: start the app through
   * the exit recorder), `waitForPage` (default true). Resolves once the page is up.
   */
  async launch(options = {}) {
    const app = new App(this, {
      home: options.home ?? this.makeHome(),
      env: options.env ?? {},
      binary: options.binary ?? path.join(binDir(), "drovik-desktop"),
      args: options.args ?? [],
      browserName: options.browserName ?? "drovik-desktop",
      recordExit: options.recordExit ?? true,
      windowTitle: options.windowTitle ?? "Drovik",
    });
    this.apps.add(app);
    live.add(app);
    try {
      await app.start();
      if (options.waitForPage ?? true) await app.waitForPage();
    } catch (error) {
      await app.stop();
      throw error;
    }
    return app;
  }

  /** Runs `body(app)` against a fresh app and always stops it; screenshots on failure. */
  async withApp(options, body) {
    const app = await this.launch(options);
    try {
      return await body(app);
    } catch (error) {
      await app.screenshot(options.screenshotName ?? "failure").catch(() => {});
      error.message += `\n--- app and driver output (tail) ---\n${app.logTail()}`;
      throw error;
    } finally {
      await app.stop();
    }
  }

  /**
   * Starts a program of the suite's desktop (a window manager, a panel) with the
   * suite's environment plus `env`; it is ended with the suite. Output goes to
   * <suite dir>/<name>.log.
   */
  startHelper(name, file, args = [], env = {}) {
    const log = openSync(path.join(this.dir, `${name}.log`), "a");
    const child = spawn(file, args, { env: { ...this.baseEnv(), ...env }, stdio: ["ignore", log, log], detached: true });
    closeSync(log);
    child.on("error", () => {});
    this.helpers.push(child);
    return child;
  }

  helperLog(name) {
    try {
      return readFileSync(path.join(this.dir, `${name}.log`), "utf8");
    } catch {
      return "";
    }
  }

  forget(app) {
    this.apps.delete(app);
    live.delete(app);
  }

  async stop() {
    for (const app of [...this.apps]) await app.stop();
    this.#killHelpers();
    if (this.root && this.root.exitCode === null && this.root.signalCode === null) {
      const ended = new Promise((resolve) => this.root.once("exit", resolve));
      this.root.stdin.end();
      try {
        await withTimeout(ended, 10_000, "stopping Xvfb and the session bus");
      } catch {
        this.killNow();
      }
    }
    live.delete(this);
    killProcessesOfHomesUnder(this.dir);
    if (!process.env.DROVIK_E2E_KEEP) rmSync(this.dir, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
  }

  #killHelpers() {
    for (const child of this.helpers) {
      if (child.exitCode !== null || child.signalCode !== null) continue;
      try {
        process.kill(-child.pid, "SIGKILL");
      } catch {
        // Already gone.
      }
    }
    this.helpers = [];
  }

  /** Last resort, synchronous: kill the whole dbus-run-session group, Xvfb included. */
  killNow() {
    this.#killHelpers();
    if (!this.root || this.root.exitCode !== null || this.root.signalCode !== null) return;
    try {
      process.kill(-this.root.pid, "SIGKILL");
    } catch {
      // Already gone.
    }
    for (const pid of [this.xvfbPid, this.westonPid]) {
      if (!pid) continue;
      try {
        process.kill(pid, "SIGKILL");
      } catch {
        // Already gone.
      }
    }
  }
}
