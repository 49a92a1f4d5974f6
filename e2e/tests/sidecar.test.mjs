// The page runs the drovik tool through run_sidecar and kill_sidecar: output
// lines and the exit code arrive on its channel, the allowlist refuses other
// command lines before anything starts, and a counted run holds back an exit.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { Suite, isAlive, processTree, waitFor } from "../harness/index.mjs";

let suite;
before(async () => { suite = await Suite.start({ name: "sidecar" }); });
after(async () => { await suite?.stop(); });

// The stand-in's failure switch makes `agent enroll` hang until it is killed.
const hangingEnroll = { DROVIK_DEVKIT_FAIL: "agent enroll:hang" };

function commandName(pid) {
  try {
    return path.basename(readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0")[0]);
  } catch {
    return "";
  }
}

function toolsBelow(pid) {
  return processTree(pid).filter((child) => commandName(child) === "drovik");
}

test("agent status --json: the tool's lines, then its exit code", async () => {
  await suite.withApp({}, async (app) => {
    const outcome = await app.invokeWithChannel("run_sidecar", {
      sidecar: "drovik",
      args: ["agent", "status", "--json"],
    });
    assert.equal(outcome.ok, true, outcome.error);
    assert.ok(Number.isInteger(outcome.value) && outcome.value > 0, `run id ${outcome.value}`);

    const events = await app.waitForChannelEnd(outcome.channel);
    assert.deepEqual(events.at(-1), { event: "terminated", data: { code: 0 } });
    assert.equal(events.filter((e) => e.event === "terminated").length, 1);
    const stdout = events.filter((e) => e.event === "stdout").map((e) => e.data);
    assert.ok(stdout.length > 0, "the tool printed its status document");
    const document = JSON.parse(stdout.join("\n"));
    assert.equal(typeof document, "object");
    for (const event of events.slice(0, -1)) {
      assert.ok(["stdout", "stderr"].includes(event.event), JSON.stringify(event));
      assert.equal(typeof event.data, "string");
    }
  });
});

test("a command line outside the allowlist fails with its text and starts nothing", async () => {
  await suite.withApp({ env: hangingEnroll }, async (app) => {
    const cases = [
      [["agent", "status"], "Drovik does not run `drovik agent status`: --json is missing"],
      [["agent", "enroll", "--org", "--workspace", "acme"],
        "Drovik does not run `drovik agent enroll --org --workspace acme`: \"--workspace\" is not a value --org takes"],
      [[], "Drovik does not run `drovik `: not a command the app sends"],
      [["logout", "--all"], "Drovik does not run `drovik logout --all`: --all is not a flag it passes"],
    ];
    const channels = [];
    for (const [args, error] of cases) {
      const outcome = await app.invokeWithChannel("run_sidecar", { sidecar: "drovik", args });
      assert.deepEqual({ ok: outcome.ok, error: outcome.error }, { ok: false, error });
      channels.push(outcome.channel);
    }
    assert.deepEqual(toolsBelow(app.pid), [], "no drovik process below the app");
    for (const channel of channels) {
      assert.deepEqual((await app.channelEvents(channel)).events, [], "nothing arrived on the channel");
    }
  });
});

test("kill_sidecar ends a run with code null; a second kill does nothing", async () => {
  await suite.withApp({ env: hangingEnroll }, async (app) => {
    const outcome = await app.invokeWithChannel("run_sidecar", { sidecar: "drovik", args: ["agent", "enroll"] });
    assert.equal(outcome.ok, true, outcome.error);
    const id = outcome.value;
    await waitFor(() => isAlive(id) || undefined, { what: "the tool to start" });

    assert.deepEqual(await app.invoke("kill_sidecar", { id }), { ok: true, value: null });
    const events = await app.waitForChannelEnd(outcome.channel);
    assert.deepEqual(events.at(-1), { event: "terminated", data: { code: null } });
    assert.deepEqual(await app.invoke("kill_sidecar", { id }), { ok: true, value: null });
    assert.deepEqual(toolsBelow(app.pid), []);
  });
});

test("closing the window during agent enroll hides it; the program exits with 0 once the tool has ended", async () => {
  await suite.withApp({ env: hangingEnroll }, async (app) => {
    const outcome = await app.invokeWithChannel("run_sidecar", { sidecar: "drovik", args: ["agent", "enroll"] });
    assert.equal(outcome.ok, true, outcome.error);
    const id = outcome.value;
    await waitFor(() => isAlive(id) || undefined, { what: "the tool to start" });

    await app.closeWindow();
    await app.waitForWindow("unmapped");
    assert.equal(await app.staysRunning(1_500), true, "the exit is held back while the tool runs");
    const sofar = await app.channelEvents(outcome.channel);
    assert.equal(sofar.events.some((e) => e.event === "terminated"), false);

    // The tool ends without the page asking: its end releases the held exit.
    process.kill(id, "SIGKILL");
    assert.deepEqual(await app.waitForExit({ timeout: 30_000 }), { code: 0 });
  });
});
