// Start-up, memory and idle CPU as users start the program: the app and the bare
// WebKitGTK window are started directly (no automation), each with a fresh HOME,
// in one Xvfb display and bus, variants interleaved in every round.
//
//   exec to first frame and to the machine state drawn: the page's own marks
//     (wall-clock), which the program writes to standard error (DROVIK_BENCH_MARKS=1)
//   PSS and private memory of the program and every process below it at 3 s and 30 s
//   CPU of that process tree from 10 s to 30 s (idle), and while the page's
//     "reading" spinner turns (the bare window without canned answers keeps it)
//
// Usage: DROVIK_BIN_DIR=build/bin node bench/startup_bench.mjs [--runs N] [--json FILE]
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";

import { Suite, binDir, delay, isAlive, memoryKb, processTree } from "../e2e/harness/index.mjs";
import { endTree, startDirect } from "./direct_start.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const { values: options } = parseArgs({
  options: {
    runs: { type: "string", default: "5" },
    // Accepted for bench/run.sh, which passes the same options to every window benchmark.
    calls: { type: "string", default: "0" },
    json: { type: "string", default: path.join(here, "results", "startup.json") },
  },
});
const RUNS = Number(options.runs);
const TICKS = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).trim());
// When each figure is taken, in ms after exec.
const EARLY_MS = 3_000;
const IDLE_FROM_MS = 10_000;
const LATE_MS = 30_000;
const SPIN_FROM_MS = 5_000;
const SPIN_TO_MS = 15_000;

function frontendDist() {
  const built = path.resolve(binDir(), "..", "frontend-dist");
  if (existsSync(path.join(built, "index.html"))) return built;
  throw new Error(`${built}/index.html is missing: build the app first`);
}

const DMABUF = "WEBKIT_DISABLE_DMABUF_RENDERER";
// `full`: marks, memory and idle CPU; otherwise only the CPU while the spinner turns.
const variants = {
  app: { label: "drovik-desktop (default)", program: "app", env: {}, full: true },
  app_dmabuf: { label: `drovik-desktop, ${DMABUF}=0`, program: "app", env: { [DMABUF]: "0" }, full: true },
  bare: { label: "bare window (WebKit default)", program: "bare", env: {}, full: true },
  spin_off: { label: `bare window, spinner, ${DMABUF}=1`, program: "spinner", env: { [DMABUF]: "1" }, full: false },
  spin_on: { label: `bare window, spinner, ${DMABUF}=0`, program: "spinner", env: { [DMABUF]: "0" }, full: false },
};

function median(values) {
  const sorted = values.filter((v) => v !== undefined && !Number.isNaN(v)).sort((a, b) => a - b);
  if (!sorted.length) return NaN;
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

/** Median absolute deviation: the run-to-run noise of one variant. */
function spread(values) {
  const m = median(values);
  return median(values.map((v) => Math.abs(v - m)));
}

function treeMemory(root) {
  let pss = 0;
  let priv = 0;
  for (const pid of processTree(root)) {
    const m = memoryKb(pid);
    pss += m.pss;
    priv += m.private;
  }
  return { pss, private: priv };
}

/** utime + stime per process of the tree; the root also counts what its reaped children used. */
function treeTicks(root) {
  const ticks = new Map();
  for (const pid of processTree(root)) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      const at = (n) => Number(fields[n - 3]);
      ticks.set(pid, at(14) + at(15) + (pid === root ? at(16) + at(17) : 0));
    } catch {
      // Gone meanwhile.
    }
  }
  return ticks;
}

/** Share of one core (%) the tree used between two snapshots. */
function cpuPercent(before, after, ms) {
  let used = 0;
  for (const [pid, end] of after) used += end - (before.get(pid) ?? 0);
  return (100 * used) / TICKS / (ms / 1000);
}

async function sleepUntil(at) {
  await delay(Math.max(0, at - Date.now()));
}

function command(variant, answers) {
  switch (variants[variant].program) {
    case "app": return [path.join(binDir(), "drovik-desktop"), []];
    case "bare": return [path.join(binDir(), "bare_window"), [frontendDist(), answers]];
    case "spinner": return [path.join(binDir(), "bare_window"), [frontendDist()]];
  }
  throw new Error(`unknown program of ${variant}`);
}

