// Package benchmark: the size of the Debian package, and the program installed from
// it against the same program in the build folder it was packed from, started and
// measured the way the window benchmark measures (exec to first contentful paint
// through WebKitWebDriver and the exit recorder; PSS and private memory over the
// program and its WebKit processes at the paint and 3 s later), interleaved.
//
// As root the package is installed with apt-get for the run and purged afterwards
// (unless it was installed before); otherwise it is unpacked into a scratch folder
// and the program runs from there.
//
// Usage: DROVIK_BIN_DIR=build-bench/bin DROVIK_PACKAGE_DEB=…/drovik-desktop_2.1.5_amd64.deb \
//          node bench/package_bench.mjs [--runs N] [--json FILE]
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";

import { Suite, binDir, delay, waitFor } from "../e2e/harness/index.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const { values: options } = parseArgs({
  options: {
    runs: { type: "string", default: "7" },
    json: { type: "string", default: path.join(here, "results", "package.json") },
  },
  // bench/run.sh hands every benchmark the same options; the others' are not ours.
  strict: false,
});
const RUNS = Number(options.runs);
const SETTLE_MS = 3000;
const PACKAGE = "drovik-desktop";
const PROGRAMS = ["drovik-desktop", "drovik", "lumbo", "lumbod"];
const APT = ["-y", "-q", "-o", "DPkg::Lock::Timeout=300"];

function sh(file, args, options = {}) {
  const result = spawnSync(file, args, { encoding: "utf8", env: { ...process.env, DEBIAN_FRONTEND: "noninteractive" },
    ...options });
  if (result.status !== 0) throw new Error(`${file} ${args.join(" ")}: ${result.stdout}${result.stderr}`);
  return result.stdout;
}

