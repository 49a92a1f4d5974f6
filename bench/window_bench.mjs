// Bridge round trip: set_busy through the app's bridge against the same page call
// answered by a bare reply-capable message handler (bench/bare_window.c), both
// driven through WebKitWebDriver in one Xvfb display and bus, in alternating
// blocks so the machine's load phases hit both alike. Start-up and memory are
// measured as users start the program, without automation: bench/startup_bench.mjs.
//
// Besides the page's own call (`invoke`), two raw forms of the message are timed
// the same way in both programs, which splits the round trip: the message posted
// as an object (WebKit serialises it, the app turns it back into text) and as its
// JSON text; the page-side serialisation is timed alone in the page, and the
// native steps by bridge_steps_bench.
//
// Usage: DROVIK_BIN_DIR=build/bin node bench/window_bench.mjs [--calls N] [--repeat N] [--json FILE]
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";

import { Suite, binDir } from "../e2e/harness/index.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const { values: options } = parseArgs({
  options: {
    // Accepted for bench/run.sh, which passes the same options to every window benchmark.
    runs: { type: "string", default: "0" },
    calls: { type: "string", default: "10000" },
    repeat: { type: "string", default: "1" },
    json: { type: "string", default: path.join(here, "results", "window.json") },
  },
});
const CALLS = Number(options.calls);
const REPEAT = Number(options.repeat);
// Small blocks, alternating: the load of a shared machine comes in phases of a few
// seconds, and both programs must see the same phases.
const BLOCK = Math.min(200, CALLS);
const WARM_UP = 2000;
const MESSAGE = { cmd: "set_busy", args: { busy: false } };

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

/**
 * Times `count` sequential set_busy calls in the page, in one of three forms:
 * `invoke` (the page's own call), `object` (the message posted as an object) or
 * `text` (posted as its JSON text); the raw forms parse a text answer as invoke
 * does. The page clock only has whole milliseconds, so each call starts right on
 * a clock edge, and after it ends a busy loop counts its way to the next edge;
 * the loop's calibrated speed turns the count into the fraction of a millisecond
 * left over.
 */
function bridgeBlock(app, count, form = "invoke") {
  return app.driver.executeAsyncScript(async function (count, form, message, done) {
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
    const handler = window.webkit.messageHandlers.drovik;
    const call =
      form === "invoke"
        ? () => window.__drovik.invoke(message.cmd, message.args)
        : form === "object"
          ? async () => { const t = await handler.postMessage({ cmd: message.cmd, args: { ...message.args } }); return typeof t === "string" ? JSON.parse(t) : t; }
          : async () => { const t = await handler.postMessage(JSON.stringify(message)); return typeof t === "string" ? JSON.parse(t) : t; };
    const samples = new Array(count);
    for (let i = 0; i < count; i += 1) {
      const [edge] = toEdge();
      await call();
      const [next, spins] = toEdge();
      samples[i] = Math.max(0, next - edge - Math.min(spins / rate, 1));
    }
    done(samples);
  }, count, form, MESSAGE);
}

/** Page-side serialisation alone, in µs per call: the page's steps without the transport. */
function pageSteps(app) {
  return app.execute((message) => {
    const N = 50_000;
    const time = (step) => {
      let sink = 0;
      for (let i = 0; i < 2000; i += 1) sink += step() ? 1 : 0;
      const start = performance.now();
      for (let i = 0; i < N; i += 1) sink += step() ? 1 : 0;
      return { us: ((performance.now() - start) * 1000) / N, sink };
    };
    return {
      copy_through_json: time(() => JSON.parse(JSON.stringify({ cmd: message.cmd, args: message.args }))).us,
      stringify: time(() => JSON.stringify({ cmd: message.cmd, args: message.args })).us,
      parse_answer: time(() => JSON.parse("null") === null).us,
    };
  }, MESSAGE);
}

/** Blocks of `calls` per program and form, alternating programs block by block. */
async function interleaved(apps, forms, calls, into, pairs) {
  for (let done = 0; done < calls; done += BLOCK) {
    const order = (done / BLOCK) % 2 ? ["bare", "app"] : ["app", "bare"];
    for (const form of forms) {
      const block = {};
      for (const target of order) {
        block[target] = await bridgeBlock(apps[target], BLOCK, form);
        into[form][target].push(...block[target]);
      }
      // Two neighbouring blocks saw the same load: their ratio is the steadier figure.
      if (pairs) pairs.push(percentile(sortedCopy(block.app), 50) / percentile(sortedCopy(block.bare), 50));
    }
  }
}

const sortedCopy = (values) => [...values].sort((a, b) => a - b);

