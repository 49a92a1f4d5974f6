// A tool that floods its output: every line reaches the page's handler in order,
// the web process's memory stays bounded because the native side holds the tool
// back while the page has not taken its output, the bridge keeps answering, and
// a stop ends the flood at once.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { floodChecksum, floodEnv, floodLine, runFlood, watchMemory, webProcess } from "../harness/flood.mjs";
import { Suite, delay, isAlive, memoryKb, waitFor } from "../harness/index.mjs";

const LINES = 1_000_000;
// The web process's PSS with the page idle measured 134–182 MB on the 2-core
// test machine (the page grew with the machine pages and the update flows); a
// flood must not take it past about twice that. Without flow control, 200,000
// lines took it past 600 MB.
const WEB_PROCESS_BOUND_KB = 360 * 1024;
// For the median of the round trips taken every 100 ms during the flood: on a
// shared machine a single sample can land behind a burst of other work.
const ROUND_TRIP_BOUND_MS = 200;

let suite;
before(async () => { suite = await Suite.start({ name: "flood" }); });
after(async () => { await suite?.stop(); });

test("a million lines reach the page in order, memory stays bounded, the bridge answers", async () => {
  await suite.withApp({ env: floodEnv(LINES) }, async (app) => {
    const web = await waitFor(() => webProcess(app), { what: "the web process" });
    await delay(2_000);
    const idleKb = memoryKb(web).pss;
    const memory = watchMemory(web);
    const outcome = await runFlood(app);
    const peakKb = memory.stop();
    console.log(`flood: ${LINES} lines in ${Math.round(outcome.runMs)} ms ` +
      `(${Math.round(LINES / (outcome.runMs / 1000))} lines/s); web process PSS idle ${idleKb} kB, ` +
      `peak ${peakKb} kB; set_busy round trips (ms): ${outcome.busyMs?.map(Math.round).join(" ")}`);

    assert.equal(outcome.ok, true, outcome.error);
    assert.deepEqual(outcome.terminated, { code: 0 });
    assert.equal(outcome.count, LINES);
    assert.equal(outcome.first, floodLine(1));
    assert.equal(outcome.last, floodLine(LINES));
    assert.equal(outcome.checksum, floodChecksum(LINES));
    assert.ok(peakKb < WEB_PROCESS_BOUND_KB, `web process peak ${peakKb} kB, bound ${WEB_PROCESS_BOUND_KB} kB`);
    assert.ok(outcome.busyMs.length > 0, "set_busy was called during the flood");
    const sorted = [...outcome.busyMs].sort((a, b) => a - b);
    const median = sorted[sorted.length >> 1];
    assert.ok(median < ROUND_TRIP_BOUND_MS, `median set_busy round trip ${median} ms`);
  });
});

test("a stop in the middle of an endless flood ends it at once", async () => {
  await suite.withApp({ env: floodEnv(0) }, async (app) => {
    const outcome = await runFlood(app, { stopAfter: 200_000 });
    console.log(`stop: the channel ended ${Math.round(outcome.stopMs)} ms after kill_sidecar, ` +
      `${outcome.count} lines in all`);
    assert.equal(outcome.ok, true, outcome.error);
    assert.deepEqual(outcome.terminated, { code: null });
    assert.ok(outcome.count >= 200_000, `${outcome.count} lines`);
    assert.equal(outcome.checksum, floodChecksum(outcome.count), "the lines before the end came whole and in order");
    assert.ok(outcome.stopMs < 1_000, `the end came ${outcome.stopMs} ms after the stop`);
    assert.equal(isAlive(outcome.id), false, "the tool has ended");
  });
});