function isInstalled() {
  const result = spawnSync("dpkg-query", ["-W", "-f", "${db:Status-Status}", PACKAGE], { encoding: "utf8" });
  return result.status === 0 && result.stdout.trim() === "installed";
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

/** One cold start: exec to first contentful paint, memory at the paint and a little later. */
async function startOnce(suite, binary) {
  const app = await suite.launch({ binary });
  try {
    const paintAt = await waitFor(() => app.execute(() => {
      const paint = performance.getEntriesByName("first-contentful-paint")[0];
      return paint ? performance.timeOrigin + paint.startTime : null;
    }), { timeout: 60_000, interval: 20, what: "the first contentful paint" });
    const memory = app.memoryKb();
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

async function main() {
  const deb = process.env.DROVIK_PACKAGE_DEB;
  if (!deb) throw new Error("DROVIK_PACKAGE_DEB is not set: point it at the package scripts/package.sh built");
  const field = (name) => sh("dpkg-deb", ["--field", deb, name]).trim();
  const sizes = {
    package_bytes: statSync(deb).size,
    installed_size_kb: Number(field("Installed-Size")),
    programs: {},
  };

  const scratch = mkdtempSync(path.join(tmpdir(), "drovik-package-bench-"));
  let installedHere = false;
  let packaged;
  let how;
  try {
    if (process.getuid?.() === 0) {
      if (!isInstalled()) {
        sh("apt-get", [...APT, "install", `./${path.basename(deb)}`], { cwd: path.dirname(deb) });
        installedHere = true;
      }
      packaged = "/usr/lib/drovik-desktop";
      how = installedHere ? "installed with apt-get" : "the copy installed before this run";
    } else {
      sh("dpkg-deb", ["--extract", deb, scratch]);
      packaged = path.join(scratch, "usr/lib/drovik-desktop");
      how = "unpacked (not root: not installed)";
    }
    for (const name of PROGRAMS) {
      sizes.programs[name] = { packaged: statSync(path.join(packaged, name)).size,
        build: statSync(path.join(binDir(), name)).size };
    }

    const targets = {
      installed: { label: "package", binary: process.getuid?.() === 0 ? "/usr/bin/drovik-desktop" :
        path.join(packaged, "drovik-desktop") },
      build: { label: "build folder", binary: path.join(binDir(), "drovik-desktop") },
    };
    const results = { installed: [], build: [] };
    const suite = await Suite.start({ name: "package-bench" });
    try {
      // One warm-up start each, not counted; then alternate which goes first.
      await startOnce(suite, targets.installed.binary);
      await startOnce(suite, targets.build.binary);
      for (let run = 0; run < RUNS; run += 1) {
        const order = run % 2 ? ["build", "installed"] : ["installed", "build"];
        for (const target of order) {
          const sample = await startOnce(suite, targets[target].binary);
          results[target].push(sample);
          process.stderr.write(`start-up ${targets[target].label}: ${sample.ms.toFixed(0)} ms, PSS ` +
            `${(sample.pssKb / 1024).toFixed(1)} MB at first paint, ${(sample.settledPssKb / 1024).toFixed(1)} MB later\n`);
        }
      }
    } finally {
      await suite.stop();
    }

    const ms = (t) => median(results[t].map((s) => s.ms));
    const mb = (t, key) => median(results[t].map((s) => s[key])) / 1024;
    const summary = {
      runs: RUNS,
      how,
      sizes,
      startup_ms: { installed: ms("installed"), build: ms("build") },
      pss_mb: { installed: mb("installed", "pssKb"), build: mb("build", "pssKb") },
      private_mb: { installed: mb("installed", "privateKb"), build: mb("build", "privateKb") },
      settled_pss_mb: { installed: mb("installed", "settledPssKb"), build: mb("build", "settledPssKb") },
      settled_private_mb: { installed: mb("installed", "settledPrivateKb"), build: mb("build", "settledPrivateKb") },
      samples: results,
    };
    mkdirSync(path.dirname(options.json), { recursive: true });
    writeFileSync(options.json, JSON.stringify(summary, null, 2));

    const kb = (bytes) => `${(bytes / 1024).toFixed(0)} kB`;
    console.log(`\nPackage: ${path.basename(deb)}, ${kb(sizes.package_bytes)} as a file, ` +
      `${sizes.installed_size_kb} kB installed`);
    console.log("| program | in the package (stripped) | in the build folder |");
    console.log("|---|---|---|");
    for (const name of PROGRAMS) {
      console.log(`| ${name} | ${kb(sizes.programs[name].packaged)} | ${kb(sizes.programs[name].build)} |`);
    }
    const row = (name, a, b, unit, digits = 0) =>
      `| ${name} | ${a.toFixed(digits)} ${unit} | ${b.toFixed(digits)} ${unit} | ${(a / b).toFixed(2)}x |`;
    console.log(`\nThe package's program (${how}) against the build folder's, ${RUNS} interleaved starts each`);
    console.log("| measure | package | build folder | ratio |");
    console.log("|---|---|---|---|");
    console.log(row("exec to first contentful paint (median)", summary.startup_ms.installed, summary.startup_ms.build, "ms"));
    console.log(row("PSS, all processes, at first paint (median)", summary.pss_mb.installed, summary.pss_mb.build, "MB", 1));
    console.log(row("private memory, all processes, at first paint (median)", summary.private_mb.installed,
      summary.private_mb.build, "MB", 1));
    console.log(row(`PSS, all processes, ${SETTLE_MS / 1000} s after first paint (median)`,
      summary.settled_pss_mb.installed, summary.settled_pss_mb.build, "MB", 1));
    console.log(row(`private memory, all processes, ${SETTLE_MS / 1000} s after first paint (median)`,
      summary.settled_private_mb.installed, summary.settled_private_mb.build, "MB", 1));
    console.log(`(samples: ${path.relative(process.cwd(), options.json)})`);
  } finally {
    if (installedHere) spawnSync("apt-get", [...APT, "purge", PACKAGE], { stdio: "ignore" });
    rmSync(scratch, { recursive: true, force: true });
  }
}

await main();
