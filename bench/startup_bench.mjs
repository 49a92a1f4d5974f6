// Start-up, memory and idle CPU as users start the program: the app and the bare
// WebKitGTK window are started directly (no automation), in one Xvfb display and
// bus, variants interleaved in every round. The floor is the bare window with the
// renderer the app runs (WEBKIT_DISABLE_DMABUF_RENDERER=1) showing the wizard with
// the app's answer for a fresh HOME; the app runs on the wizard (a fresh HOME every
// start) and on the machine pages (an enrolled home with its collector up). The
// bare window cannot run the agent status tool the machine pages wait for, and
// would keep their "reading" spinner turning, so the wizard is the floor of both.
//
//   exec to first frame and to the machine state drawn: the page's own marks
//     (wall-clock), which the program writes to standard error (DROVIK_BENCH_MARKS=1)
//   PSS and private memory of the program and every process below it at 3 s and 30 s,
//     and at 30 s the PSS of every mapping (/proc/<pid>/smaps) by process and by part
//   CPU of that process tree from 10 s to 30 s (idle), and while the page's
//     "reading" spinner turns (the bare window without canned answers keeps it)
//
// Usage: DROVIK_BIN_DIR=build/bin node bench/startup_bench.mjs [--runs N] [--json FILE]
//          [--variants a,b,...] [--candidate NAME=BINARY ...]
// A candidate is another build of drovik-desktop, started on the wizard beside the
// rest, so a change's effect is read against the app and the floor of the same run.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";

import { Suite, binDir, delay, isAlive, memoryKb, processTree } from "../e2e/harness/index.mjs";
import { endTree, startDirect } from "./direct_start.mjs";
import { PARTS, treeBreakdown } from "./smaps.mjs";
import { enrolledHome, hookRun, stopCollectorAndWait } from "../e2e/tests/machine_flow.mjs";
import { startService } from "../e2e/tests/wizard_flow.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const { values: options } = parseArgs({
  options: {
    runs: { type: "string", default: "5" },
    // Accepted for bench/run.sh, which passes the same options to every window benchmark.
    calls: { type: "string", default: "0" },
    json: { type: "string", default: path.join(here, "results", "startup.json") },
    variants: { type: "string", default: "app,floor,app_machine,bare" },
    candidate: { type: "string", multiple: true, default: [] },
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
// `page`: "wizard" starts on a fresh HOME, "machine" on the enrolled one.
const allVariants = {
  app: { label: "drovik-desktop, wizard", program: "app", page: "wizard", env: {}, full: true },
  floor: { label: `bare window, ${DMABUF}=1, wizard`, program: "bare", page: "wizard", env: { [DMABUF]: "1" }, full: true },
  app_machine: { label: "drovik-desktop, machine pages", program: "app", page: "machine", env: {}, full: true },
  bare: { label: "bare window (WebKit default renderer), wizard", program: "bare", page: "wizard", env: {}, full: true },
  app_dmabuf: { label: `drovik-desktop, ${DMABUF}=0, wizard`, program: "app", page: "wizard", env: { [DMABUF]: "0" }, full: true },
  spin_off: { label: `bare window, spinner, ${DMABUF}=1`, program: "spinner", page: "wizard", env: { [DMABUF]: "1" }, full: false },
  spin_on: { label: `bare window, spinner, ${DMABUF}=0`, program: "spinner", page: "wizard", env: { [DMABUF]: "0" }, full: false },
};
const variants = {};
for (const name of options.variants.split(",").filter(Boolean)) {
  if (!allVariants[name]) throw new Error(`unknown variant ${name}; known: ${Object.keys(allVariants).join(", ")}`);
  variants[name] = allVariants[name];
}
for (const spec of options.candidate) {
  const at = spec.indexOf("=");
  if (at <= 0) throw new Error(`--candidate takes NAME=BINARY, not ${spec}`);
  const name = spec.slice(0, at);
  variants[name] = { label: `candidate ${name}, wizard`, program: "app", binary: path.resolve(spec.slice(at + 1)), page: "wizard", env: {}, full: true };
}
for (const needed of ["app", "floor"]) {
  if (!variants[needed]) throw new Error(`the variants must include ${needed}: the goals are read against it`);
}
const machinePages = Object.values(variants).some((v) => v.page === "machine");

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

/** PSS and private memory of the tree (smaps_rollup), and each of its pages counted once (`own`, smaps). */
function treeMemory(root) {
  let pss = 0;
  let priv = 0;
  for (const pid of processTree(root)) {
    const m = memoryKb(pid);
    pss += m.pss;
    priv += m.private;
  }
  const breakdown = treeBreakdown(root);
  return { pss, private: priv, own: breakdown.ownTotal, breakdown };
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
    case "app": return [variants[variant].binary ?? path.join(binDir(), "drovik-desktop"), []];
    case "bare": return [path.join(binDir(), "bare_window"), [frontendDist(), answers]];
    case "spinner": return [path.join(binDir(), "bare_window"), [frontendDist()]];
  }
  throw new Error(`unknown program of ${variant}`);
}

