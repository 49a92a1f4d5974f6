// Idle cost of the machine pages: CPU time of the app and its WebKit processes
// while an enrolled machine's pages sit idle with the collector up (the page
// reads the machine state every 5 s and the agent status every 20 s). The tool
// runs of those reads are children of the app and count with it once reaped.
//
// First through WebDriver, which also checks that the pages show the green
// light: the minute after the last event, when every "Ns ago" on the page
// changes at each read, then the settled minute after it, when those texts
// change once a minute. Then the same home with the app started as users start
// it (no WebDriver, no automation session): --windows settled minutes in a row.
// The target is for the median of those.
//
// Usage: DROVIK_BIN_DIR=build/bin node bench/machine_idle_bench.mjs [--seconds N] [--windows N] [--json FILE]
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { execFileSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";

import { Suite, binDir, delay, processTree, waitFor, withTimeout } from "../e2e/harness/index.mjs";
import { endTree, startDirect } from "./direct_start.mjs";
import { delivery, enrolledHome, hookRun, stopCollectorAndWait } from "../e2e/tests/machine_flow.mjs";
import { startService } from "../e2e/tests/wizard_flow.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const { values: options } = parseArgs({
  options: {
    seconds: { type: "string", default: "60" },
    windows: { type: "string", default: "5" },
    baseline: { type: "boolean", default: false },
    json: { type: "string", default: path.join(here, "results", "machine_idle.json") },
  },
});
const SECONDS = Number(options.seconds);
const WINDOWS = Number(options.windows);
const TARGET_PERCENT = 0.5;
const TICKS = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).trim());

/** utime + stime of a process, and what its reaped children used. */
function cpuTicks(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    // After the command: state is field 3, utime 14, stime 15, cutime 16, cstime 17.
    const at = (n) => Number(fields[n - 3]);
    return { own: at(14) + at(15), children: at(16) + at(17), name: stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")")) };
  } catch {
    return undefined;
  }
}

/** CPU ticks of each thread of `pid`, by "process/thread" name. */
function threadTicks(pid, name) {
  const out = new Map();
  let tasks = [];
  try {
    tasks = readdirSync(`/proc/${pid}/task`);
  } catch {
    return out;
  }
  for (const tid of tasks) {
    const ticks = cpuTicks(`${pid}/task/${tid}`);
    if (ticks) out.set(`${name}/${ticks.name}#${tid}`, ticks.own);
  }
  return out;
}

function snapshot(root) {
  const tree = new Map();
  const threads = new Map();
  for (const pid of processTree(root)) {
    const ticks = cpuTicks(pid);
    if (!ticks) continue;
    tree.set(pid, ticks);
    for (const [key, own] of threadTicks(pid, ticks.name)) threads.set(key, own);
  }
  tree.threads = threads;
  return tree;
}

/** The threads that used CPU in a window, most first, summed over threads of one name. */
function threadUse(before, after) {
  const use = {};
  for (const [key, end] of after.threads) {
    const start = before.threads.get(key);
    if (start === undefined || end === start) continue;
    const name = key.slice(0, key.lastIndexOf("#"));
    use[name] = (use[name] ?? 0) + end - start;
  }
  return Object.fromEntries(Object.entries(use).sort((a, b) => b[1] - a[1]));
}

async function pageAnimations(app) {
  return app.execute(() =>
    document.getAnimations().map((a) => `${a.animationName ?? a.constructor.name} on ${a.effect?.target?.getAttribute?.("class")}`),
  );
}

