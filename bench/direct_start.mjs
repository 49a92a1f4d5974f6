// Starting a program directly, as the menu starts it (no WebDriver, no automation),
// with the page marks it writes to standard error when DROVIK_BENCH_MARKS=1, and
// ending it with everything below it.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

import { isAlive, processTree, waitFor } from "../e2e/harness/index.mjs";

export const MARKS = "drovik-bench-marks ";

/**
 * Starts `binary`; the result holds its pid, its marks once written (`marks`,
 * and `marked`, a promise that rejects if it exits first) and the last lines
 * of its standard error (`tail`).
 */
export function startDirect(binary, args, env) {
  const child = spawn(binary, args, { env: { ...env, DROVIK_BENCH_MARKS: "1" }, stdio: ["ignore", "ignore", "pipe"] });
  const run = { pid: child.pid, marks: undefined, tail: [] };
  run.marked = new Promise((resolve, reject) => {
    createInterface({ input: child.stderr }).on("line", (line) => {
      if (line.startsWith(MARKS)) {
        run.marks ??= JSON.parse(line.slice(MARKS.length));
        resolve(run.marks);
      } else if (run.tail.push(line) > 20) {
        run.tail.shift();
      }
    });
    child.on("exit", (code) => reject(new Error(`${binary} exited ${code} before its marks:\n${run.tail.join("\n")}`)));
  });
  // Not every caller waits for the marks.
  run.marked.catch(() => {});
  return run;
}

function signalTree(pids, name) {
  for (const pid of pids) {
    try {
      process.kill(pid, name);
    } catch {
      // Already gone.
    }
  }
}

/** Ends the program under `pid` and every process below it: SIGTERM, then SIGKILL after 10 s. */
export async function endTree(pid) {
  const tree = processTree(pid);
  signalTree(tree, "SIGTERM");
  await waitFor(() => tree.every((id) => !isAlive(id)), { timeout: 10_000, what: "the program to end" }).catch(() =>
    signalTree(tree, "SIGKILL"),
  );
  await waitFor(() => tree.every((id) => !isAlive(id)), { timeout: 5_000, what: "the program to end" }).catch(() => {});
}
