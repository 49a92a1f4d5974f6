// Running the drovik tool through the bridge: output buffers with a cap, a time
// limit, and stop functions so that one "Stop" ends every run of the page.
import { Channel, errorText, invoke } from "../bridge";

export const OUTPUT_CAP = 1_000_000;
export const DEFAULT_LIMIT_MS = 600_000;

export type ToolEvent =
  | { event: "stdout" | "stderr" | "error"; data: string }
  | { event: "terminated"; data: { code: number | null } };

export type Stream = "stdout" | "stderr";
export type LineHandler = (line: string, stream: Stream) => void;

export interface SidecarResult {
  code: number | null;
  stdout: string;
  stderr: string;
}

export class SidecarStopped extends Error {
  constructor() {
    super("Stopped before it finished.");
    this.name = "SidecarStopped";
  }
}

/** What the call needs of the bridge; the page uses the real one. */
export interface SidecarBridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  channel(onmessage: (event: ToolEvent) => void): unknown;
}

const realBridge: SidecarBridge = {
  invoke: (command, args) => invoke(command, args),
  channel: (onmessage) => new Channel<ToolEvent>(onmessage),
};

/**
 * Keeps the last `cap` characters of everything appended. Chunks are joined
 * only when read, so a chatty tool costs no copy per line.
 */
export class TailBuffer {
  private chunks: string[] = [];
  private length = 0;

  constructor(private readonly cap = OUTPUT_CAP) {}

  append(text: string): void {
    this.chunks.push(text);
    this.length += text.length;
    while (this.chunks.length > 1 && this.length - this.chunks[0].length >= this.cap) {
      this.length -= this.chunks.shift()!.length;
    }
  }

  toString(): string {
    const all = this.chunks.join("");
    return all.length > this.cap ? all.slice(all.length - this.cap) : all;
  }
}

const running = new Set<() => Promise<void>>();

/** How many tool calls of the page are under way. */
export function runningCalls(): number {
  return running.size;
}

/** Stops every running call and waits until each has been told to end. */
export async function stopAllCalls(): Promise<void> {
  const stops = [...running];
  running.clear();
  await Promise.all(stops.map((stop) => stop()));
}

export interface SidecarOptions {
  onLine?: LineHandler;
  limitMs?: number;
  bridge?: SidecarBridge;
}

export function sidecarCall(tool: string, args: readonly string[], options: SidecarOptions = {}): Promise<SidecarResult> {
  const { onLine, limitMs = DEFAULT_LIMIT_MS, bridge = realBridge } = options;
  const shown = `${tool} ${args.join(" ")}`;
  const stdout = new TailBuffer();
  const stderr = new TailBuffer();

  return new Promise<SidecarResult>((resolve, reject) => {
    let settled = false;
    let stopped = false;
    let runId: number | undefined;
    let timer: ReturnType<typeof setTimeout> | undefined;

    const settle = (): boolean => {
      if (settled) return false;
      settled = true;
      clearTimeout(timer);
      running.delete(stop);
      return true;
    };
    const fail = (error: Error) => {
      if (settle()) reject(error);
    };
    const kill = async () => {
      try {
        await bridge.invoke("kill_sidecar", { id: runId });
      } catch (error) {
        onLine?.(`Could not stop ${shown}: ${errorText(error)}. It may still be running; quit Drovik to end it.`, "stderr");
      }
    };
    const stop = async () => {
      stopped = true;
      fail(new SidecarStopped());
      if (runId !== undefined) await kill();
    };
    running.add(stop);

    const channel = bridge.channel((message) => {
      switch (message.event) {
        case "stdout":
        case "stderr":
          // A stopped run's last lines, still in the pipe as it is killed, would
          // read as if it carried on; the stop is the end of its output.
          if (stopped) break;
          (message.event === "stdout" ? stdout : stderr).append(message.data + "\n");
          onLine?.(message.data, message.event);
          break;
        case "error":
          fail(new Error(message.data));
          break;
        case "terminated":
          if (settle()) resolve({ code: message.data.code, stdout: stdout.toString(), stderr: stderr.toString() });
          break;
      }
    });

    bridge.invoke("run_sidecar", { sidecar: tool, args: [...args], onEvent: channel }).then(
      (id) => {
        runId = id as number;
        if (stopped) {
          void kill();
          return;
        }
        if (settled) return;
        timer = setTimeout(() => {
          fail(new Error(`${shown} did not finish within ${Math.round(limitMs / 1000)}s`));
          void kill();
        }, limitMs);
      },
      (error: unknown) => fail(new Error(errorText(error))),
    );
  });
}

/**
 * Races a call against a check that runs every `intervalMs`; the check winning
 * counts as a clean exit while the tool goes on. A later failure of the call,
 * other than a stop, goes to `onLateFailure`.
 */
export function raceDoneCheck(
  call: Promise<SidecarResult>,
  isDone: () => Promise<boolean>,
  onLateFailure: (error: Error) => void,
  intervalMs = 500,
): Promise<SidecarResult> {
  let decided = false;
  let watcherWon = false;
  return new Promise<SidecarResult>((resolve, reject) => {
    call.then(
      (result) => {
        if (decided) return;
        decided = true;
        resolve(result);
      },
      (error: Error) => {
        if (!decided) {
          decided = true;
          reject(error);
        } else if (watcherWon && !(error instanceof SidecarStopped)) {
          onLateFailure(error);
        }
      },
    );
    const watch = async () => {
      while (!decided) {
        await new Promise((wake) => setTimeout(wake, intervalMs));
        if (decided) return;
        let done = false;
        try {
          done = await isDone();
        } catch {
          done = false;
        }
        if (done && !decided) {
          decided = true;
          watcherWon = true;
          resolve({ code: 0, stdout: "", stderr: "" });
        }
      }
    };
    void watch();
  });
}