/** CPU of the process tree under `pid` over one window. */
async function measure(pid, { settle = 5000 } = {}) {
  // Let start-up work (fonts, first reads, compiling the page's code) finish before measuring.
  await delay(settle);
  const before = snapshot(pid);
  const started = process.hrtime.bigint();
  await delay(SECONDS * 1000);
  const after = snapshot(pid);
  const elapsed = Number(process.hrtime.bigint() - started) / 1e9;
  let appTicks = 0;
  let webTicks = 0;
  let toolTicks = 0;
  const perProcess = {};
  for (const [id, end] of after) {
    const start = before.get(id);
    if (!start) continue;
    if (id === pid) toolTicks = end.children - start.children;
    const used = end.own - start.own + (id === pid ? end.children - start.children : 0);
    perProcess[end.name] = (perProcess[end.name] ?? 0) + used;
    if (/WebKit|Web Content|WebProcess|NetworkProcess/i.test(end.name)) webTicks += used;
    else appTicks += used;
  }
  const percent = (ticks) => Number(((100 * ticks) / TICKS / elapsed).toFixed(3));
  return {
    seconds: Number(elapsed.toFixed(1)),
    app_percent: percent(appTicks),
    web_percent: percent(webTicks),
    total_percent: percent(appTicks + webTicks),
    ticks_per_process: perProcess,
    // What the reaped tool runs used; counted in app_percent.
    tool_ticks: toolTicks,
    ticks_per_thread: threadUse(before, after),
  };
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

function line(what, r) {
  return `${what} idle ${r.seconds} s: app ${r.app_percent}%, web processes ${r.web_percent}%, total ${r.total_percent}% of one core`;
}

const suite = await Suite.start({ name: "machine-idle" });
const service = await startService();
let home;
const results = { target_percent: TARGET_PERCENT };
try {
  if (options.baseline) {
    // The same window on the first setup step: it reads the machine state on the same schedule.
    const app = await suite.launch({ env: { DROVIK_API_URL: service.api } });
    try {
      await waitFor(async () => (await app.execute(() => document.body.innerText)).includes("Authenticate with Drovik"), {
        what: "the first setup step",
      });
      results.setup_step = await measure(app.pid);
      console.log(line("first setup step", results.setup_step));
    } finally {
      await app.stop();
    }
  }
  const enrolled = await enrolledHome(suite, service, { harnesses: ["claude-code", "codex"] });
  home = enrolled.home;
  await hookRun(enrolled.env, "codex");
  const appEnv = { DROVIK_API_URL: service.api, DROVIK_DEVKIT_NO_SYSTEMD: "1" };
  const app = await suite.launch({ home, env: appEnv });
  try {
    await waitFor(async () => (await delivery(app)).light === "Status light: Sending", {
      timeout: 60_000,
      what: "the machine pages with a green light",
    });
    results.after_activity = await measure(app.pid);
    console.log(line("WebDriver: machine pages, first minute after the last event", results.after_activity));
    const animations = await pageAnimations(app);
    results.webdriver_settled = await measure(app.pid, { settle: 0 });
    results.webdriver_settled.animations = animations;
    console.log(`animations running: ${animations.length ? animations.join(", ") : "none"}`);
    console.log(line("WebDriver: machine pages, settled", results.webdriver_settled));
  } finally {
    await app.stop();
  }

  const direct = startDirect(path.join(binDir(), "drovik-desktop"), [], { ...suite.baseEnv(), HOME: home, ...appEnv });
  try {
    await withTimeout(direct.marked, 30_000, "the machine state drawn");
    results.machine_pages_windows = [];
    for (let i = 0; i < WINDOWS; i += 1) {
      // The first half minute after a start still compiles and answers start-up reads.
      const r = await measure(direct.pid, { settle: i === 0 ? 30_000 : 0 });
      results.machine_pages_windows.push(r);
      console.log(line(`started directly: machine pages, settled, window ${i + 1}`, r));
    }
  } finally {
    await endTree(direct.pid);
  }
  const windows = results.machine_pages_windows;
  // Each window holds three agent status reads, runs of the tool that cost CPU.
  if (windows.every((r) => r.tool_ticks === 0)) throw new Error("no tool run in any window: the page did not poll");
  results.machine_pages = {
    app_percent: median(windows.map((r) => r.app_percent)),
    web_percent: median(windows.map((r) => r.web_percent)),
    total_percent: median(windows.map((r) => r.total_percent)),
  };
  const total = results.machine_pages.total_percent;
  console.log(
    `machine pages idle, started directly, median of ${WINDOWS} windows of ${SECONDS} s: ` +
      `app ${results.machine_pages.app_percent}%, web processes ${results.machine_pages.web_percent}%, ` +
      `total ${total}% of one core (target below ${TARGET_PERCENT}%)`,
  );
  if (total >= TARGET_PERCENT) console.log("above the target");
  mkdirSync(path.dirname(options.json), { recursive: true });
  writeFileSync(options.json, JSON.stringify(results, null, 2));
} finally {
  if (home) await stopCollectorAndWait(home).catch(() => {});
  service.stop();
  await suite.stop();
}