async function main() {
  const suite = await Suite.start({ name: "bench" });
  const answers = mkdtempSync(path.join(suite.dir, "answers-"));
  targets.bare.launch.args.push(answers);
  const forms = ["invoke", "object", "text"];
  const repeats = [];
  let steps;
  try {
    // The app's answer to the page's machine-state read is kept for the bare window,
    // so the page settles the same way in both.
    const first = await suite.launch(targets.app.launch);
    try {
      const state = await first.invoke("desktop_state");
      if (state.ok) writeFileSync(path.join(answers, "desktop_state.json"), JSON.stringify(state.value));
      else process.stderr.write(`desktop_state failed (${state.error}); the bare window answers null\n`);
    } finally {
      await first.stop();
    }
    for (let repeat = 0; repeat < REPEAT; repeat += 1) {
      const apps = {};
      try {
        apps.app = await suite.launch(targets.app.launch);
        apps.bare = await suite.launch(targets.bare.launch);
        // Warm-up: the JIT and the caches of both processes, in every form.
        for (const target of ["app", "bare"]) {
          for (const form of forms) await bridgeBlock(apps[target], Math.ceil(WARM_UP / forms.length), form);
        }
        const samples = Object.fromEntries(forms.map((f) => [f, { app: [], bare: [] }]));
        const pairs = [];
        await interleaved(apps, ["invoke"], CALLS, samples, pairs);
        // The split of the round trip: the raw forms get a quarter of the calls each.
        await interleaved(apps, ["object", "text"], Math.max(BLOCK, Math.ceil(CALLS / 4)), samples);
        steps ??= await pageSteps(apps.app);
        const figures = {};
        for (const form of forms) {
          figures[form] = {};
          for (const target of ["app", "bare"]) {
            const sorted = sortedCopy(samples[form][target]);
            figures[form][target] = { p50: percentile(sorted, 50), p99: percentile(sorted, 99) };
          }
        }
        const ratio = figures.invoke.app.p50 / figures.invoke.bare.p50;
        const pairedRatio = percentile(sortedCopy(pairs), 50);
        process.stderr.write(`run ${repeat + 1}: invoke p50 app ${figures.invoke.app.p50.toFixed(3)} ms, bare ` +
          `${figures.invoke.bare.p50.toFixed(3)} ms (${ratio.toFixed(2)}x; block pairs ${pairedRatio.toFixed(2)}x)\n`);
        repeats.push({ figures, ratio, pairedRatio, samples });
      } finally {
        for (const app of Object.values(apps)) await app.stop();
      }
    }
  } finally {
    await suite.stop();
  }

  const verdict = (ratio, target) => `<= ${target.toFixed(2)}x: ${ratio <= target ? "met" : "MISSED"}`;
  const last = repeats[repeats.length - 1].figures;
  mkdirSync(path.dirname(options.json), { recursive: true });
  writeFileSync(options.json, JSON.stringify({ calls: CALLS, repeat: REPEAT, loadavg: readFileSync("/proc/loadavg", "utf8").trim(),
    page_steps_us: steps, repeats }, null, 2));

  console.log(`\nBridge round trip: drovik-desktop vs bare WebKitGTK window (same page), ${CALLS} set_busy calls ` +
    `each per run, ${REPEAT} run(s) (load average ${readFileSync("/proc/loadavg", "utf8").trim()})`);
  console.log("| run | app p50 | bare p50 | ratio | median ratio of neighbouring blocks | app p99 | bare p99 | target (p50) |");
  console.log("|---|---|---|---|---|---|---|---|");
  repeats.forEach(({ figures: f, ratio, pairedRatio }, i) => {
    console.log(`| ${i + 1} | ${f.invoke.app.p50.toFixed(3)} ms | ${f.invoke.bare.p50.toFixed(3)} ms | ${ratio.toFixed(2)}x | ` +
      `${pairedRatio.toFixed(2)}x | ${f.invoke.app.p99.toFixed(3)} ms | ${f.invoke.bare.p99.toFixed(3)} ms | ${verdict(ratio, 1.25)} |`);
  });
  const met = repeats.filter((r) => r.ratio <= 1.25).length;
  console.log(`p50 ratios: ${repeats.map((r) => r.ratio.toFixed(2)).join(", ")} (${met} of ${repeats.length} within 1.25x)`);

  console.log(`\nWhere the time goes (last run; p50 in ms, page steps in µs)`);
  console.log("| part | drovik-desktop | bare window |");
  console.log("|---|---|---|");
  const p50 = (form, target) => `${last[form][target].p50.toFixed(3)} ms`;
  console.log(`| page's invoke (text message, the page's own call) | ${p50("invoke", "app")} | ${p50("invoke", "bare")} |`);
  console.log(`| raw postMessage of the JSON text | ${p50("text", "app")} | ${p50("text", "bare")} |`);
  console.log(`| raw postMessage of an object | ${p50("object", "app")} | ${p50("object", "bare")} |`);
  if (steps) {
    console.log(`| page: JSON.parse(JSON.stringify(message)) (the former copy) | ${steps.copy_through_json.toFixed(2)} µs | same page |`);
    console.log(`| page: JSON.stringify(message) | ${steps.stringify.toFixed(2)} µs | same page |`);
    console.log(`| page: JSON.parse of the answer text | ${steps.parse_answer.toFixed(2)} µs | same page |`);
  }
  const stepsBench = path.join(binDir(), "bridge_steps_bench");
  if (existsSync(stepsBench)) {
    console.log("\nNative side of the app's handler (bridge_steps_bench):");
    process.stdout.write(execFileSync(stepsBench, ["100000"], { encoding: "utf8" }));
  }
  console.log(`(samples: ${path.relative(process.cwd(), options.json)})`);
}

await main();
