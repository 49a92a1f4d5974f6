// Window benchmarks: the app against a bare WebKitGTK window showing the same built
// page, in one Xvfb display and bus, runs interleaved so drift hits both alike.
//
//   start-up: exec to the page's first contentful paint, and PSS summed over the
//             program and its WebKit processes at that moment
//   bridge:   round trip of set_busy through the app's bridge, against the same page
//             call answered by a bare reply-capable message handler
//
// Usage: DROVIK_BIN_DIR=build/bin node bench/window_bench.mjs [--runs N] [--calls N] [--json FILE]
import { existsSync, mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";

import { Suite, binDir, delay, waitFor } from "../e2e/harness/index.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const { values: options } = parseArgs({
  options: {
    runs: { type: "string", default: "7" },
    calls: { type: "string", default: "10000" },
    json: { type: "string", default: path.join(here, "results", "window.json") },
  },
});
const RUNS = Number(options.runs);
const CALLS = Number(options.calls);
// Small blocks, alternating: the load of a shared machine comes in phases of a few
// seconds, and both programs must see the same phases.
const BLOCK = Math.min(200, CALLS);
const SETTLE_MS = 3000;

// The build writes the front end it embeds next to its bin folder; the bare window
// serves those very files.
function frontendDist() {
  const built = path.resolve(binDir(), "..", "frontend-dist");
  if (existsSync(path.join(built, "index.html"))) return built;
  throw new Error(`${built}/index.html is missing: build the app first`);
}

const targets = {
  app: { label: "drovik-desktop", launch: {} },
  bare: {
    label: "bare window",
    launch: {
      binary: path.join(binDir(), "bare_window"),
      args: [frontendDist()],
      browserName: "drovik-bare-window",
      windowTitle: "Drovik bare window",
    },
  },
};

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

/** One cold start: exec to first contentful paint, and PSS at that point. */
async function startOnce(suite, target) {
  const app = await suite.launch(targets[target].launch);
  try {
    // The page clock's origin and its paint entry give the paint's wall-clock time;
    // the exit recorder noted the wall-clock time just before it started the program.
    const paintAt = await waitFor(() => app.execute(() => {
      const paint = performance.getEntriesByName("first-contentful-paint")[0];
      return paint ? performance.timeOrigin + paint.startTime : null;
    }), { timeout: 60_000, interval: 20, what: "the first contentful paint" });
    const memory = app.memoryKb();
    // The web process keeps growing for a while after the first paint (scripts, fonts,
    // layers), so the figure at the paint depends on how soon it is read; the one a
    // few seconds on is the steadier comparison.
    await delay(Math.max(0, paintAt + SETTLE_MS - Date.now()));
    const settled = app.memoryKb();
    return {
      ms: paintAt - app.startedAtMs,
      pssKb: memory.pss,
      privateKb: memory.private,
      settledPssKb: settled.pss,
      settledPrivateKb: settled.private,
    };
  } finally {
    await app.stop();
  }
}

/**
 * Times `count` sequential set_busy calls in the page. The page clock only has whole
 * milliseconds, so each call starts right on a clock edge, and after it ends a busy
 * loop counts its way to the next edge; the loop's calibrated speed turns the count
 * into the fraction of a millisecond left over.
 */
function bridgeBlock(app, count) {
  return app.driver.executeAsyncScript(async function (count, done) {
    const now = () => performance.now();
    function toEdge() {
      const start = now();
      let t = start;
      let spins = 0;
      while (t === start) {
        t = now();
        spins += 1;
      }
      return [t, spins];
    }
    const perMs = [];
    for (let i = 0; i < 21; i += 1) {
      toEdge();
      perMs.push(toEdge()[1]);
    }
    perMs.sort((a, b) => a - b);
    const rate = perMs[10];
    const samples = new Array(count);
    for (let i = 0; i < count; i += 1) {
      const [edge] = toEdge();
      await window.__drovik.invoke("set_busy", { busy: false });
      const [next, spins] = toEdge();
      samples[i] = Math.max(0, next - edge - Math.min(spins / rate, 1));
    }
    done(samples);
  }, count);
}

