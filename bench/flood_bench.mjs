// Tool output into the page: lines per second from the tool's pipe to the page's
// channel handler for a flood of 1,000,000 lines (the devkit `drovik` flood, see
// e2e/harness/flood.mjs), with the web process's peak memory, next to the same
// flood through the native runner alone (sidecar_bench --flood-once: runner, page
// channel and outbox, batches taken by a thread). Rounds alternate between the two.
//
// Usage: DROVIK_BIN_DIR=build/bin node bench/flood_bench.mjs [--rounds N]
import path from "node:path";
import { parseArgs } from "node:util";

import { floodChecksum, floodEnv, runFlood, watchMemory, webProcess } from "../e2e/harness/flood.mjs";
import { Suite, binDir, delay, memoryKb, run, waitFor } from "../e2e/harness/index.mjs";

const LINES = 1_000_000;
const TARGET_LINES_PER_S = 200_000;
const { values: options } = parseArgs({ options: { rounds: { type: "string", default: "3" } } });
const ROUNDS = Number(options.rounds);

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[sorted.length >> 1];
}

const suite = await Suite.start({ name: "flood-bench" });
const page = [];
const native = [];
let idleKb = 0;
let peakKb = 0;
try {
  await suite.withApp({ env: floodEnv(LINES) }, async (app) => {
    const web = await waitFor(() => webProcess(app), { what: "the web process" });
    await delay(3_000);
    idleKb = memoryKb(web).pss;
    const expected = floodChecksum(LINES);
    for (let round = 0; round < ROUNDS; round += 1) {
      const memory = watchMemory(web, 50);
      const outcome = await runFlood(app, { busyEveryMs: 1_000 });
      peakKb = Math.max(peakKb, memory.stop());
      if (!outcome.ok || outcome.count !== LINES || outcome.checksum !== expected) {
        throw new Error(`round ${round}: ${JSON.stringify({ ...outcome, busyMs: undefined })}`);
      }
      page.push(LINES / (outcome.runMs / 1000));

      const alone = await run(path.join(binDir(), "sidecar_bench"), ["--flood-once"], {
        env: { ...process.env, DROVIK_BIN_DIR: binDir() }, timeout: 120_000,
      });
      if (alone.code !== 0) throw new Error(`sidecar_bench --flood-once: ${alone.stderr}`);
      native.push(Number(alone.stdout.trim()));
    }
  });
} finally {
  await suite.stop();
}

const pageRate = median(page);
const nativeRate = median(native);
console.log(`flood of ${LINES} lines, ${ROUNDS} rounds alternating (medians)`);
console.log(`  tool -> page handler:   ${Math.round(pageRate)} lines/s  (target ${TARGET_LINES_PER_S}: ${pageRate >= TARGET_LINES_PER_S ? "met" : "MISSED"})`);
console.log(`  tool -> native runner:  ${Math.round(nativeRate)} lines/s  (page/native ${(pageRate / nativeRate).toFixed(2)})`);
console.log(`  web process PSS:        idle ${Math.round(idleKb / 1024)} MB, peak during the floods ${Math.round(peakKb / 1024)} MB`);
