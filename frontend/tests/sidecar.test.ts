import { afterEach, describe, expect, it, vi } from "vitest";
import {
  OUTPUT_CAP,
  SidecarStopped,
  TailBuffer,
  raceDoneCheck,
  runningCalls,
  sidecarCall,
  stopAllCalls,
  type SidecarBridge,
  type ToolEvent,
} from "../src/logic/sidecar";

/**
 * The native side as the page sees it: run_sidecar answers with a run id when
 * the test says so, and the test sends the channel's events.
 */
function bridge(options: { killFails?: string; runFails?: string } = {}) {
  let emit: (event: ToolEvent) => void = () => {};
  let answerRun: (id: number) => void = () => {};
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  const fake: SidecarBridge = {
    channel(onmessage) {
      emit = onmessage;
      return { channel: true };
    },
    invoke(command, args) {
      calls.push({ command, args });
      if (command === "run_sidecar") {
        if (options.runFails) return Promise.reject(new Error(options.runFails));
        return new Promise((resolve) => (answerRun = resolve));
      }
      if (command === "kill_sidecar" && options.killFails) return Promise.reject(new Error(options.killFails));
      return Promise.resolve(null);
    },
  };
  return {
    fake,
    calls,
    emit: (event: ToolEvent) => emit(event),
    answerRun: (id: number) => answerRun(id),
  };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

afterEach(() => {
  vi.useRealTimers();
});

describe("tail buffer", () => {
  it.each([
    ["under the cap", ["ab\n", "cd\n"], 10, "ab\ncd\n"],
    ["exactly the cap", ["abcd\n", "efgh\n"], 10, "abcd\nefgh\n"],
    ["one over keeps the last characters", ["abcd\n", "efgh\n", "i\n"], 10, "cd\nefgh\ni\n"],
    ["a single line longer than the cap", ["0123456789abc\n"], 10, "456789abc\n"],
    ["many chunks", Array.from({ length: 100 }, (_, i) => `${i}\n`), 6, "98\n99\n"],
  ])("%s", (_name, chunks, cap, expected) => {
    const buffer = new TailBuffer(cap);
    chunks.forEach((chunk) => buffer.append(chunk));
    expect(buffer.toString()).toBe(expected);
  });

  it("holds at most the page's cap of a chatty tool", () => {
    const buffer = new TailBuffer();
    const line = "x".repeat(999) + "\n";
    for (let i = 0; i < 1500; i++) buffer.append(line);
    buffer.append("last\n");
    const text = buffer.toString();
    expect(text.length).toBe(OUTPUT_CAP);
    expect(text.endsWith("x\nlast\n")).toBe(true);
  });
});

describe("sidecar call", () => {
  it("collects both streams line by line and completes on termination", async () => {
    const b = bridge();
    const lines: string[] = [];
    const call = sidecarCall("drovik", ["agent", "status", "--json"], {
      bridge: b.fake,
      onLine: (line, stream) => lines.push(`${stream}:${line}`),
    });
    b.answerRun(4242);
    b.emit({ event: "stdout", data: '{"enrolled":true}' });
    b.emit({ event: "stderr", data: "warning: slow disk" });
    b.emit({ event: "terminated", data: { code: 0 } });
    await expect(call).resolves.toEqual({ code: 0, stdout: '{"enrolled":true}\n', stderr: "warning: slow disk\n" });
    expect(lines).toEqual(['stdout:{"enrolled":true}', "stderr:warning: slow disk"]);
    expect(b.calls[0]).toEqual({
      command: "run_sidecar",
      args: { sidecar: "drovik", args: ["agent", "status", "--json"], onEvent: { channel: true } },
    });
    expect(runningCalls()).toBe(0);
  });

  it("passes a null exit code through", async () => {
    const b = bridge();
    const call = sidecarCall("drovik", ["logout"], { bridge: b.fake });
    b.answerRun(1);
    b.emit({ event: "terminated", data: { code: null } });
    await expect(call).resolves.toMatchObject({ code: null });
  });

  it("fails with the text of an error event", async () => {
    const b = bridge();
    const call = sidecarCall("drovik", ["logout"], { bridge: b.fake });
    b.emit({ event: "error", data: "cannot start drovik: no such file" });
    await expect(call).rejects.toThrow("cannot start drovik: no such file");
  });

  it("fails with the bridge's text when run_sidecar is refused", async () => {
    const b = bridge({ runFails: "Drovik does not run `drovik agent`: not a command the app sends" });
    await expect(sidecarCall("drovik", ["agent"], { bridge: b.fake })).rejects.toThrow(
      "Drovik does not run `drovik agent`: not a command the app sends",
    );
    expect(runningCalls()).toBe(0);
  });

  it.each([
    [20_000, ["agent", "status", "--json"], "drovik agent status --json did not finish within 20s"],
    [150_000, ["agent", "detect", "--json"], "drovik agent detect --json did not finish within 150s"],
    [1_400, ["logout"], "drovik logout did not finish within 1s"],
    [2_500, ["logout"], "drovik logout did not finish within 3s"],
  ])("a limit of %i ms reads: %s", async (limitMs, args, message) => {
    vi.useFakeTimers();
    const b = bridge();
    const call = sidecarCall("drovik", args, { bridge: b.fake, limitMs });
    const outcome = call.catch((error: Error) => error);
    b.answerRun(77);
    await vi.advanceTimersByTimeAsync(limitMs - 1);
    expect(b.calls.some((c) => c.command === "kill_sidecar")).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(((await outcome) as Error).message).toBe(message);
    expect(b.calls.at(-1)).toEqual({ command: "kill_sidecar", args: { id: 77 } });
  });

  it("a stop before the run id arrives kills the run as soon as it does", async () => {
    const b = bridge();
    const call = sidecarCall("drovik", ["login", "--browser"], { bridge: b.fake });
    const outcome = call.catch((error: Error) => error);
    await stopAllCalls();
    const error = await outcome;
    expect(error).toBeInstanceOf(SidecarStopped);
    expect(error).toMatchObject({ name: "SidecarStopped", message: "Stopped before it finished." });
    expect(b.calls.some((c) => c.command === "kill_sidecar")).toBe(false);
    b.answerRun(99);
    await flush();
    expect(b.calls.at(-1)).toEqual({ command: "kill_sidecar", args: { id: 99 } });
  });

  it("a run that cannot be killed says so on the line handler", async () => {
    const b = bridge({ killFails: "no such process" });
    const lines: string[] = [];
    const call = sidecarCall("drovik", ["login", "--browser"], {
      bridge: b.fake,
      onLine: (line, stream) => lines.push(`${stream}:${line}`),
    });
    const outcome = call.catch((error: Error) => error);
    b.answerRun(5);
    await flush();
    await stopAllCalls();
    await outcome;
    expect(lines).toEqual([
      "stderr:Could not stop drovik login --browser: no such process. It may still be running; quit Drovik to end it.",
    ]);
  });

  it("lines that arrive after a stop are not handed on", async () => {
    const b = bridge();
    const lines: string[] = [];
    const call = sidecarCall("drovik", ["login", "--browser"], { bridge: b.fake, onLine: (line) => lines.push(line) });
    const outcome = call.catch((error: Error) => error);
    b.answerRun(8);
    await flush();
    b.emit({ event: "stdout", data: "Waiting for the browser to finish…" });
    await stopAllCalls();
    b.emit({ event: "stdout", data: "still waiting" });
    b.emit({ event: "terminated", data: { code: null } });
    expect(await outcome).toBeInstanceOf(SidecarStopped);
    expect(lines).toEqual(["Waiting for the browser to finish…"]);
  });

  it("events after the call settled change nothing", async () => {
    const b = bridge();
    const call = sidecarCall("drovik", ["logout"], { bridge: b.fake });
    b.answerRun(3);
    b.emit({ event: "terminated", data: { code: 2 } });
    b.emit({ event: "error", data: "late" });
    b.emit({ event: "terminated", data: { code: 0 } });
    await expect(call).resolves.toMatchObject({ code: 2 });
  });
});

describe("done-check race", () => {
  const never = () => new Promise<never>(() => {});

  it("the check wins with a clean exit while the tool keeps running", async () => {
    let asks = 0;
    const result = await raceDoneCheck(never(), async () => ++asks >= 3, () => {}, 5);
    expect(result).toEqual({ code: 0, stdout: "", stderr: "" });
    expect(asks).toBe(3);
  });

  it("a failing check counts as not done", async () => {
    let asks = 0;
    const result = await raceDoneCheck(
      never(),
      async () => {
        asks += 1;
        if (asks < 2) throw new Error("desktop_state failed");
        return true;
      },
      () => {},
      5,
    );
    expect(result.code).toBe(0);
  });

  it("the tool exiting first decides, and the check stops asking", async () => {
    let asks = 0;
    const result = await raceDoneCheck(
      Promise.resolve({ code: 1, stdout: "", stderr: "denied\n" }),
      async () => {
        asks += 1;
        return false;
      },
      () => {},
      5,
    );
    expect(result.code).toBe(1);
    await new Promise((resolve) => setTimeout(resolve, 30));
    expect(asks).toBe(0);
  });

  it("a later failure of the tool is reported, a later stop is not", async () => {
    const late: string[] = [];
    let failTool: (error: Error) => void = () => {};
    const tool = new Promise<never>((_resolve, reject) => (failTool = reject));
    await raceDoneCheck(tool, async () => true, (error) => late.push(error.message), 5);
    failTool(new Error("login: browser closed"));
    await flush();
    expect(late).toEqual(["login: browser closed"]);

    const stopped: string[] = [];
    let stopTool: (error: Error) => void = () => {};
    const second = new Promise<never>((_resolve, reject) => (stopTool = reject));
    await raceDoneCheck(second, async () => true, (error) => stopped.push(error.message), 5);
    stopTool(new SidecarStopped());
    await flush();
    expect(stopped).toEqual([]);
  });
});
