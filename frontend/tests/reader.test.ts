import { describe, expect, it } from "vitest";
import { LatestWins, PollSchedule, dedupeNotice } from "../src/logic/reader";

/** A read whose answer the test releases by hand, in any order. */
function controlledReads() {
  const pending: { resolve: (v: string) => void; reject: (e: Error) => void }[] = [];
  const read = () =>
    new Promise<string>((resolve, reject) => {
      pending.push({ resolve, reject });
    });
  return { read, pending };
}

function collect() {
  const results: string[] = [];
  const errors: string[] = [];
  return {
    results,
    errors,
    onResult: (v: string) => results.push(v),
    onError: (e: unknown) => errors.push((e as Error).message),
  };
}

describe("latest-wins reader", () => {
  it("drops a slow read's answer when a later forced read started", async () => {
    const { read, pending } = controlledReads();
    const seen = collect();
    const reader = new LatestWins(read, seen.onResult, seen.onError);
    const first = reader.poll(true);
    const second = reader.poll(true);
    pending[1].resolve("newer");
    pending[0].resolve("older");
    await Promise.all([first, second]);
    expect(seen.results).toEqual(["newer"]);
  });

  it("drops a slow read's failure the same way", async () => {
    const { read, pending } = controlledReads();
    const seen = collect();
    const reader = new LatestWins(read, seen.onResult, seen.onError);
    const first = reader.poll(true);
    const second = reader.poll(true);
    pending[0].reject(new Error("late failure"));
    pending[1].resolve("fresh");
    await Promise.all([first, second]);
    expect(seen).toMatchObject({ results: ["fresh"], errors: [] });
  });

  it("shares the read in flight with unforced polls", async () => {
    const { read, pending } = controlledReads();
    const seen = collect();
    const reader = new LatestWins(read, seen.onResult, seen.onError);
    const first = reader.poll();
    const again = reader.poll();
    expect(again).toBe(first);
    expect(pending).toHaveLength(1);
    pending[0].resolve("one");
    await first;
    void reader.poll();
    expect(pending).toHaveLength(2);
  });

  it("invalidate drops the answer of a read under way and lets the next poll start", async () => {
    const { read, pending } = controlledReads();
    const seen = collect();
    const reader = new LatestWins(read, seen.onResult, seen.onError);
    const before = reader.poll();
    reader.invalidate();
    const after = reader.poll();
    expect(pending).toHaveLength(2);
    pending[0].resolve("pre-action picture");
    pending[1].resolve("post-action picture");
    await Promise.all([before, after]);
    expect(seen.results).toEqual(["post-action picture"]);
  });

  it("hands a read that throws at once to the error handler", async () => {
    const seen = collect();
    const reader = new LatestWins<string>(
      () => {
        throw new Error("bridge missing");
      },
      seen.onResult,
      seen.onError,
    );
    await reader.poll(true);
    expect(seen.errors).toEqual(["bridge missing"]);
  });
});

describe("poll schedule", () => {
  it("asks for the agent status on every fourth tick, and a request waits for the next read", async () => {
    const polls: boolean[] = [];
    const requests: boolean[] = [];
    let schedule: PollSchedule;
    let busy = false;
    const reader = {
      poll(force = false) {
        polls.push(force);
        // A read starts only when none is in flight (or when forced).
        if (!busy || force) requests.push(schedule.takeAgentStatusRequest());
        return Promise.resolve();
      },
    };
    schedule = new PollSchedule(reader);
    for (let i = 0; i < 8; i++) await schedule.tick();
    expect(requests).toEqual([false, false, false, true, false, false, false, true]);

    busy = true;
    requests.length = 0;
    for (let i = 0; i < 4; i++) await schedule.tick();
    expect(requests).toEqual([]);
    busy = false;
    await schedule.tick();
    expect(requests).toEqual([true]);

    await schedule.refresh(false);
    await schedule.refresh(true);
    expect(requests).toEqual([true, false, true]);
    expect(polls.slice(-2)).toEqual([true, true]);
  });

  it("while the window is hidden, the agent status waits for the first tick after it shows, and the count restarts there", async () => {
    const requests: boolean[] = [];
    let hidden = false;
    let schedule: PollSchedule;
    const reader = {
      poll() {
        requests.push(schedule.takeAgentStatusRequest());
        return Promise.resolve();
      },
    };
    schedule = new PollSchedule(reader, () => hidden);
    for (let i = 0; i < 2; i++) await schedule.tick();
    hidden = true;
    for (let i = 0; i < 7; i++) await schedule.tick();
    // Ticks 4 and 8 came while hidden: no tool run.
    expect(requests).toEqual(Array(9).fill(false));

    hidden = false;
    requests.length = 0;
    for (let i = 0; i < 5; i++) await schedule.tick();
    // Shown at tick 10: read there, then four ticks later (not at tick 12).
    expect(requests).toEqual([true, false, false, false, true]);

    // Hidden for less than four ticks: the fourth tick after the last read is only put off to the next visible one.
    requests.length = 0;
    for (let i = 0; i < 2; i++) await schedule.tick();
    hidden = true;
    for (let i = 0; i < 3; i++) await schedule.tick();
    hidden = false;
    await schedule.tick();
    await schedule.tick();
    expect(requests).toEqual([false, false, false, false, false, true, false]);
  });
});

describe("dedupe rule", () => {
  const F = "Reading this machine's status failed: boom";
  const G = "Reading this machine's status failed: other";
  it.each<[string, string | null, string | null, string | null, string | null]>([
    ["a new failure shows", null, null, F, F],
    ["the same failure again keeps what shows", F, F, F, F],
    ["the same failure after the user cleared it stays cleared", null, F, F, null],
    ["the same failure after another notice replaced it keeps that notice", "Signed in.", F, F, "Signed in."],
    ["a different failure shows", "Signed in.", F, G, G],
    ["success clears the failure still shown", F, F, null, null],
    ["success keeps an unrelated notice", "Could not list organizations: x", F, null, "Could not list organizations: x"],
    ["success with nothing remembered keeps the notice", "something", null, null, "something"],
  ])("%s", (_name, shown, last, failure, expected) => {
    expect(dedupeNotice(shown, last, failure)).toBe(expected);
  });
});