/** One start (a fresh HOME on the wizard), measured until its last figure, then ended. */
async function startOnce(suite, variant, pages) {
  const { env: extra, full, page } = variants[variant];
  const [binary, args] = command(variant, pages[page].answers);
  const home = page === "machine" ? pages.machine.home : suite.makeHome();
  const env = { ...suite.baseEnv(), HOME: home, ...pages[page].env, ...extra };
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

/** The app's answer to the page's machine-state read on `home`, read once through WebDriver; nothing is timed. */
async function stateAnswers(suite, home, env) {
  const answers = mkdtempSync(path.join(suite.dir, "answers-"));
  const first = await suite.launch({ home, env });
  try {
    const state = await first.invoke("desktop_state");
    if (!state.ok) throw new Error(`desktop_state failed: ${state.error}`);
    writeFileSync(path.join(answers, "desktop_state.json"), JSON.stringify(state.value));
  } finally {
    await first.stop();
  }
  return answers;
}

/** Median of each process kind's parts over the samples of one variant at 30 s, in kB; `which` is "own" or "pss". */
function medianBreakdown(list, which) {
  const kinds = ["program", "web process", "network process", "other"];
  const out = {};
  for (const kind of kinds) {
    out[kind] = {};
    for (const part of PARTS) {
      const value = median(list.map((s) => s.late.breakdown[which][kind]?.[part] ?? 0));
      if (value) out[kind][part] = value;
    }
  }
  return out;
}

function printBreakdown(title, app, floor) {
  const mb = (kb) => (kb / 1024).toFixed(1);
  const sum = (o) => Object.values(o ?? {}).reduce((a, b) => a + b, 0);
  console.log(`\n${title}: memory at 30 s by process and by part, MB, each page of the tree counted once ` +
    "(PSS beside it; medians, so the parts need not add up to the median of the whole)");
  console.log("| process | part | app | floor | app - floor | app PSS | floor PSS |");
  console.log("|---|---|---|---|---|---|---|");
  for (const kind of Object.keys(app.own)) {
    const a = app.own[kind];
    const f = floor.own[kind] ?? {};
    if (!sum(a) && !sum(f)) continue;
    console.log(`| **${kind}** | all | ${mb(sum(a))} | ${mb(sum(f))} | ${mb(sum(a) - sum(f))} | ` +
      `${mb(sum(app.pss[kind]))} | ${mb(sum(floor.pss[kind]))} |`);
    for (const part of PARTS) {
      const x = a[part] ?? 0;
      const y = f[part] ?? 0;
      if (Math.max(x, y) < 256) continue;
      console.log(`| ${kind} | ${part} | ${mb(x)} | ${mb(y)} | ${mb(x - y)} | ` +
        `${mb(app.pss[kind]?.[part] ?? 0)} | ${mb(floor.pss[kind]?.[part] ?? 0)} |`);
    }
  }
}

async function main() {
  const suite = await Suite.start({ name: "startup" });
  const service = machinePages ? await startService() : undefined;
  const samples = Object.fromEntries(Object.keys(variants).map((v) => [v, []]));
  const pages = { wizard: { env: {} } };
  try {
    pages.wizard.answers = await stateAnswers(suite, undefined, {});
    if (machinePages) {
      // One enrolled home for every start on the machine pages, one run delivered.
      const enrolled = await enrolledHome(suite, service, { harnesses: ["claude-code", "codex"] });
      await hookRun(enrolled.env, "codex");
      const env = { DROVIK_API_URL: service.api, DROVIK_DEVKIT_NO_SYSTEMD: "1" };
      pages.machine = { home: enrolled.home, env, answers: await stateAnswers(suite, enrolled.home, env) };
    }
    // One start of each program warms the file and font caches; not counted.
    await startOnce(suite, "app", pages);
    await startOnce(suite, "floor", pages);
    const names = Object.keys(variants);
    for (let run = 0; run < RUNS; run += 1) {
      // Each round starts with another variant, so none always follows the same one.
      const order = names.map((_, i) => names[(i + run) % names.length]);
      for (const variant of order) {
        const s = await startOnce(suite, variant, pages);
        samples[variant].push(s);
        const figures = variants[variant].full
          ? `first frame ${s.firstFrameMs.toFixed(0)} ms, state drawn ${s.stateDrawnMs.toFixed(0)} ms, ` +
            `PSS ${(s.early.pss / 1024).toFixed(1)} / ${(s.late.pss / 1024).toFixed(1)} MB, ` +
            `own ${(s.early.own / 1024).toFixed(1)} / ${(s.late.own / 1024).toFixed(1)} MB, idle CPU ${s.idleCpu.toFixed(2)}%`
          : `CPU while the spinner turns ${s.spinCpu.toFixed(1)}%`;
        process.stderr.write(`round ${run + 1} ${variants[variant].label}: ${figures}\n`);
      }
    }
  } finally {
    if (pages.machine) await stopCollectorAndWait(pages.machine.home).catch(() => {});
    service?.stop();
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
          own_3s_mb: med(name, (s) => s.early.own) / 1024,
          own_30s_mb: med(name, (s) => s.late.own) / 1024,
          breakdown_30s_kb: { own: medianBreakdown(samples[name], "own"), pss: medianBreakdown(samples[name], "pss") },
        }
      : { label: v.label, spinner_cpu_percent: med(name, (s) => s.spinCpu), spinner_cpu_spread: spread(of(name, (s) => s.spinCpu)) };
  }
  summary.samples = samples;
  mkdirSync(path.dirname(options.json), { recursive: true });
  writeFileSync(options.json, JSON.stringify(summary, null, 2));

  const r = summary.variants;
  const full = Object.keys(variants).filter((n) => variants[n].full);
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
  line("each page counted once, 3 s after exec", "own_3s_mb", "MB", 1);
  line("each page counted once, 30 s after exec", "own_30s_mb", "MB", 1);
  line("CPU idle, 10-30 s after exec (% of one core)", "idle_cpu_percent", "%", 2);
  if (r.spin_off && r.spin_on) {
    console.log(`\nCPU while the page's "reading" spinner turns, ${SPIN_FROM_MS / 1000}-${SPIN_TO_MS / 1000} s after exec ` +
      `(bare window without answers): ${DMABUF}=1 ${cell(r.spin_off.spinner_cpu_percent, 1)}% ` +
      `(±${cell(r.spin_off.spinner_cpu_spread, 1)}), =0 ${cell(r.spin_on.spinner_cpu_percent, 1)}% ` +
      `(±${cell(r.spin_on.spinner_cpu_spread, 1)}) of one core`);
  }

  printBreakdown("Wizard, the app against the floor", r.app.breakdown_30s_kb, r.floor.breakdown_30s_kb);
  if (r.app_machine) {
    printBreakdown("Machine pages, the app against the floor", r.app_machine.breakdown_30s_kb, r.floor.breakdown_30s_kb);
  }
  const candidates = Object.keys(variants).filter((n) => variants[n].binary);
  if (candidates.length) {
    console.log("\nCandidates on the wizard, beside the app and the floor of the same run (MB; own: each page of the tree once)");
    console.log("| variant | PSS 3 s | PSS 30 s | own 3 s | own 30 s | own 30 s against the app | own 30 s against the floor | first frame | idle CPU |");
    console.log("|---|---|---|---|---|---|---|---|---|");
    for (const n of ["app", "floor", ...candidates]) {
      const v = r[n];
      console.log(`| ${v.label} | ${cell(v.pss_3s_mb, 1)} | ${cell(v.pss_30s_mb, 1)} | ${cell(v.own_3s_mb, 1)} | ${cell(v.own_30s_mb, 1)} | ` +
        `${cell(v.own_30s_mb - r.app.own_30s_mb, 1)} | ${cell(v.own_30s_mb / r.floor.own_30s_mb, 2)}x | ` +
        `${cell(v.first_frame_ms)} ms | ${cell(v.idle_cpu_percent, 2)}% |`);
    }
  }

  // The goals, each against the bare window with the app's renderer, from this run.
  const verdict = (ok) => (ok ? "met" : "MISSED");
  const goals = [];
  const ratioGoal = (what, app, floor, limit) => {
    const ratio = app / floor;
    goals.push(`| ${what} | ${cell(app, 1)} | ${cell(floor, 1)} | ${cell(ratio, 2)}x | <= ${limit.toFixed(2)}x | ${verdict(ratio <= limit)} |`);
  };
  const pagesMeasured = [["wizard", "app", "floor"], ["machine pages", "app_machine", "floor"]].filter(([, a]) => r[a]);
  for (const [page, a, f] of pagesMeasured) {
    ratioGoal(`PSS, all processes, 3 s after exec, ${page} (MB)`, r[a].pss_3s_mb, r[f].pss_3s_mb, 1.1);
    ratioGoal(`PSS, all processes, 30 s after exec, ${page} (MB)`, r[a].pss_30s_mb, r[f].pss_30s_mb, 1.1);
    ratioGoal(`each page counted once, 3 s after exec, ${page} (MB)`, r[a].own_3s_mb, r[f].own_3s_mb, 1.1);
    ratioGoal(`each page counted once, 30 s after exec, ${page} (MB)`, r[a].own_30s_mb, r[f].own_30s_mb, 1.1);
  }
  for (const [page, a, f] of pagesMeasured) {
    ratioGoal(`exec to machine state drawn against the floor's first frame, ${page} (ms)`, r[a].state_drawn_ms, r[f].first_frame_ms, 1.1);
  }
  const idle = r.app_machine ?? r.app;
  const idlePage = r.app_machine ? "machine pages" : "wizard";
  goals.push(`| idle CPU 10-30 s after exec, ${idlePage} (% of one core; the settled figure: machine_idle_bench) | ` +
    `${cell(idle.idle_cpu_percent, 2)} | ${cell(r.floor.idle_cpu_percent, 2)} | - | < 0.50 % | ${verdict(idle.idle_cpu_percent < 0.5)} |`);
  console.log("\n| goal | app | floor (bare window, same renderer) | ratio | target | verdict |");
  console.log("|---|---|---|---|---|---|");
  for (const g of goals) console.log(g);
  console.log(`(samples: ${path.relative(process.cwd(), options.json)})`);
}

await main();
