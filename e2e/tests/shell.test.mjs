// The window shell end to end: the page and its content security policy, the
// bridge's own checks, and how closing, the tray menu and the busy report decide
// when the program ends.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { Suite, processTree, waitFor } from "../harness/index.mjs";

let suite;
// A server on the loopback address stands in for "somewhere outside": the page must
// not reach it, and it counts what would have reached it.
let outside;
let outsideHits = 0;

before(async () => {
  suite = await Suite.start({ name: "shell" });
  outside = createServer((request, response) => {
    outsideHits += 1;
    response.end("outside");
  });
  await new Promise((resolve) => outside.listen(0, "127.0.0.1", resolve));
});

after(async () => {
  outside?.close();
  await suite?.stop();
});

const outsideUrl = () => `http://127.0.0.1:${outside.address().port}/`;

function commandName(pid) {
  try {
    return path.basename(readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0")[0]);
  } catch {
    return "";
  }
}

describe("the page", () => {
  test("loads from the app's scheme with its style sheet and script, and reports its start-up marks", async () => {
    await suite.withApp({ env: { DROVIK_BENCH_MARKS: "1" } }, async (app) => {
      const page = await app.execute(() => ({
        href: location.href,
        title: document.title,
        sheets: document.styleSheets.length,
        rendered: document.getElementById("root")?.childElementCount ?? 0,
      }));
      assert.match(page.href, /^drovik:\/\/app\//);
      assert.equal(page.title, "Drovik");
      assert.ok(page.sheets >= 1, "the style sheet loaded");
      assert.ok(page.rendered >= 1, "the page's script rendered into #root");
      // Started with DROVIK_BENCH_MARKS=1, the app writes the page's two marks once.
      const marks = await waitFor(() => app.log().match(/^drovik-bench-marks (.*)$/gm), { what: "the start-up marks" });
      assert.equal(marks.length, 1, marks.join("\n"));
      const { first_frame: firstFrame, state_drawn: stateDrawn } = JSON.parse(marks[0].slice("drovik-bench-marks ".length));
      assert.ok(firstFrame >= app.startedAtMs && stateDrawn >= app.startedAtMs, `${firstFrame} ${stateDrawn} ${app.startedAtMs}`);
      assert.ok(stateDrawn < Date.now());
    });
  });

  test("cannot fetch from another origin, and nothing leaves", async () => {
    await suite.withApp({}, async (app) => {
      const before = outsideHits;
      const outcome = await app.driver.executeAsyncScript(function (url, done) {
        fetch(url).then(
          () => done({ fetched: true }),
          (error) => done({ fetched: false, name: error.name }));
      }, outsideUrl());
      assert.deepEqual(outcome, { fetched: false, name: "TypeError" });
      assert.equal(outsideHits, before, "no request reached the outside server");
    });
  });

  test("runs no inline script and no eval", async () => {
    await suite.withApp({}, async (app) => {
      const outcome = await app.driver.executeAsyncScript(function (done) {
        const violations = [];
        document.addEventListener("securitypolicyviolation", (event) => violations.push(event.violatedDirective));
        const script = document.createElement("script");
        script.textContent = "window.__inlineRan = true;";
        document.body.appendChild(script);
        let evalRan = false;
        try {
          evalRan = eval("true");
        } catch {
          // Refused by the policy.
        }
        // Violation reports arrive as later tasks: wait for both, or give up after a while.
        const started = Date.now();
        const report = () => {
          if (violations.length >= 2 || Date.now() - started > 5_000) {
            done({ inlineRan: window.__inlineRan === true, evalRan, violations });
          } else {
            setTimeout(report, 20);
          }
        };
        report();
      });
      assert.equal(outcome.inlineRan, false, "the inline script did not run");
      assert.equal(outcome.evalRan, false, "eval did not run");
      assert.equal(outcome.violations.length, 2, `the policy reported both refusals: ${JSON.stringify(outcome)}`);
    });
  });

  test("is not navigated away to an outside address", async () => {
    await suite.withApp({}, async (app) => {
      const before = outsideHits;
      await app.execute((url) => {
        window.__e2eMarker = "still here";
        location.href = url;
      }, outsideUrl());
      // Nothing signals a refused navigation; give an accepted one ample time to show.
      assert.equal(await app.staysRunning(2_000), true);
      const page = await app.execute(() => ({ href: location.href, marker: window.__e2eMarker }));
      assert.match(page.href, /^drovik:\/\/app\//);
      assert.equal(page.marker, "still here", "the page was not replaced");
      assert.equal(outsideHits, before, "no request reached the outside server");
    });
  });
});

describe("the renderer", () => {
  // What the web process was started with tells which renderer the app asked for.
  function webProcessSetting(app) {
    for (const pid of processTree(app.pid)) {
      if (!/WebKitWebProcess/.test(commandName(pid))) continue;
      const environment = readFileSync(`/proc/${pid}/environ`, "utf8").split("\0");
      const entry = environment.find((line) => line.startsWith("WEBKIT_DISABLE_DMABUF_RENDERER="));
      return entry === undefined ? null : entry.slice(entry.indexOf("=") + 1);
    }
    throw new Error("no web process below the app");
  }

  test("the DMA-BUF renderer is off unless the user set the variable", async () => {
    const cases = [
      { env: {}, expected: "1" },
      { env: { WEBKIT_DISABLE_DMABUF_RENDERER: "0" }, expected: "0" },
      { env: { WEBKIT_DISABLE_DMABUF_RENDERER: "" }, expected: "" },
    ];
    for (const { env, expected } of cases) {
      await suite.withApp({ env }, async (app) => {
        assert.equal(webProcessSetting(app), expected, JSON.stringify(env));
      });
    }
  });
});

describe("the bridge", () => {
  test("set_busy answers null both ways and nothing else happens", async () => {
    await suite.withApp({}, async (app) => {
      assert.deepEqual(await app.invoke("set_busy", { busy: true }), { ok: true, value: null });
      assert.deepEqual(await app.invoke("set_busy", { busy: false }), { ok: true, value: null });
      assert.equal(app.isRunning(), true);
      assert.equal(await app.windowState(), "viewable");
    });
  });

  const refused = [
    ["a missing key", "set_busy", {}, "set_busy: missing argument `busy`"],
    ["a boolean given as text", "set_busy", { busy: "true" }, "set_busy: argument `busy` must be a boolean"],
    ["negative lines", "log_tail", { lines: -1 }, "log_tail: argument `lines` must be a non-negative integer"],
    ["lines as text", "log_tail", { lines: "120" }, "log_tail: argument `lines` must be a non-negative integer"],
    ["fractional lines", "log_tail", { lines: 1.5 }, "log_tail: argument `lines` must be a non-negative integer"],
    ["a run id beyond 32 bits", "kill_sidecar", { id: 2 ** 32 },
      "kill_sidecar: argument `id` must be an unsigned 32-bit integer"],
    ["the first missing key in table order", "run_sidecar", {}, "run_sidecar: missing argument `sidecar`"],
    ["a missing first key", "api_post", { body: {} }, "api_post: missing argument `path`"],
    ["an event channel that is not one", "run_sidecar", { sidecar: "drovik", args: [], onEvent: 5 },
      "run_sidecar: argument `onEvent` must be an event channel"],
    ["an unknown command", "launch_rockets", {}, "unknown command `launch_rockets`"],
    ["a child-process command of the shell", "spawn", { program: "sh" }, "spawn is not permitted"],
    ["start-up marks that are not numbers", "page_marks", { first_frame: "soon", state_drawn: 1 },
      "page_marks: argument `first_frame` must be a number"],
  ];

  test("refuses bad arguments and unknown commands with its own texts", async () => {
    await suite.withApp({}, async (app) => {
      for (const [what, command, args, error] of refused) {
        assert.deepEqual(await app.invoke(command, args), { ok: false, error }, what);
      }
      // Messages posted past the page's invoke: its JSON text is the usual form, an
      // object is read too, anything else is refused with the same text.
      const raw = await app.driver.executeAsyncScript(function (done) {
        const post = (message) => window.webkit.messageHandlers.drovik.postMessage(message).then(
          (value) => ({ ok: true, value }), (error) => ({ ok: false, error: error.message }));
        Promise.all([
          post(JSON.stringify({ cmd: "set_busy", args: { busy: false } })),
          post({ cmd: "set_busy", args: { busy: false } }),
          post("not json"),
          post(JSON.stringify(["set_busy"])),
          post(JSON.stringify({ cmd: 5 })),
          post(5),
        ]).then(done);
      });
      const notAMessage = { ok: false, error: "a bridge message must be an object with a `cmd` text" };
      assert.deepEqual(raw, [{ ok: true, value: null }, { ok: true, value: null },
        notAMessage, notAMessage, notAMessage, notAMessage]);
    });
  });

  test("starts no tool for a sidecar other than drovik, or for arguments that are not text", async () => {
    await suite.withApp({}, async (app) => {
      const before = processTree(app.pid);
      const cases = [
        [{ sidecar: "lumbo", args: ["--version"] }, 'run_sidecar: argument `sidecar` must be "drovik"'],
        [{ sidecar: "drovik", args: ["agent", 1] }, "run_sidecar: argument `args` must be a list of strings"],
      ];
      const channels = [];
      for (const [args, error] of cases) {
        const outcome = await app.invokeWithChannel("run_sidecar", args);
        assert.equal(outcome.ok, false);
        assert.equal(outcome.error, error);
        channels.push(outcome.channel);
      }
      // The launch task may run a login shell meanwhile; only the tools count here.
      const tools = processTree(app.pid)
        .filter((pid) => !before.includes(pid))
        .map(commandName)
        .filter((name) => name === "drovik" || name === "lumbo");
      assert.deepEqual(tools, [], "no tool process below the app");
      for (const channel of channels) {
        assert.deepEqual((await app.channelEvents(channel)).events, [], "nothing arrived on the channel");
      }
    });
  });

  test("accepts lines 120 for log_tail (the command may still fail on its own)", async () => {
    await suite.withApp({}, async (app) => {
      const outcome = await app.invoke("log_tail", { lines: 120 });
      if (!outcome.ok) assert.doesNotMatch(outcome.error, /^log_tail: (missing )?argument/);
    });
  });
});

describe("ending the program", () => {
  test("the tray menu holds Open Drovik then Quit Drovik", async () => {
    await suite.withApp({}, async (app) => {
      const items = await app.trayItems();
      assert.deepEqual(items.map((item) => item.label), ["Open Drovik", "Quit Drovik"]);
    });
  });

  test("closing the window while idle exits with 0", async () => {
    await suite.withApp({}, async (app) => {
      await app.closeWindow();
      // Should the launch task still be at work, the exit follows once it ends.
      assert.deepEqual(await app.waitForExit({ timeout: 60_000 }), { code: 0 });
    });
  });

  test("Quit Drovik while idle exits with 0", async () => {
    await suite.withApp({}, async (app) => {
      await app.trayClick("Quit Drovik");
      assert.deepEqual(await app.waitForExit({ timeout: 60_000 }), { code: 0 });
    });
  });

  test("closing while busy hides the window; the end of busy exits with 0", async () => {
    await suite.withApp({}, async (app) => {
      assert.equal((await app.invoke("set_busy", { busy: true })).ok, true);
      await app.closeWindow();
      await app.waitForWindow("unmapped");
      assert.equal(await app.staysRunning(1_000), true, "held back while busy");
      // The answer may or may not make it back before the program ends.
      await app.invoke("set_busy", { busy: false }).catch(() => {});
      assert.deepEqual(await app.waitForExit(), { code: 0 });
    });
  });

  test("Quit Drovik twice while busy: the first hides, the second exits at once", async () => {
    await suite.withApp({}, async (app) => {
      assert.equal((await app.invoke("set_busy", { busy: true })).ok, true);
      await app.trayClick("Quit Drovik");
      await app.waitForWindow("unmapped");
      assert.equal(await app.staysRunning(1_000), true, "the first quit is held back");
      await app.trayClick("Quit Drovik");
      assert.deepEqual(await app.waitForExit({ timeout: 15_000 }), { code: 0 });
    });
  });

  test("a quit after a held-back close is held again and still ends with the work", async () => {
    await suite.withApp({}, async (app) => {
      assert.equal((await app.invoke("set_busy", { busy: true })).ok, true);
      await app.closeWindow();
      await app.waitForWindow("unmapped");
      await app.trayClick("Quit Drovik");
      assert.equal(await app.staysRunning(1_500), true, "the quit after a close is held back too");
      await app.invoke("set_busy", { busy: false }).catch(() => {});
      assert.deepEqual(await app.waitForExit(), { code: 0 });
    });
  });

  test("Open Drovik after a held-back close shows the window and keeps the program", async () => {
    await suite.withApp({}, async (app) => {
      // The page's reads of the agent status wait while it reports itself hidden.
      const visibility = () => app.execute(() => document.visibilityState);
      assert.equal(await visibility(), "visible");
      assert.equal((await app.invoke("set_busy", { busy: true })).ok, true);
      await app.closeWindow();
      await app.waitForWindow("unmapped");
      await waitFor(async () => (await visibility()) === "hidden", { what: "the hidden window's page to report itself hidden" });
      await app.trayClick("Open Drovik");
      await app.waitForWindow("viewable");
      await waitFor(async () => (await visibility()) === "visible", { what: "the shown window's page to report itself visible" });
      assert.deepEqual(await app.invoke("set_busy", { busy: false }), { ok: true, value: null });
      assert.equal(await app.staysRunning(2_000), true, "no exit once the work is over");
      assert.equal(await app.windowState(), "viewable");
    });
  });
});

describe("automation", () => {
  test("WebDriver cannot drive the app unless DROVIK_AUTOMATION=1", async () => {
    for (const value of ["0", ""]) {
      await assert.rejects(suite.launch({ env: { DROVIK_AUTOMATION: value } }), /Failed to match capabilities/,
        `DROVIK_AUTOMATION=${JSON.stringify(value)}`);
    }
  });
});
