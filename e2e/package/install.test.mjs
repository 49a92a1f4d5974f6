// The Debian package as a user meets it: installed with apt-get, started from
// /usr/bin under Xvfb with a fresh home, the tools linked from the installed copy,
// then purged, leaving nothing of the package and the user's home as it was.
//
// Installs and removes a system package, so it needs root and runs apart from the
// other suites (scripts/test.sh runs it after scripts/package.sh has built the
// package). DROVIK_PACKAGE_DEB names the package; the default is the one in
// build/package/.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, lstatSync, readFileSync, readdirSync, readlinkSync, realpathSync, statSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";

import { Suite, waitFor } from "../harness/index.mjs";

const PACKAGE = "drovik-desktop";
const VERSION = "2.1.5";
const APP_ID = "dev.drovik.Desktop";
const LIB_DIR = "/usr/lib/drovik-desktop";
const LAUNCHER = "/usr/bin/drovik-desktop";
const TOOLS = ["drovik", "lumbo", "lumbod"];

const root = fileURLToPath(new URL("../../", import.meta.url));
const isRoot = process.getuid?.() === 0;

function packageFile() {
  if (process.env.DROVIK_PACKAGE_DEB) return path.resolve(process.env.DROVIK_PACKAGE_DEB);
  return path.join(root, "build", "package", `${PACKAGE}_${VERSION}_amd64.deb`);
}

/** Runs a program without a shell; throws with its output when it fails. */
function sh(file, args, { cwd, timeout = 300_000 } = {}) {
  const result = spawnSync(file, args, {
    cwd,
    timeout,
    encoding: "utf8",
    env: { ...process.env, DEBIAN_FRONTEND: "noninteractive" },
  });
  if (result.status !== 0) {
    throw new Error(`${file} ${args.join(" ")} failed (${result.status ?? result.signal}):\n` +
      `${result.stdout}\n${result.stderr}`);
  }
  return result.stdout;
}

// Another apt-get on the machine (a setup script) holds the lock for a while; wait.
const APT = ["-y", "-q", "-o", "DPkg::Lock::Timeout=300"];

/** "installed", "not-installed" (also when dpkg has forgotten a purged package), or another dpkg state. */
function installedStatus() {
  const result = spawnSync("dpkg-query", ["-W", "-f", "${db:Status-Status}", PACKAGE], { encoding: "utf8" });
  if (result.status === 0) return result.stdout.trim();
  if (/no packages found/i.test(result.stderr)) return "not-installed";
  throw new Error(`dpkg-query failed: ${result.stderr}`);
}

/** Every path below `dir` with what identifies its state: type, mode, size, time, target, content. */
function snapshot(dir) {
  const entries = {};
  const walk = (current) => {
    for (const name of readdirSync(current).sort()) {
      const full = path.join(current, name);
      const info = lstatSync(full, { bigint: true });
      const entry = { mode: info.mode.toString(8), mtime: info.mtimeNs.toString() };
      if (info.isSymbolicLink()) entry.link = readlinkSync(full);
      else if (info.isFile()) {
        entry.size = info.size.toString();
        entry.sha256 = createHash("sha256").update(readFileSync(full)).digest("hex");
      }
      entries[path.relative(dir, full)] = entry;
      if (info.isDirectory()) walk(full);
    }
  };
  walk(dir);
  return entries;
}

/** The X11 windows of a process, with their class and GApplication id. */
function windowsOf(env, pid) {
  const search = spawnSync("xdotool", ["search", "--pid", String(pid)], { env, encoding: "utf8" });
  const ids = search.stdout.split("\n").filter(Boolean);
  return ids.map((id) => {
    const props = execFileSync("xprop", ["-id", id, "WM_CLASS", "_GTK_APPLICATION_ID", "WM_NAME"],
      { env, encoding: "utf8" });
    const strings = (name) => {
      const line = props.split("\n").find((l) => l.startsWith(`${name}(`));
      return line && line.includes("=") ? [...line.matchAll(/"([^"]*)"/g)].map((m) => m[1]) : [];
    };
    return { id, wmClass: strings("WM_CLASS"), appId: strings("_GTK_APPLICATION_ID")[0], name: strings("WM_NAME")[0] };
  });
}

function desktopEntry(file) {
  const fields = {};
  for (const line of readFileSync(file, "utf8").split("\n")) {
    const match = /^([A-Za-z]+)=(.*)$/.exec(line);
    if (match) fields[match[1]] = match[2];
  }
  return fields;
}

let suite;
let installed = false;

before(async () => {
  if (!isRoot) return;
  suite = await Suite.start({ name: "package" });
});

after(async () => {
  await suite?.stop();
  // A failure half-way must not leave the package on the machine.
  if (installed && installedStatus() !== "not-installed") {
    spawnSync("apt-get", [...APT, "purge", PACKAGE], { stdio: "ignore", timeout: 300_000 });
  }
});

