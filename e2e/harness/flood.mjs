// A flood of tool output into the page: the devkit `drovik` prints numbered lines
// (`logout` under the stand-in's flood switch) and a channel handler in the page
// counts them and folds every character into a checksum, while the page measures
// `set_busy` round trips. Shared by the flood test and the flood benchmark.
import { readFileSync } from "node:fs";
import path from "node:path";

import { memoryKb, processTree } from "./util.mjs";

/** The app's environment for a flood of `lines` lines (0: no end). */
export function floodEnv(lines) {
  return { DROVIK_DEVKIT_FAIL: "logout:flood", DROVIK_DEVKIT_FLOOD_LINES: String(lines) };
}

/** Line i (from 1) as the stand-in prints it. */
export function floodLine(i) {
  return `flood line ${i}`.padEnd(100, ".");
}

const FNV_OFFSET = 0x811c9dc5;
const FNV_PRIME = 16777619;

/** FNV-1a over the UTF-16 units of every line and a line feed after each: what the page computes. */
export function floodChecksum(lines) {
  let hash = FNV_OFFSET;
  for (let i = 1; i <= lines; i += 1) {
    const line = floodLine(i);
    for (let k = 0; k < line.length; k += 1) hash = Math.imul(hash ^ line.charCodeAt(k), FNV_PRIME);
    hash = Math.imul(hash ^ 10, FNV_PRIME);
  }
  return hash >>> 0;
}

/** The pid of the app's web process (WebKit's, below the app). */
export function webProcess(app) {
  return processTree(app.pid).find((pid) => {
    try {
      return path.basename(readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0")[0]) === "WebKitWebProcess";
    } catch {
      return false;
    }
  });
}

/** Samples a process's memory every `interval` ms until stopped; keeps the peak PSS. */
export function watchMemory(pid, interval = 100) {
  let peak = memoryKb(pid).pss;
  const timer = setInterval(() => {
    peak = Math.max(peak, memoryKb(pid).pss);
  }, interval);
  return {
    stop() {
      clearInterval(timer);
      peak = Math.max(peak, memoryKb(pid).pss);
      return peak;
    },
  };
}

/**
 * Runs the flood tool from the page and resolves once its channel has ended with
 * {ok, error, id, count, checksum, first, last, terminated, runMs, busyMs, stopMs}.
 * `runMs`: from the run_sidecar call to the end of the channel. `busyMs`: set_busy
 * round trips taken every `busyEveryMs` while the flood runs. With `stopAfter`, the page
 * calls kill_sidecar once that many lines have arrived (as its Stop does); `stopMs` is
 * the time from that call to the end of the channel.
 */
export function runFlood(app, { stopAfter = 0, busyEveryMs = 100 } = {}) {
  return app.driver.executeAsyncScript(
    function (stopAfter, busyEveryMs, done) {
      const bridge = window.__drovik;
      const s = {
        count: 0, hash: 0x811c9dc5, first: null, last: null, terminated: null, busyMs: [], stopMs: null,
      };
      let ended = false;
      let stoppedAt = 0;
      let id;
      const started = performance.now();
      const channel = new bridge.Channel((event) => {
        if (event.event === "stdout") {
          const line = event.data;
          let h = s.hash;
          for (let k = 0; k < line.length; k += 1) h = Math.imul(h ^ line.charCodeAt(k), 16777619);
          s.hash = Math.imul(h ^ 10, 16777619);
          s.count += 1;
          if (s.first === null) s.first = line;
          s.last = line;
          if (stopAfter && s.count === stopAfter && id !== undefined) {
            stoppedAt = performance.now();
            bridge.invoke("kill_sidecar", { id });
          }
        } else if (event.event === "terminated") {
          s.terminated = event.data;
        }
      });
      const close = channel.close.bind(channel);
      channel.close = () => {
        close();
        ended = true;
        const now = performance.now();
        if (stoppedAt) s.stopMs = now - stoppedAt;
        done({
          ok: true, id, count: s.count, checksum: s.hash >>> 0, first: s.first, last: s.last,
          terminated: s.terminated, runMs: now - started, busyMs: s.busyMs, stopMs: s.stopMs,
        });
      };
      const probe = async () => {
        while (!ended) {
          await new Promise((wake) => setTimeout(wake, busyEveryMs));
          if (ended) return;
          const t0 = performance.now();
          await bridge.invoke("set_busy", { busy: false });
          if (!ended) s.busyMs.push(performance.now() - t0);
        }
      };
      bridge.invoke("run_sidecar", { sidecar: "drovik", args: ["logout"], onEvent: channel }).then(
        (value) => {
          id = value;
          void probe();
        },
        (error) => done({ ok: false, error: String(error && error.message) }));
    },
    stopAfter,
    busyEveryMs);
}
