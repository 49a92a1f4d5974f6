// Successive reads of the machine through a stand-in bridge: what a read that
// changes nothing but the collector's uptime hands the components.
import { beforeAll, describe, expect, it } from "vitest";
import type { DesktopState } from "../src/logic/machine";
import { machineState } from "./fixtures";

let answer: DesktopState;
(globalThis as Record<string, unknown>).window = {
  webkit: {
    messageHandlers: {
      drovik: {
        async postMessage(text: string) {
          const message = JSON.parse(text) as { cmd: string };
          return message.cmd === "desktop_state" ? JSON.stringify(answer) : "null";
        },
      },
    },
  },
  addEventListener() {},
  removeEventListener() {},
};

function enrolled(uptime: number, fields: Partial<DesktopState> = {}): DesktopState {
  return machineState({
    host: { agent_key: "vm-1", host_status: "active", harnesses: ["codex"], port: 4100, revoked_at: null },
    daemon: { uptime_s: uptime, spool_depth: 0, last_ingest_at: "2026-12-15T10:00:00Z", agents: [] },
    ...fields,
  });
}

let m: typeof import("../src/state/machine");
beforeAll(async () => {
  m = await import("../src/state/machine");
});

describe("reading the machine again", () => {
  it("keeps every unchanged part the same object, so only what shows the uptime redraws", async () => {
    answer = enrolled(10);
    await m.refresh(false);
    const first = { state: m.machine.value!, facts: m.machineFacts.value, host: m.host.value, readAt: m.readAt.value };
    expect(first.state.daemon?.uptime_s).toBe(10);

    answer = enrolled(15);
    await m.refresh(false);
    expect(m.machine.value).not.toBe(first.state);
    expect(m.machine.value!.daemon?.uptime_s).toBe(15);
    expect(m.machineFacts.value).toBe(first.facts);
    expect(m.host.value).toBe(first.host);
    expect(m.machine.value!.config).toBe(first.state.config);
    expect(m.readAt.value).toBeGreaterThanOrEqual(first.readAt);
  });

  it("hands on a changed fact and a collector that stopped answering", async () => {
    answer = enrolled(20);
    await m.refresh(false);
    const facts = m.machineFacts.value;
    answer = enrolled(25, { cli_links_present: true });
    await m.refresh(false);
    expect(m.machineFacts.value).not.toBe(facts);
    expect(m.machineFacts.value?.cli_links_present).toBe(true);
    expect(m.machineFacts.value).not.toHaveProperty("daemon");
    expect(m.collectorAnswers.value).toBe(true);

    answer = { ...enrolled(0, { cli_links_present: true }), daemon: null };
    await m.refresh(false);
    expect(m.collectorAnswers.value).toBe(false);
    expect(m.machine.value!.daemon).toBeNull();
  });
});
