// Small process and timing helpers shared by the harness and the benchmarks.
import { execFile } from "node:child_process";
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { createServer } from "node:net";
import path from "node:path";

/**
 * Polls `probe` until it returns something other than undefined/false/null and returns
 * that. Errors thrown by the probe count as "not yet"; the last one is reported on
 * timeout. Waits are generous: the suites share two cores with builds.
 */
export async function waitFor(probe, { timeout = 30_000, interval = 100, what = "condition" } = {}) {
  const deadline = Date.now() + timeout;
  let lastError;
  for (;;) {
    try {
      const value = await probe();
      if (value !== undefined && value !== false && value !== null) return value;
    } catch (error) {
      lastError = error;
    }
    if (Date.now() >= deadline) {
      const detail = lastError ? `: ${lastError.message ?? lastError}` : "";
      throw new Error(`timed out after ${timeout} ms waiting for ${what}${detail}`);
    }
    await delay(interval);
  }
}

export function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

/** Races a promise against a time limit; the limit rejects with `what` in the message. */
export async function withTimeout(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} took longer than ${ms} ms`)), ms);
  });
  try {
    return await Promise.race([promise, limit]);
  } finally {
    clearTimeout(timer);
  }
}

/**
 * Runs a program without a shell; resolves with {code, stdout, stderr}, never rejects on exit status.
 * `encoding: "buffer"` gives stdout and stderr as Buffers.
 */
export function run(file, args, { env = process.env, timeout = 30_000, encoding = "utf8" } = {}) {
  return new Promise((resolve, reject) => {
    execFile(file, args, { env, timeout, encoding, maxBuffer: 64 * 1024 * 1024 }, (error, stdout, stderr) => {
      if (error && typeof error.code !== "number") {
        reject(new Error(`${file} ${args.join(" ")}: ${error.message}${stderr ? `\n${stderr}` : ""}`));
        return;
      }
      resolve({ code: error ? error.code : 0, stdout, stderr });
    });
  });
}

/** A TCP port that was free a moment ago on the loopback address. */
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/** Parent pid and state letter of a live process, or undefined once it is gone. */
export function procStat(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    // The command name is in parentheses and may itself hold spaces or parentheses.
    const rest = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    return { state: rest[0], ppid: Number(rest[1]) };
  } catch {
    return undefined;
  }
}

/** True while the process exists and has not ended (a zombie has ended). */
export function isAlive(pid) {
  const stat = procStat(pid);
  return stat !== undefined && stat.state !== "Z" && stat.state !== "X";
}

/** Direct children of a process, from /proc. */
export function childrenOf(pid) {
  try {
    const tasks = readFileSync(`/proc/${pid}/task/${pid}/children`, "utf8").trim();
    if (tasks) return tasks.split(/\s+/).map(Number);
  } catch {
    // Older kernels lack the children file; fall through to a scan.
  }
  const children = [];
  for (const entry of readdirNumbers("/proc")) {
    if (procStat(entry)?.ppid === pid) children.push(entry);
  }
  return children;
}

/** The process and all its descendants, the process first. */
export function processTree(pid) {
  const tree = [];
  const pending = [pid];
  while (pending.length) {
    const next = pending.shift();
    if (!isAlive(next)) continue;
    tree.push(next);
    pending.push(...childrenOf(next));
  }
  return tree;
}

function readdirNumbers(dir) {
  try {
    return readdirSync(dir)
      .filter((name) => /^\d+$/.test(name))
      .map(Number);
  } catch {
    return [];
  }
}

/** The program's folder of built executables (the build's bin dir). */
export function binDir() {
  const dir = process.env.DROVIK_BIN_DIR;
  if (!dir) throw new Error("DROVIK_BIN_DIR is not set: point it at the development build's bin folder (build-dev/bin)");
  const resolved = path.resolve(dir);
  if (!existsSync(resolved)) throw new Error(`DROVIK_BIN_DIR ${resolved} does not exist`);
  return resolved;
}

/**
 * Memory of one process in kB from /proc/<pid>/smaps_rollup: `pss` (shared pages split
 * among their users) and `private` (pages no other process maps); zeros once gone.
 */
export function memoryKb(pid) {
  try {
    const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
    const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, "m").exec(rollup)?.[1] ?? 0);
    return { pss: field("Pss"), private: field("Private_Clean") + field("Private_Dirty") };
  } catch {
    return { pss: 0, private: 0 };
  }
}

/** Proportional set size in kB of one process; 0 once gone. */
export function pssKb(pid) {
  return memoryKb(pid).pss;
}
