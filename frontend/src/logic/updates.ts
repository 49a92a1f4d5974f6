// Updates and removal, without the page: texts, download progress lines, the
// update checker, and the install flows with their dependencies passed in.

export const CHECK_LIMIT_MS = 30_000;
export const INSTALL_LIMIT_MS = 1_800_000;
export const FOCUS_GAP_MS = 900_000;
export const CHECK_EVERY_MS = 3_600_000;

/** What the page needs of an update handle of the update facility. */
export interface UpdateHandle {
  readonly version: string;
  readonly currentVersion?: string;
  readonly body?: string;
  download(onEvent: (event: DownloadEvent) => void, timeoutMs: number): Promise<void>;
  install(): Promise<void>;
  downloadAndInstall(onEvent: (event: DownloadEvent) => void, timeoutMs: number): Promise<void>;
  close(): Promise<void>;
}

export type DownloadEvent =
  | { event: "Started"; data?: { contentLength?: number } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished"; data?: unknown }
  | { event: string; data?: unknown };

export type CheckResult<H extends UpdateHandle = UpdateHandle> =
  | { available: true; version: string; currentVersion: string; body: string; update: H }
  | { available: false; currentVersion: string };

export interface Offer<H extends UpdateHandle = UpdateHandle> {
  version: string;
  currentVersion: string;
  update: H;
}

export interface UpdatePolicy {
  auto_update: boolean;
  blocker: string | null;
  silent: boolean;
}

export function sizeText(n: number): string {
  if (!Number.isFinite(n) || n < 0) return "?";
  if (n < 1024) return `${Math.round(n)} B`;
  if (n < 1048576) return `${Math.round(n / 1024)} KB`;
  return `${(n / 1048576).toFixed(1)} MB`;
}

export function versionCaption(result: CheckResult): string {
  return result.available ? `v${result.version} available` : `up to date (v${result.currentVersion})`;
}

export type CollectorRestart = { ok: true; outcome: string } | { ok: false; error: string };

export function collectorRestartMessage(result: CollectorRestart): string | null {
  if (!result.ok) {
    return `The collector did not restart, so it runs the old build until you sign out or run drovik agent enroll: ${result.error}`;
  }
  return result.outcome === "restarted" ? "Restarted the collector on the new build." : null;
}

export function finishingHint(platform: unknown): string {
  if (platform === "macos") return "Drag Drovik from Applications to the Trash to finish.";
  if (platform === "windows") return "Remove Drovik from Settings › Apps to finish.";
  return "Remove the package (apt/dnf) or delete the AppImage to finish.";
}

export function revokeNote(agentKey: string): string {
  return `The revoke for ${agentKey} did not reach Drovik, so the Runs page still lists this machine as active. Revoke it there.`;
}

export interface RemovalResult {
  removed: string[];
  left: string[];
  pending_revoke?: { agent_key: string } | null;
}

export function removalSummary(result: RemovalResult, hint: string): string {
  const key = result.pending_revoke?.agent_key;
  const note = key !== undefined ? ` ${revokeNote(key)}` : "";
  const n = result.removed.length;
  if (n === 0 && result.left.length === 0) return `Nothing of Drovik's was left on this machine.${note} ${hint}`;
  const removed = `Removed ${n} item${n === 1 ? "" : "s"} from this machine.`;
  if (result.left.length === 0) return `${removed}${note} ${hint}`;
  return `${removed} Still on this machine: ${result.left.join(". ")}.${note} ${hint}`;
}

/** Turns the download events of one download into Activity lines. */
export class ProgressLines {
  private received = 0;
  private total: number | null = null;
  private lastMark = -1;

  line(event: DownloadEvent): string | null {
    switch (event.event) {
      case "Started": {
        const length = (event.data as { contentLength?: unknown } | undefined)?.contentLength;
        this.received = 0;
        this.lastMark = -1;
        this.total = typeof length === "number" ? length : null;
        return this.total === null ? "Downloading…" : `Downloading ${sizeText(this.total)}…`;
      }
      case "Progress": {
        const chunk = (event.data as { chunkLength?: unknown } | undefined)?.chunkLength;
        this.received += typeof chunk === "number" ? chunk : 0;
        if (this.total !== null && this.total > 0) {
          const percent = Math.min(100, Math.floor((this.received / this.total) * 100));
          const mark = percent - (percent % 10);
          if (mark <= this.lastMark) return null;
          this.lastMark = mark;
          return `  ${mark}% · ${sizeText(this.received)} of ${sizeText(this.total)}`;
        }
        const mebibytes = Math.floor(this.received / 1048576);
        const mark = mebibytes - (mebibytes % 10);
        if (mark <= this.lastMark) return null;
        this.lastMark = mark;
        return `  ${sizeText(this.received)} received`;
      }
      case "Finished":
        return `Downloaded ${sizeText(this.received)}; verifying the signature and installing…`;
      default:
        return null;
    }
  }

  /** How far the download is, for the place where the install was started: "40% · 4.0 MB of 10.0 MB". */
  get short(): string {
    if (this.total !== null && this.total > 0) {
      const percent = Math.min(100, Math.floor((this.received / this.total) * 100));
      return `${percent}% · ${sizeText(this.received)} of ${sizeText(this.total)}`;
    }
    return `${sizeText(this.received)} received`;
  }
}

/** The error notice of a failed manual install: what failed, that nothing changed, and what to do next. */
export function installFailedMessage(error: string): string {
  return `Update failed: ${error}. This version keeps running and was not replaced. Press Install to try again; if it fails again, check your connection, or download the new version from the Drovik website.`;
}

/** Asks the update facility once, for the running version. */
export async function askFacility<H extends UpdateHandle>(
  check: (limitMs: number) => Promise<H | null>,
  running: string,
): Promise<CheckResult<H>> {
  const update = await check(CHECK_LIMIT_MS);
  if (!update) return { available: false, currentVersion: running };
  return {
    available: true,
    version: update.version,
    currentVersion: update.currentVersion ?? running,
    body: update.body ?? "",
    update,
  };
}

export interface CheckerDeps<H extends UpdateHandle> {
  running: string;
  ask(): Promise<CheckResult<H>>;
  now(): number;
  /** An install or a manual check is under way. */
  paused(): boolean;
  completed(): void;
  failed(text: string): void;
  offer(offer: Offer<H>): void | Promise<void>;
}

/**
 * Checks at start, every hour and on window focus (at most every 15 minutes),
 * never two at once, and offers each version at most once in its life.
 */
export class UpdateChecker<H extends UpdateHandle> {
  private lastCheck = -Infinity;
  private inFlight: Promise<void> | null = null;
  private stopped = false;
  private readonly seen = new Set<string>();

  constructor(private readonly deps: CheckerDeps<H>) {}

  check(): Promise<void> {
    if (this.inFlight) return this.inFlight;
    if (this.stopped || this.deps.paused()) return Promise.resolve();
    this.lastCheck = this.deps.now();
    this.inFlight = this.run().finally(() => (this.inFlight = null));
    return this.inFlight;
  }

  onFocus(): Promise<void> {
    if (this.deps.now() - this.lastCheck < FOCUS_GAP_MS) return Promise.resolve();
    return this.check();
  }

  /** A version the user checked for or installed by hand is never offered again. */
  markHandled(version: string): void {
    this.seen.add(version);
  }

  stop(): void {
    this.stopped = true;
  }

  private async run(): Promise<void> {
    let result: CheckResult<H>;
    try {
      result = await this.deps.ask();
    } catch (error) {
      if (!this.stopped) this.deps.failed(error instanceof Error ? error.message : String(error));
      return;
    }
    if (!this.stopped) this.deps.completed();
    if (!result.available) return;
    if (
      this.stopped ||
      result.version === this.deps.running ||
      this.seen.has(result.version) ||
      this.deps.paused()
    ) {
      await result.update.close().catch(() => {});
      return;
    }
    this.seen.add(result.version);
    await this.deps.offer({ version: result.version, currentVersion: result.currentVersion, update: result.update });
  }
}

/** Caption state of a check error: shown only over an empty caption, cleared by the next good check. */
/** The header's caption after a failed automatic check: one short line; the reason goes on hover, focus and the log. */
export const CHECK_FAILED_CAPTION = "automatic update check failed";

export class CheckErrorCaption {
  private shown: string | null = null;

  failed(caption: string | null, _error: string): string | null {
    if (caption !== null && caption !== "") return caption;
    this.shown = CHECK_FAILED_CAPTION;
    return this.shown;
  }

  completed(caption: string | null): string | null {
    if (caption !== null && caption === this.shown) {
      this.shown = null;
      return null;
    }
    return caption;
  }
}

export const CONFIRM_GUARD_MS = 500;

/** Whether a confirming click counts: not within 500 ms of the step being set. */
export function confirmClickCounts(stepSetAtMs: number, nowMs: number): boolean {
  return nowMs - stepSetAtMs >= CONFIRM_GUARD_MS;
}
