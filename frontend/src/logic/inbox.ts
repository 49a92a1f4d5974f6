// Channel messages arriving from the native side. They come in numbered
// batches; once every message of a batch has been handed to its channel, the
// page acknowledges the batch's number. The native side keeps only a bounded
// amount of output unacknowledged and holds the rest back (the tool waits), so
// the page is never sent more than it has taken.

/** One channel message as the native side sends it: channel id, index, payload or end marker. */
export type WireMessage = { c: number; i: number; d?: unknown; end?: true };

/** Where a message goes: the page's open channel with that id. */
export interface Receiver {
  receive(message: WireMessage): void;
}

function messagesOf(batch: unknown): WireMessage[] {
  let value = batch;
  if (typeof value === "string") {
    try {
      value = JSON.parse(value);
    } catch {
      return [];
    }
  }
  if (!Array.isArray(value)) return [];
  return value.filter(
    (message): message is WireMessage =>
      typeof message === "object" && message !== null && typeof message.c === "number" && typeof message.i === "number",
  );
}

/**
 * Returns the function the native side calls with each batch (its JSON text)
 * and the batch's number. Messages for channels that are gone are dropped;
 * the batch is acknowledged whatever its handlers did, since anything else
 * would hold the tool back for good.
 */
export function createInbox(
  channel: (id: number) => Receiver | undefined,
  acknowledge: (number: number) => void,
): (batch: unknown, number?: number) => void {
  return (batch, number) => {
    try {
      for (const message of messagesOf(batch)) channel(message.c)?.receive(message);
    } finally {
      if (typeof number === "number") acknowledge(number);
    }
  };
}
