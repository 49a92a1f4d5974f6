// The page's only way to the native side: named commands that answer with a JSON
// value or reject with one error text, and ordered event channels.
import { createInbox, type WireMessage } from "./logic/inbox";

type Handler = { postMessage(message: string): Promise<unknown> };

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, Handler> };
    __drovik?: DrovikGlobal;
  }
}

interface DrovikGlobal {
  invoke: typeof invoke;
  Channel: typeof Channel;
  /** Called by the native side with a numbered batch of channel messages (JSON text). */
  deliver(batch: unknown, number?: number): void;
}

export type { WireMessage };

const CHANNEL_KEY = "__drovik_channel__";
const channels = new Map<number, Channel<unknown>>();
let nextChannelId = 1;

/**
 * Messages carry an index; they reach `onmessage` in index order even when they
 * arrive out of order, and the channel closes once the end marker has arrived and
 * every earlier message has been delivered.
 */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;
  private nextIndex = 0;
  private pending = new Map<number, WireMessage>();
  private closed = false;

  constructor(onmessage: (message: T) => void = () => {}) {
    this.id = nextChannelId++;
    this.onmessage = onmessage;
    channels.set(this.id, this as Channel<unknown>);
  }

  get isClosed(): boolean {
    return this.closed;
  }

  /** Hands one wire message to the channel; delivers whatever is now in order. */
  receive(message: WireMessage): void {
    if (this.closed || message.i < this.nextIndex) return;
    if (message.i === this.nextIndex && this.pending.size === 0 && !message.end) {
      // The usual case: the next message, nothing held back.
      this.nextIndex += 1;
      try {
        this.onmessage(message.d as T);
      } catch (error) {
        console.error(error);
      }
      return;
    }
    this.pending.set(message.i, message);
    for (let next = this.pending.get(this.nextIndex); next; next = this.pending.get(this.nextIndex)) {
      this.pending.delete(this.nextIndex);
      this.nextIndex += 1;
      if (next.end) {
        this.close();
        return;
      }
      try {
        this.onmessage(next.d as T);
      } catch (error) {
        console.error(error);
      }
    }
  }

  close(): void {
    this.closed = true;
    this.pending.clear();
    channels.delete(this.id);
  }

  toJSON(): Record<string, number> {
    return { [CHANNEL_KEY]: this.id };
  }
}

const DELIVERED_KEY = "__drovik_delivered__";

// The acknowledgement is the window shell's own message, not a command.
const deliver = createInbox(
  (id) => channels.get(id),
  (number) => {
    try {
      handler().postMessage(JSON.stringify({ [DELIVERED_KEY]: number })).catch(() => {});
    } catch {
      // No bridge: nothing is waiting for the acknowledgement either.
    }
  },
);

function handler(): Handler {
  const h = window.webkit?.messageHandlers?.drovik;
  if (!h) throw new Error("the Drovik bridge is not available");
  return h;
}

/** Calls a native command; resolves with its JSON value, rejects with an Error whose message is the text. */
export async function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  // The message travels as its JSON text (channels as their handle): a string
  // crosses to the native side as it is, an object would be serialised twice.
  const message = JSON.stringify({ cmd: command, args });
  // The native side answers with the value's JSON text, which keeps the order of
  // object keys as it wrote them; a null answer comes as the value itself.
  const text = await handler().postMessage(message);
  return (typeof text === "string" ? JSON.parse(text) : text) as T;
}

/** The error text of a rejected call, as the native side wrote it. */
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}

if (typeof window !== "undefined") {
  window.__drovik = { invoke, Channel, deliver };
}
