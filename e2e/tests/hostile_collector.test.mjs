// Whatever answers on the collector's port is outside the app's control: while
// the collector is down, any local process can bind it. The app must stay up
// and show the collector as not answering, whatever comes back.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, before, test } from "node:test";
import { By } from "selenium-webdriver";

import { Suite, waitFor } from "../harness/index.mjs";

let suite;
before(async () => {
  suite = await Suite.start({ name: "hostile-collector" });
});
after(async () => {
  await suite?.stop();
});

// A stand-in on the collector's port whose answer the test switches.
function startStandIn() {
  const state = { mode: "deep", requests: 0 };
  const sockets = new Set();
  const server = http.createServer((request, response) => {
    state.requests += 1;
    switch (state.mode) {
      case "deep":
        // 60,000 levels (120 KB): far past what a copy on a worker's stack survives.
        response.writeHead(200, { "Content-Type": "application/json" });
        response.end("[".repeat(60_000) + "]".repeat(60_000));
        break;
      case "garbage":
        response.writeHead(200, { "Content-Type": "application/json" });
        response.end('{"agents": [\u0000\u00ff<html>' + "}".repeat(5000));
        break;
      case "nothing":
        // Takes the request and never answers.
        break;
    }
  });
  server.on("connection", (socket) => {
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () =>
      resolve({
        port: server.address().port,
        state,
        stop: () => {
          for (const socket of sockets) socket.destroy();
          server.close();
        },
      }));
  });
}

function writeEnrollment(home, port) {
  const config = path.join(home, ".config", "drovik");
  mkdirSync(path.join(config, "lumbo", "agents", "one"), { recursive: true });
  writeFileSync(path.join(config, "config.json"), JSON.stringify({ token: "t", orgSlug: "acme", workspaceSlug: "platform" }));
  writeFileSync(
    path.join(config, "lumbo", "agents", "one", "host.json"),
    JSON.stringify({
      host_enrollment_id: "h-1",
      agent_key: "key-one",
      host_status: "active",
      port,
      local_token: "local-secret",
      enrolled_at: "2026-01-01T00:00:00Z",
    }),
  );
}

async function statusText(app) {
  const found = await app.driver.findElements(By.css(".status-text"));
  return found.length ? found[0].getText() : "";
}

test("deep JSON, then garbage, then silence on the collector's port: the app stays up, the collector shows as not answering", async () => {
  const standIn = await startStandIn();
  try {
    const home = suite.makeHome();
    writeEnrollment(home, standIn.port);
    await suite.withApp({ home, env: { DROVIK_API_URL: "http://127.0.0.1:9" } }, async (app) => {
      for (const mode of ["deep", "garbage", "nothing"]) {
        standIn.state.mode = mode;
        const before = standIn.state.requests;
        const answer = await app.invoke("desktop_state");
        assert.equal(answer.ok, true, `${mode}: ${answer.error}`);
        assert.equal(answer.value.daemon, null, mode);
        assert.equal(answer.value.host.agent_key, "key-one", mode);
        assert.ok(standIn.state.requests > before, `${mode}: the app asked the stand-in`);
        assert.ok(await app.staysRunning(1_000), `${mode}: the app ended`);
        await waitFor(async () => (await statusText(app)).includes("collector not answering"), {
          timeout: 30_000,
          what: `the page to show the collector as not answering (${mode})`,
        });
      }
    });
  } finally {
    standIn.stop();
  }
});
