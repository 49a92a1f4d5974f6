// Reading the machine state: the latest-wins guard, the polling schedule and
// the rule that keeps one agent-status failure from nagging.

/**
 * Runs reads whose answers may arrive out of order; only the newest read's
 * answer is handed on, so a slow read can never overwrite a newer picture.
 */
export class LatestWins<T> {
  private generation = 0;
  private inFlight: Promise<void> | undefined;

  constructor(
    private readonly read: () => Promise<T>,
    private readonly onResult: (value: T) => void,
    private readonly onError: (error: unknown) => void,
  ) {}

  /** Unforced polls share the read in flight instead of starting another. */
  poll(force = false): Promise<void> {
    if (!force && this.inFlight) return this.inFlight;
    return this.start();
  }

  /** Drops the answer of any read already under way. */
  invalidate(): void {
    this.generation += 1;
    this.inFlight = undefined;
  }

  private start(): Promise<void> {
    this.generation += 1;
    const mine = this.generation;
    let attempt: Promise<T>;
    try {
      attempt = this.read();
    } catch (error) {
      attempt = Promise.reject(error);
    }
    const settled: Promise<void> = attempt
      .then(
        (value) => {
          if (this.generation === mine) this.onResult(value);
        },
        (error: unknown) => {
          if (this.generation === mine) this.onError(error);
        },
      )
      .finally(() => {
        if (this.inFlight === settled) this.inFlight = undefined;
      });
    this.inFlight = settled;
    return settled;
  }
}

export const POLL_INTERVAL_MS = 5000;
export const AGENT_STATUS_EVERY = 4;

/**
 * The polling schedule: a tick every 5 s, the agent status on every fourth. A
 * request for the agent status stays pending until a read starts and takes it.
 */
export class PollSchedule {
  private ticksSinceAgentStatus = 0;
  private agentStatusWanted = false;
  private timer: ReturnType<typeof setInterval> | undefined;

  /**
   * `hidden` says whether the window is hidden or minimised: the agent status
   * then only shows on pages nobody sees, so its tool run waits for the first
   * tick after the window shows again, and the fourth-tick count restarts there.
   */
  constructor(
    private readonly reader: Pick<LatestWins<unknown>, "poll">,
    private readonly hidden: () => boolean = () => false,
  ) {}

  /** Called by the read operation as it starts. */
  takeAgentStatusRequest(): boolean {
    const wanted = this.agentStatusWanted;
    this.agentStatusWanted = false;
    return wanted;
  }

  refresh(withAgentStatus: boolean): Promise<void> {
    if (withAgentStatus) this.agentStatusWanted = true;
    return this.reader.poll(true);
  }

  tick(): Promise<void> {
    this.ticksSinceAgentStatus += 1;
    if (this.ticksSinceAgentStatus >= AGENT_STATUS_EVERY && !this.hidden()) {
      this.ticksSinceAgentStatus = 0;
      this.agentStatusWanted = true;
    }
    return this.reader.poll(false);
  }

  start(): void {
    void this.refresh(true);
    this.timer = setInterval(() => void this.tick(), POLL_INTERVAL_MS);
  }

  stop(): void {
    clearInterval(this.timer);
    this.timer = undefined;
  }
}

/**
 * The error notice after an agent-status read. `shown` is the notice now on
 * screen, `last` the previous read's failure text, `failure` this read's (none
 * on success). A failure already seen is not shown again once it went away.
 */
export function dedupeNotice(shown: string | null, last: string | null, failure: string | null): string | null {
  if (failure === null) return last !== null && shown === last ? null : shown;
  return failure === last ? shown : failure;
}
