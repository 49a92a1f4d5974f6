import { describe, expect, it } from "vitest";
import { Channel } from "../src/bridge";
import { createInbox, type Receiver, type WireMessage } from "../src/logic/inbox";

/** An inbox over real page channels, recording what it acknowledges and when. */
function setup() {
  const channels = new Map<number, Receiver>();
  const log: string[] = [];
  const acks: number[] = [];
  const deliver = createInbox(
    (id) => channels.get(id),
    (number) => {
      acks.push(number);
      log.push(`ack ${number}`);
    },
  );
  const open = (name: string) => {
    const channel = new Channel<unknown>((message) => log.push(`${name} ${JSON.stringify(message)}`));
    channels.set(channel.id, channel);
    return channel;
  };
  return { channels, log, acks, deliver, open };
}

const wire = (messages: WireMessage[]) => JSON.stringify(messages);

describe("batches from the native side", () => {
  it("delivers a batch's messages in order, then acknowledges its number", () => {
    const { log, deliver, open } = setup();
    const a = open("a");
    const b = open("b");
    deliver(
      wire([
        { c: a.id, i: 0, d: { event: "stdout", data: "one" } },
        { c: b.id, i: 0, d: "x" },
        { c: a.id, i: 1, d: { event: "stdout", data: "two" } },
        { c: a.id, i: 2, end: true },
      ]),
      7,
    );
    expect(log).toEqual([
      'a {"event":"stdout","data":"one"}',
      'b "x"',
      'a {"event":"stdout","data":"two"}',
      "ack 7",
    ]);
    expect(a.isClosed).toBe(true);
    expect(b.isClosed).toBe(false);
  });

  it("keeps order across batches, whatever the split", () => {
    const { log, acks, deliver, open } = setup();
    const a = open("a");
    const lines = Array.from({ length: 10 }, (_, i) => ({ c: a.id, i, d: i }));
    deliver(wire(lines.slice(0, 3)), 1);
    deliver(wire(lines.slice(3, 4)), 2);
    deliver(wire(lines.slice(4)), 3);
    expect(log.filter((entry) => entry.startsWith("a "))).toEqual(lines.map((line) => `a ${line.d}`));
    expect(acks).toEqual([1, 2, 3]);
  });

  it("acknowledges what it could not deliver, so the native side never waits for nothing", () => {
    const { acks, log, deliver, open } = setup();
    const a = open("a");
    a.onmessage = () => {
      throw new Error("a broken handler");
    };
    const quiet = console.error;
    console.error = () => {};
    try {
      const cases: [unknown, number][] = [
        ["{not json", 1],
        [JSON.stringify({ c: a.id }), 2],
        [wire([{ c: 999, i: 0, d: "for a channel that is gone" }]), 3],
        [wire([{ c: a.id, i: 0, d: "to a handler that throws" }]), 4],
        ["[1, null, {\"c\": \"1\"}]", 5],
      ];
      for (const [batch, number] of cases) deliver(batch, number);
    } finally {
      console.error = quiet;
    }
    expect(acks).toEqual([1, 2, 3, 4, 5]);
    expect(log).toEqual(["ack 1", "ack 2", "ack 3", "ack 4", "ack 5"]);
  });

  it("takes an array as well as its text; without a number nothing is acknowledged", () => {
    const { acks, log, deliver, open } = setup();
    const a = open("a");
    deliver([{ c: a.id, i: 0, d: "plain" }]);
    expect(log).toEqual(['a "plain"']);
    expect(acks).toEqual([]);
  });
});