/** One start with a fresh HOME, measured until its last figure, then ended. */
async function startOnce(suite, variant, answers) {
  const { env: extra, full } = variants[variant];
  const [binary, args] = command(variant, answers);
  const env = { ...suite.baseEnv(), HOME: suite.makeHome(), ...extra };
  const execAt = Date.now();
  const child = startDirect(binary, args, env);
  const sample = { variant };
  try {
    if (full) {
      await sleepUntil(execAt + EARLY_MS);
      sample.early = treeMemory(child.pid);
      await sleepUntil(execAt + IDLE_FROM_MS);
      const idleFrom = treeTicks(child.pid);
      const idleStart = Date.now();
      await sleepUntil(execAt + LATE_MS);
      sample.idleCpu = cpuPercent(idleFrom, treeTicks(child.pid), Date.now() - idleStart);
      sample.late = treeMemory(child.pid);
      const marks = child.marks;
      if (!marks) throw new Error(`no start-up marks from ${variants[variant].label}:\n${child.tail.join("\n")}`);
      sample.firstFrameMs = marks.first_frame - execAt;
      sample.stateDrawnMs = marks.state_drawn - execAt;
    } else {
      await sleepUntil(execAt + SPIN_FROM_MS);
      const from = treeTicks(child.pid);
      const start = Date.now();
      await sleepUntil(execAt + SPIN_TO_MS);
      sample.spinCpu = cpuPercent(from, treeTicks(child.pid), Date.now() - start);
    }
    if (!isAlive(child.pid)) throw new Error(`${variants[variant].label} ended early:\n${child.tail.join("\n")}`);
  } finally {
    await endTree(child.pid);
  }
  return sample;
}

