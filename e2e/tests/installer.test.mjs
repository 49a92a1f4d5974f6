// The tools installer through the real window: linking, unlinking and removing
// local data over the bridge, an exit held back by install_cli, and the launch
// task moving an enrollment from an older copy of the tools to this version's.
import assert from "node:assert/strict";
import { chmodSync, copyFileSync, existsSync, lstatSync, mkdirSync, readdirSync, readFileSync, readlinkSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { Suite, binDir, run } from "../harness/index.mjs";
import { startService, writeSignIn } from "./wizard_flow.mjs";

let suite;
let service;
before(async () => {
  suite = await Suite.start({ name: "installer" });
  service = await startService();
});
after(async () => {
  service?.stop();
  await suite?.stop();
});

const VERSION = "2.1.5";
const locations = (home) => {
  const links = path.join(home, ".local/bin");
  const root = path.join(home, ".local/share/drovik/bin");
  return { links, root, copy: path.join(root, VERSION), config: path.join(home, ".config/drovik") };
};

// The link dir already reaches new terminals (it is on PATH and no login shell
// says otherwise), so no profile is written and the replies are fixed.
function onPathEnv(home) {
  return { SHELL: "", PATH: `${locations(home).links}:${process.env.PATH}` };
}

function stopCollector(home) {
  const pidFile = path.join(home, ".config/drovik/lumbo/lumbod.pid");
  if (!existsSync(pidFile)) return;
  const pid = Number.parseInt(readFileSync(pidFile, "utf8"), 10);
  try {
    if (pid > 0) process.kill(pid, "SIGTERM");
  } catch {
    // already gone
  }
}

test("install_cli, uninstall_cli and remove_local_data answer exactly", async () => {
  const home = suite.makeHome();
  const { links, root, copy, config } = locations(home);
  await suite.withApp({ home, env: onPathEnv(home) }, async (app) => {
    const launch = await app.waitForLaunchTask();
    assert.equal(launch.state, "opted_out", "no agent installed and no choice made");
    assert.equal(existsSync(path.join(copy, "drovik")), true, "a copy is kept anyway");

    const linked = await app.invoke("install_cli");
    assert.deepEqual(linked, {
      ok: true,
      value: {
        state: "linked",
        dir: links,
        files: [path.join(links, "drovik"), path.join(links, "lumbo")],
        skipped: [],
        on_path: true,
        note: `Linked into ${links}, already on PATH.`,
        profile: null,
      },
    });
    assert.deepEqual(Object.keys(linked.value), ["state", "dir", "files", "skipped", "on_path", "note", "profile"]);
    assert.equal(readlinkSync(path.join(links, "drovik")), path.join(copy, "drovik"));

    const again = await app.invoke("install_cli");
    assert.deepEqual(again.value, {
      state: "already", dir: links, files: [], skipped: [], on_path: true,
      note: `drovik and lumbo are on PATH from ${links}.`, profile: null,
    });
    const state = (await app.invoke("desktop_state")).value;
    assert.equal(state.cli_install.state, "already");
    assert.equal(state.cli_links_present, true);

    const unlinked = await app.invoke("uninstall_cli");
    assert.deepEqual(unlinked, { ok: true, value: [path.join(links, "drovik"), path.join(links, "lumbo"), links] });
    const optedOut = (await app.invoke("desktop_state")).value.cli_install;
    assert.equal(optedOut.state, "opted_out");
    assert.equal(optedOut.note, "Automatic linking is turned off; use \"Link into PATH\" to link manually.");
    assert.equal(JSON.parse(readFileSync(path.join(config, "desktop.json"), "utf8")).autoLinkCli, false);
    assert.deepEqual(await app.invoke("uninstall_cli"), { ok: true, value: [] });

    // A live enrollment blocks the removal and nothing goes.
    const agents = path.join(config, "lumbo/agents/he_live");
    mkdirSync(agents, { recursive: true });
    writeFileSync(path.join(agents, "host.json"), JSON.stringify({ host_enrollment_id: "he_live" }));
    assert.deepEqual(await app.invoke("remove_local_data"),
      { ok: false, error: "this machine is still enrolled; unenroll first" });
    assert.equal(existsSync(path.join(copy, "drovik")), true);

    writeFileSync(path.join(agents, "host.json"),
      JSON.stringify({ host_enrollment_id: "he_live", agent_key: "ak_1", revoked_at: "2026-12-01T00:00:00Z" }));
    const removed = await app.invoke("remove_local_data");
    assert.equal(removed.ok, true, removed.error);
    // Folders the installer made go when nothing else has moved in since (the web
    // view may keep its own data under ~/.local/share).
    const createdChain = [root, path.dirname(root), path.join(home, ".local/share"), path.join(home, ".local")]
      .filter((folder) => !existsSync(folder));
    const expectedRemoved = [path.join(copy, "drovik"), path.join(copy, "lumbo"), copy, ...createdChain,
      path.join(config, "lumbo"), config];
    if (!existsSync(path.join(home, ".config"))) expectedRemoved.push(path.join(home, ".config"));
    assert.deepEqual(removed.value, {
      removed: expectedRemoved,
      left: [],
      pending_revoke: { agent_key: "ak_1", host_enrollment_id: "he_live" },
    });
    assert.deepEqual(Object.keys(removed.value), ["removed", "left", "pending_revoke"]);
    const report = (await app.invoke("desktop_state")).value.cli_install;
    assert.equal(report.note, "Removed. Drovik links the command line tools again the next time it opens.");
    assert.deepEqual(await app.invoke("remove_local_data"), { ok: true, value: { removed: [], left: [], pending_revoke: null } });
  });
});

test("closing the window during install_cli exits only after it has ended", async () => {
  const home = suite.makeHome();
  const { links } = locations(home);
  // A login shell that takes its time, so install_cli is still at work when the close comes.
  const shell = path.join(home, "slow-login-shell");
  writeFileSync(shell, "#!/bin/sh\nsleep 2\nexec /bin/bash \"$@\"\n");
  chmodSync(shell, 0o755);
  await suite.withApp({ home, env: { ...onPathEnv(home), SHELL: shell } }, async (app) => {
    await app.waitForLaunchTask();
    const pending = app.invoke("install_cli").catch(() => undefined);
    await app.closeWindow();
    await app.waitForWindow("unmapped");
    assert.deepEqual(await app.waitForExit({ timeout: 60_000 }), { code: 0 });
    await pending;
    assert.equal(lstatSync(path.join(links, "drovik")).isSymbolicLink(), true, "the run finished before the exit");
    assert.equal(JSON.parse(readFileSync(path.join(home, ".config/drovik/desktop.json"), "utf8")).journal.length, 3);
  });
});

test("the launch task moves an enrollment off an older copy and prunes it", async () => {
  const home = suite.makeHome();
  const { root, copy, config } = locations(home);
  writeSignIn(home, service);
  // The tools of an earlier version, kept where that version kept them.
  const older = path.join(root, "2.0.0");
  mkdirSync(older, { recursive: true });
  for (const tool of ["drovik", "lumbo"]) {
    copyFileSync(path.join(binDir(), tool), path.join(older, tool));
    chmodSync(path.join(older, tool), 0o755);
  }
  const toolEnv = {
    ...suite.baseEnv(), HOME: home, DROVIK_API_URL: service.api, LUMBO_BIN_DIR: older,
    DROVIK_DEVKIT_VERSION: "2.0.0", DROVIK_DEVKIT_NO_SYSTEMD: "1",
  };
  const enroll = await run(path.join(older, "drovik"),
    ["agent", "enroll", "--org", "acme", "--workspace", "platform", "--harness", "codex"], { env: toolEnv, timeout: 60_000 });
  assert.equal(enroll.code, 0, enroll.stderr);
  const agents = path.join(config, "lumbo/agents");
  const [folder] = readdirSync(agents);
  const hostFile = path.join(agents, folder, "host.json");
  const before = JSON.parse(readFileSync(hostFile, "utf8"));
  assert.ok(before.hook_command.includes(older), before.hook_command);

  const env = { ...onPathEnv(home), DROVIK_API_URL: service.api, DROVIK_DEVKIT_NO_SYSTEMD: "1" };
  try {
    await suite.withApp({ home, env }, async (app) => {
      const report = await app.waitForLaunchTask({ timeout: 120_000 });
      assert.equal(report.state, "opted_out", JSON.stringify(report));
      assert.deepEqual(report.skipped, []);
      assert.equal(report.reapply.state, "moved", report.reapply.detail);
      assert.deepEqual(report.reapply.from, [before.hook_command]);
      const lines = report.reapply.detail.split("\n");
      assert.ok(lines.length >= 1 && lines.length <= 6, report.reapply.detail);
      assert.ok(report.reapply.detail.includes(`Collector restarted from ${path.join(copy, "lumbo")}`), report.reapply.detail);
      const after = JSON.parse(readFileSync(hostFile, "utf8"));
      assert.ok(after.hook_command.includes(copy), after.hook_command);
      assert.equal(after.wrapper_version, VERSION);
      assert.equal(existsSync(older), false, "the older copy is pruned");
    });
    await suite.withApp({ home, env }, async (app) => {
      const report = await app.waitForLaunchTask({ timeout: 120_000 });
      assert.equal("reapply" in report, false, "nothing left to move");
      assert.equal(report.state, "opted_out");
    });
  } finally {
    stopCollector(home);
  }
});