async function main() {
  const suite = await Suite.start({ name: "bench" });
  const answers = mkdtempSync(path.join(suite.dir, "answers-"));
  targets.bare.launch.args.push(answers);
  const results = { startup: { app: [], bare: [] }, bridge: { app: [], bare: [] } };
  try {
    // The first start of each warms the page and font caches and is not counted. The
    // app's answer to the page's machine-state read is kept for the bare window, so
    // the page settles the same way in both.
    const first = await suite.launch(targets.app.launch);
    try {
      const state = await first.invoke("desktop_state");
      if (state.ok) writeFileSync(path.join(answers, "desktop_state.json"), JSON.stringify(state.value));
      else process.stderr.write(`desktop_state failed (${state.error}); the bare window answers null\n`);
    } finally {
      await first.stop();
    }
    await startOnce(suite, "bare");
    for (let run = 0; run < RUNS; run += 1) {
      const order = run % 2 ? ["bare", "app"] : ["app", "bare"];
      for (const target of order) {
        const sample = await startOnce(suite, target);
        results.startup[target].push(sample);
        process.stderr.write(`start-up ${targets[target].label}: ${sample.ms.toFixed(0)} ms, PSS ` +
          `${(sample.pssKb / 1024).toFixed(1)} MB at first paint, ${(sample.settledPssKb / 1024).toFixed(1)} MB later\n`);
      }
    }

    const apps = {
      app: await suite.launch(targets.app.launch),
      bare: await suite.launch(targets.bare.launch),
    };
    await bridgeBlock(apps.app, 500);
    await bridgeBlock(apps.bare, 500);
    for (let done = 0; done < CALLS; done += BLOCK) {
      const order = (done / BLOCK) % 2 ? ["bare", "app"] : ["app", "bare"];
      for (const target of order) results.bridge[target].push(...(await bridgeBlock(apps[target], BLOCK)));
      if ((done + BLOCK) % 1000 === 0) process.stderr.write(`bridge: ${done + BLOCK} of ${CALLS} calls each\r`);
    }
    process.stderr.write("\n");
  } finally {
    await suite.stop();
  }

  const row = (name, app, bare, unit, target, digits = 0) => {
    const ratio = app / bare;
    const verdict = target ? (ratio <= target ? `<= ${target.toFixed(2)}x: met` : `<= ${target.toFixed(2)}x: MISSED`) : "";
    return `| ${name} | ${app.toFixed(digits)} ${unit} | ${bare.toFixed(digits)} ${unit} | ${ratio.toFixed(2)}x | ${verdict} |`;
  };
  const startMs = (t) => median(results.startup[t].map((s) => s.ms));
  const mb = (t, key) => median(results.startup[t].map((s) => s[key])) / 1024;
  const sorted = (t) => [...results.bridge[t]].sort((a, b) => a - b);
  const appCalls = sorted("app");
  const bareCalls = sorted("bare");
  const summary = {
    runs: RUNS,
    calls: CALLS,
    startup_ms: { app: startMs("app"), bare: startMs("bare") },
    pss_mb: { app: mb("app", "pssKb"), bare: mb("bare", "pssKb") },
    private_mb: { app: mb("app", "privateKb"), bare: mb("bare", "privateKb") },
    settled_pss_mb: { app: mb("app", "settledPssKb"), bare: mb("bare", "settledPssKb") },
    settled_private_mb: { app: mb("app", "settledPrivateKb"), bare: mb("bare", "settledPrivateKb") },
    bridge_ms: {
      app: { p50: percentile(appCalls, 50), p99: percentile(appCalls, 99) },
      bare: { p50: percentile(bareCalls, 50), p99: percentile(bareCalls, 99) },
    },
    samples: results,
  };
  mkdirSync(path.dirname(options.json), { recursive: true });
  writeFileSync(options.json, JSON.stringify(summary, null, 2));

  console.log(`\nWindow: drovik-desktop vs bare WebKitGTK window (same page), ${RUNS} interleaved starts each, ` +
    `${CALLS} bridge calls each`);
  console.log("| measure | drovik-desktop | bare window | ratio | target |");
  console.log("|---|---|---|---|---|");
  console.log(row("exec to first contentful paint (median)", summary.startup_ms.app, summary.startup_ms.bare, "ms", 1.10));
  console.log(row("PSS, all processes, at first paint (median)", summary.pss_mb.app, summary.pss_mb.bare, "MB", 1.10, 1));
  console.log(row("private memory, all processes, at first paint (median)", summary.private_mb.app,
    summary.private_mb.bare, "MB", 0, 1));
  console.log(row(`PSS, all processes, ${SETTLE_MS / 1000} s after first paint (median)`, summary.settled_pss_mb.app,
    summary.settled_pss_mb.bare, "MB", 1.10, 1));
  console.log(row(`private memory, all processes, ${SETTLE_MS / 1000} s after first paint (median)`,
    summary.settled_private_mb.app, summary.settled_private_mb.bare, "MB", 0, 1));
  console.log(row("bridge round trip p50", summary.bridge_ms.app.p50, summary.bridge_ms.bare.p50, "ms", 1.25, 3));
  console.log(row("bridge round trip p99", summary.bridge_ms.app.p99, summary.bridge_ms.bare.p99, "ms", 1.25, 3));
  console.log(`(samples: ${path.relative(process.cwd(), options.json)})`);
}

await main();