async function main() {
  const suite = await Suite.start({ name: "startup" });
  const answers = mkdtempSync(path.join(suite.dir, "answers-"));
  const samples = Object.fromEntries(Object.keys(variants).map((v) => [v, []]));
  try {
    // The app's answer to the page's machine-state read, given to the bare window so
    // its page draws the same state. Read once through WebDriver; nothing is timed.
    const first = await suite.launch();
    try {
      const state = await first.invoke("desktop_state");
      if (!state.ok) throw new Error(`desktop_state failed: ${state.error}`);
      writeFileSync(path.join(answers, "desktop_state.json"), JSON.stringify(state.value));
    } finally {
      await first.stop();
    }
    // One start of each program warms the file and font caches; not counted.
    await startOnce(suite, "app", answers);
    await startOnce(suite, "bare", answers);
    const names = Object.keys(variants);
    for (let run = 0; run < RUNS; run += 1) {
      // Each round starts with another variant, so none always follows the same one.
      const order = names.map((_, i) => names[(i + run) % names.length]);
      for (const variant of order) {
        const s = await startOnce(suite, variant, answers);
        samples[variant].push(s);
        const figures = variants[variant].full
          ? `first frame ${s.firstFrameMs.toFixed(0)} ms, state drawn ${s.stateDrawnMs.toFixed(0)} ms, ` +
            `PSS ${(s.early.pss / 1024).toFixed(1)} / ${(s.late.pss / 1024).toFixed(1)} MB, idle CPU ${s.idleCpu.toFixed(2)}%`
          : `CPU while the spinner turns ${s.spinCpu.toFixed(1)}%`;
        process.stderr.write(`round ${run + 1} ${variants[variant].label}: ${figures}\n`);
      }
    }
  } finally {
    await suite.stop();
  }

  const of = (variant, pick) => samples[variant].map(pick);
  const med = (variant, pick) => median(of(variant, pick));
  const summary = { runs: RUNS, loadavg: readFileSync("/proc/loadavg", "utf8").trim(), variants: {} };
  for (const [name, v] of Object.entries(variants)) {
    summary.variants[name] = v.full
      ? {
          label: v.label,
          first_frame_ms: med(name, (s) => s.firstFrameMs),
          state_drawn_ms: med(name, (s) => s.stateDrawnMs),
          pss_3s_mb: med(name, (s) => s.early.pss) / 1024,
          private_3s_mb: med(name, (s) => s.early.private) / 1024,
          pss_30s_mb: med(name, (s) => s.late.pss) / 1024,
          private_30s_mb: med(name, (s) => s.late.private) / 1024,
          idle_cpu_percent: med(name, (s) => s.idleCpu),
          idle_cpu_spread: spread(of(name, (s) => s.idleCpu)),
        }
      : { label: v.label, spinner_cpu_percent: med(name, (s) => s.spinCpu), spinner_cpu_spread: spread(of(name, (s) => s.spinCpu)) };
  }
  summary.samples = samples;
  mkdirSync(path.dirname(options.json), { recursive: true });
  writeFileSync(options.json, JSON.stringify(summary, null, 2));

  const r = summary.variants;
  const full = ["app", "app_dmabuf", "bare"];
  const cell = (value, digits = 0) => (Number.isNaN(value) ? "-" : value.toFixed(digits));
  console.log(`\nStart-up as users start it: medians of ${RUNS} interleaved rounds (load average ${summary.loadavg})`);
  console.log(`| measure | ${full.map((n) => r[n].label).join(" | ")} |`);
  console.log(`|---|${full.map(() => "---").join("|")}|`);
  const line = (what, key, unit, digits = 0) =>
    console.log(`| ${what} | ${full.map((n) => `${cell(r[n][key], digits)} ${unit}`).join(" | ")} |`);
  line("exec to first frame", "first_frame_ms", "ms");
  line("exec to machine state drawn", "state_drawn_ms", "ms");
  line("PSS, all processes, 3 s after exec", "pss_3s_mb", "MB", 1);
  line("private memory, all processes, 3 s after exec", "private_3s_mb", "MB", 1);
  line("PSS, all processes, 30 s after exec", "pss_30s_mb", "MB", 1);
  line("private memory, all processes, 30 s after exec", "private_30s_mb", "MB", 1);
  line("CPU idle, 10-30 s after exec (% of one core)", "idle_cpu_percent", "%", 2);
  console.log(`\nCPU while the page's "reading" spinner turns, ${SPIN_FROM_MS / 1000}-${SPIN_TO_MS / 1000} s after exec ` +
    `(bare window without answers): ${DMABUF}=1 ${cell(r.spin_off.spinner_cpu_percent, 1)}% ` +
    `(±${cell(r.spin_off.spinner_cpu_spread, 1)}), =0 ${cell(r.spin_on.spinner_cpu_percent, 1)}% ` +
    `(±${cell(r.spin_on.spinner_cpu_spread, 1)}) of one core`);

  const verdict = (ok) => (ok ? "met" : "MISSED");
  const pssRatio = r.app.pss_30s_mb / r.bare.pss_30s_mb;
  const drawnRatio = r.app.state_drawn_ms / r.bare.first_frame_ms;
  // Noise: the larger run-to-run spread of the two, at least one clock tick over the window.
  const tick = (100 / TICKS) / ((LATE_MS - IDLE_FROM_MS) / 1000);
  const noise = Math.max(r.app.idle_cpu_spread, r.app_dmabuf.idle_cpu_spread, tick);
  const cpuDelta = r.app.idle_cpu_percent - r.app_dmabuf.idle_cpu_percent;
  console.log("\n| target | measured | verdict |");
  console.log("|---|---|---|");
  console.log(`| PSS at 30 s, app (default) <= 0.80x bare window (default) | ${pssRatio.toFixed(2)}x | ${verdict(pssRatio <= 0.8)} |`);
  console.log(`| app exec to state drawn <= 1.20x bare exec to first frame | ${drawnRatio.toFixed(2)}x | ${verdict(drawnRatio <= 1.2)} |`);
  console.log(`| idle CPU, default not above ${DMABUF}=0 beyond noise (±${noise.toFixed(2)}) | ` +
    `${cpuDelta >= 0 ? "+" : ""}${cpuDelta.toFixed(2)} points | ${verdict(cpuDelta <= noise)} |`);
  console.log(`(samples: ${path.relative(process.cwd(), options.json)})`);
}

await main();
