// desktop_state through the real window: a fresh home, and a home with an
// enrollment made by the stand-in `drovik` and its collector running.
import assert from "node:assert/strict";
import { existsSync, readFileSync, readdirSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { Suite, binDir, run, waitFor } from "../harness/index.mjs";
import { startService, writeSignIn } from "./wizard_flow.mjs";

const STATE_KEYS = [
  "platform", "arch", "app_version", "config", "host", "host_error", "host_path", "daemon", "log_path",
  "log_present", "sidecar_dir", "sidecar_transient", "bin_dir", "drovik_on_path", "lumbo_on_path",
  "cli_install_dir", "cli_links_present", "cli_install",
];

let suite;
let service;
before(async () => {
  suite = await Suite.start({ name: "state" });
  service = await startService();
});
after(async () => {
  service?.stop();
  await suite?.stop();
});

async function machineState(app) {
  const answer = await app.invoke("desktop_state");
  assert.equal(answer.ok, true, answer.error);
  return answer.value;
}

test("a fresh home: nothing enrolled, nobody signed in, no collector", async () => {
  const home = suite.makeHome();
  await suite.withApp({ home, env: { DROVIK_API_URL: "http://127.0.0.1:9/" } }, async (app) => {
    const state = await machineState(app);
    assert.deepEqual(Object.keys(state).sort(), [...STATE_KEYS].sort());
    assert.equal(state.platform, "linux");
    assert.equal(state.app_version, "2.1.5");
    assert.deepEqual(state.config, {
      path: path.join(home, ".config/drovik/config.json"),
      logged_in: false,
      org_slug: null,
      workspace_slug: null,
      api_url: "http://127.0.0.1:9",
      app_url: "https://app.drovik.dev",
    });
    assert.equal(state.host, null);
    assert.equal(state.host_error, null);
    assert.equal(state.host_path, path.join(home, ".config/drovik/lumbo/agents"));
    assert.equal(state.daemon, null);
    assert.equal(state.log_present, false);
    assert.equal(state.sidecar_dir, binDir());
    assert.equal(state.cli_install_dir, path.join(home, ".local/bin"));
    assert.equal(typeof state.cli_install.state, "string");
    assert.equal("reapply" in state.cli_install, false);

    const tail = await app.invoke("log_tail", { lines: 120 });
    assert.deepEqual(tail, { ok: true, value: "" });
  });
});

test("an enrollment with its collector running: host reduced, collector status passed on", async () => {
  const home = suite.makeHome();
  writeSignIn(home, service);
  const toolEnv = {
    ...suite.baseEnv(),
    HOME: home,
    DROVIK_API_URL: service.api,
    LUMBO_BIN_DIR: binDir(),
    DROVIK_DEVKIT_NO_SYSTEMD: "1",
  };
  const lumboHome = path.join(home, ".config/drovik/lumbo");
  const enroll = await run(
    path.join(binDir(), "drovik"),
    ["agent", "enroll", "--org", "acme", "--workspace", "platform", "--harness", "codex"],
    { env: toolEnv, timeout: 60_000 },
  );
  assert.equal(enroll.code, 0, enroll.stderr);
  const [folder] = readdirSync(path.join(lumboHome, "agents"));
  const record = JSON.parse(readFileSync(path.join(lumboHome, "agents", folder, "host.json"), "utf8"));
  try {
    await suite.withApp({ home, env: { DROVIK_API_URL: service.api } }, async (app) => {
      const state = await waitFor(
        async () => {
          const value = await machineState(app);
          return value.daemon ? value : undefined;
        },
        { timeout: 30_000, what: "the collector to answer desktop_state's probe" },
      );
      assert.equal(state.config.logged_in, true);
      assert.equal(state.config.org_slug, "acme");
      assert.equal(state.host_error, null);
      assert.equal(state.host_path, path.join(lumboHome, "agents", folder, "host.json"));
      assert.equal(state.host.host_enrollment_id, record.host_enrollment_id);
      assert.equal(state.host.port, record.port);
      assert.equal("local_token" in state.host, false);
      assert.equal(JSON.stringify(state).includes(record.local_token), false);
      assert.equal(typeof state.daemon.uptime_s, "number");
      assert.ok(Array.isArray(state.daemon.agents));
      assert.equal(state.log_present, existsSync(path.join(lumboHome, "lumbod.log")));
    });
  } finally {
    const pidFile = path.join(lumboHome, "lumbod.pid");
    if (existsSync(pidFile)) {
      const pid = Number.parseInt(readFileSync(pidFile, "utf8"), 10);
      if (pid > 0) {
        try {
          process.kill(pid, "SIGTERM");
        } catch {
          // already gone
        }
      }
    }
  }
});

// The native side sends the keys in this order; the page must see them so.
test("the page receives desktop_state's keys in their order", async () => {
  await suite.withApp({}, async (app) => {
    const state = await machineState(app);
    assert.deepEqual(Object.keys(state), STATE_KEYS);
    assert.deepEqual(Object.keys(state.config), ["path", "logged_in", "org_slug", "workspace_slug", "api_url", "app_url"]);
  });
});