test("install, run, link the tools and purge the package", { skip: !isRoot && "installing a package needs root" },
  async (t) => {
    const deb = packageFile();
    assert.ok(existsSync(deb), `${deb} is missing: run ./scripts/package.sh first`);
    assert.equal(path.basename(deb), `${PACKAGE}_${VERSION}_amd64.deb`);
    assert.equal(sh("dpkg-deb", ["--field", deb, "Package"]).trim(), PACKAGE);
    assert.equal(sh("dpkg-deb", ["--field", deb, "Version"]).trim(), VERSION);

    // The command a user types, from the package's folder; --reinstall only for a
    // copy left behind by an earlier, interrupted run.
    const leftBehind = installedStatus() !== "not-installed";
    installed = true;
    sh("apt-get", [...APT, "install", ...(leftBehind ? ["--reinstall"] : []), `./${path.basename(deb)}`],
      { cwd: path.dirname(deb) });
    assert.equal(installedStatus(), "installed");
    const files = sh("dpkg-query", ["-L", PACKAGE]).split("\n").filter((line) => line.startsWith("/"));

    await t.test("the files are where the system looks for them", () => {
      assert.equal(realpathSync(LAUNCHER), path.join(LIB_DIR, "drovik-desktop"));
      for (const tool of TOOLS) {
        const info = statSync(path.join(LIB_DIR, tool));
        assert.ok(info.isFile() && (info.mode & 0o111) === 0o111, `${tool} is not an executable file`);
      }
      const entry = desktopEntry(`/usr/share/applications/${APP_ID}.desktop`);
      assert.equal(entry.Name, "Drovik");
      assert.equal(entry.StartupWMClass, APP_ID);
      assert.equal(entry.Icon, APP_ID);
      assert.ok(existsSync(`/usr/share/icons/hicolor/scalable/apps/${APP_ID}.svg`));
      assert.ok(existsSync(`/usr/share/icons/hicolor/48x48/apps/${APP_ID}.png`));
      assert.ok(existsSync(`/usr/share/metainfo/${APP_ID}.metainfo.xml`));
    });

    const home = suite.makeHome();
    let homeBefore;
    await t.test("the installed program opens its page from /usr/bin", async (t) => {
      await suite.withApp({ home, binary: LAUNCHER, screenshotName: "package-install" }, async (app) => {
        assert.match(await app.waitForPage(), /index\.html/);
        const state = await app.invoke("desktop_state");
        assert.equal(state.ok, true, state.error);
        assert.equal(state.value.sidecar_dir, LIB_DIR);
        assert.equal(state.value.sidecar_transient, false);
        assert.equal(state.value.app_version, VERSION);

        // The menu entry, the window's class and the GApplication id are one name,
        // so the dock puts the window under its launcher.
        const windows = await waitFor(() => {
          const found = windowsOf(suite.baseEnv(), app.pid).filter((w) => w.appId !== undefined);
          return found.length ? found : undefined;
        }, { what: "the Drovik window's X11 properties" });
        for (const window of windows) {
          assert.equal(window.name, "Drovik");
          assert.deepEqual(window.wmClass, ["drovik-desktop", APP_ID]);
          assert.equal(window.appId, APP_ID);
        }

        // install_cli takes the records lock, so it runs after the launch task.
        await t.test("install_cli links ~/.local/bin/drovik into the tools copy dir", async (t) => {
          const linked = await app.invoke("install_cli");
          if (!linked.ok && linked.error.endsWith("is not available in this build")) {
            t.skip(`waiting on install_cli: the program answered "${linked.error}"`);
            return;
          }
          assert.equal(linked.ok, true, linked.error);
          const state = await app.invoke("desktop_state");
          assert.equal(state.ok, true, state.error);
          const copyDir = path.join(home, ".local/share/drovik/bin", VERSION);
          assert.equal(state.value.bin_dir, copyDir);
          assert.equal(state.value.cli_links_present, true);
          for (const tool of ["drovik", "lumbo"]) {
            const link = path.join(home, ".local/bin", tool);
            assert.equal(readlinkSync(link), path.join(copyDir, tool));
            assert.deepEqual(readFileSync(path.join(copyDir, tool)), readFileSync(path.join(LIB_DIR, tool)));
          }
        });
        // The installed program's first screen, for the eye (e2e/artifacts/).
        await waitFor(() => app.execute("return !document.body.innerText.includes('Reading this machine')"),
          { timeout: 10_000, what: "the page to show the machine" }).catch(() => {});
        await app.screenshot("package-installed").catch(() => {});
      });
      homeBefore = snapshot(home);
    });

    await t.test("purge removes every file of the package and leaves the home alone", () => {
      sh("apt-get", [...APT, "purge", PACKAGE]);
      assert.equal(installedStatus(), "not-installed");
      const left = files.filter((file) => {
        let info;
        try {
          info = lstatSync(file);
        } catch {
          return false;
        }
        // A folder stays when it holds other files or another package owns it too.
        if (!info.isDirectory()) return true;
        return readdirSync(file).length === 0 && spawnSync("dpkg-query", ["-S", file]).status !== 0;
      });
      assert.deepEqual(left, []);
      assert.ok(!existsSync(LIB_DIR));
      assert.ok(homeBefore, "the home was not recorded: the run above failed");
      assert.deepEqual(snapshot(home), homeBefore);
    });
  });
