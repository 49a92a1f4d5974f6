// Idle cost of the machine pages: CPU time of the app and its WebKit processes
// while an enrolled machine's pages sit idle with the collector up (the page
// reads the machine state every 5 s and the agent status every 20 s). The tool
// runs of those reads are children of the app and count with it once reaped.
// Two windows one after the other: the first minute after the last event, when
// every "Ns ago" on the page changes at each read, and the minute after that,
// when the page only changes once a minute (the settled idle the target is for).
//
// Usage: DROVIK_BIN_DIR=build/bin node bench/machine_idle_bench.mjs [--seconds N] [--json FILE]
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { execFileSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";

import { Suite, delay, processTree, waitFor } from "../e2e/harness/index.mjs";
import { delivery, enrolledHome, hookRun, stopCollectorAndWait } from "../e2e/tests/machine_flow.mjs";
import { startService } from "../e2e/tests/wizard_flow.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const { values: options } = parseArgs({
  options: {
    seconds: { type: "string", default: "60" },
    baseline: { type: "boolean", default: false },
    json: { type: "string", default: path.join(here, "results", "machine_idle.json") },
  },
});
const SECONDS = Number(options.seconds);
const TARGET_PERCENT = 1;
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

function snapshot(root) {
  const tree = new Map();
  for (const pid of processTree(root)) {
    const ticks = cpuTicks(pid);
    if (ticks) tree.set(pid, ticks);
  }
  return tree;
}

async function measure(app, { settle = true } = {}) {
  // Let start-up work (fonts, first reads) finish before measuring.
  if (settle) await delay(5000);
  const animations = await app.execute(() =>
    document.getAnimations().map((a) => `${a.animationName ?? a.constructor.name} on ${a.effect?.target?.getAttribute?.("class")}`),
  );
  const before = snapshot(app.pid);
  const started = process.hrtime.bigint();
  await delay(SECONDS * 1000);
  const after = snapshot(app.pid);
  const elapsed = Number(process.hrtime.bigint() - started) / 1e9;
  let appTicks = 0;
  let webTicks = 0;
  const perProcess = {};
  for (const [pid, end] of after) {
    const start = before.get(pid);
    if (!start) continue;
    const used = end.own - start.own + (pid === app.pid ? end.children - start.children : 0);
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
    animations,
  };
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
      results.setup_step = await measure(app);
      console.log(line("first setup step", results.setup_step));
    } finally {
      await app.stop();
    }
  }
  const enrolled = await enrolledHome(suite, service, { harnesses: ["claude-code", "codex"] });
  home = enrolled.home;
  await hookRun(enrolled.env, "codex");
  const app = await suite.launch({ home, env: { DROVIK_API_URL: service.api, DROVIK_DEVKIT_NO_SYSTEMD: "1" } });
  try {
    await waitFor(async () => (await delivery(app)).light === "Status light: Sending", {
      timeout: 60_000,
      what: "the machine pages with a green light",
    });
    results.after_activity = await measure(app);
    console.log(line("machine pages, first minute after the last event", results.after_activity));
    results.machine_pages = await measure(app, { settle: false });
    const r = results.machine_pages;
    console.log(`animations running: ${r.animations.length ? r.animations.join(", ") : "none"}`);
    console.log(`${line("machine pages, settled", r)} (target below ${TARGET_PERCENT}%)`);
    if (r.total_percent >= TARGET_PERCENT) console.log("above the target");
    mkdirSync(path.dirname(options.json), { recursive: true });
    writeFileSync(options.json, JSON.stringify(results, null, 2));
  } finally {
    await app.stop();
  }
} finally {
  if (home) await stopCollectorAndWait(home).catch(() => {});
  service.stop();
  await suite.stop();
}
