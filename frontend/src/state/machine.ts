// The machine as last read: desktop_state every poll, the agent status
// document every fourth read and after actions. A late answer never
// overwrites a newer one.
import { batch, computed, signal } from "@preact/signals";
import { errorText, invoke } from "../bridge";
import { type AgentStatus, parseAgentStatus } from "../logic/documents";
import { agentRows } from "../logic/health";
import { type DesktopState, type MachineFacts, activeHost, hostAgents, withoutCollector } from "../logic/machine";
import { LatestWins, PollSchedule, dedupeNotice } from "../logic/reader";
import { shareUnchanged } from "../logic/share";
import { sidecarCall } from "../logic/sidecar";
import { toolsTransient } from "../logic/wizard";
import { errorNotice, setReadError } from "./notices";

const AGENT_STATUS_LIMIT_MS = 20_000;

// Each answer keeps the objects of the last one wherever nothing changed, so a
// component re-renders only when what it reads did.
export const machine = signal<DesktopState | null>(null);
export const agentStatus = signal<AgentStatus | null>(null);
/** When the machine was last read: the "now" of every relative time on the page. */
export const readAt = signal(Date.now());
/** Whether the page shows the wizard; decided by the first read, changed by "Set up again". */
export const wizardMode = signal<boolean | null>(null);

export const host = computed(() => activeHost(machine.value));
export const hostAgentIds = computed(() => hostAgents(host.value));
export const transient = computed(() => toolsTransient(machine.value));
export const stateRead = computed(() => machine.value !== null);
export const hostError = computed(() => machine.value?.host_error ?? null);
export const collectorAnswers = computed(() => machine.value?.daemon != null);
/** The rows of "AI apps on this machine" as of the last read; its summary counts the same rows. */
export const hostAgentRows = computed(() => agentRows(host.value, agentStatus.value, machine.value?.daemon, readAt.value));

/** The machine without the collector's answer, which changes at every read; the same object while the rest stays. */
export const machineFacts = (() => {
  let last: MachineFacts | null = null;
  return computed(() => (last = shareUnchanged(last, withoutCollector(machine.value))));
})();

let lastAgentStatusFailure: string | null = null;
// Whether a user action runs; the action runner sits above this file and is
// handed in by startPolling.
let actionInFlight: () => boolean = () => false;

type ReadResult = { state: DesktopState; agent?: { ok: true; doc: AgentStatus | null } | { ok: false; text: string } };

async function readAgentStatus(): Promise<AgentStatus | null> {
  const result = await sidecarCall("drovik", ["agent", "status", "--json"], { limitMs: AGENT_STATUS_LIMIT_MS });
  const doc = parseAgentStatus(result.stdout);
  if (doc) return doc;
  const message = result.stderr.trim();
  if (message !== "" || result.code !== 0) {
    throw new Error(
      message ||
        `Reading this machine's status exited ${result.code ?? "?"} without a document. Run drovik agent status in a terminal to see why.`,
    );
  }
  return null;
}

async function readMachine(): Promise<ReadResult> {
  const wantsAgentStatus = schedule.takeAgentStatusRequest();
  const state = await invoke<DesktopState>("desktop_state");
  if (!activeHost(state)) return { state, agent: { ok: true, doc: null } };
  if (!wantsAgentStatus || actionInFlight()) return { state };
  try {
    return { state, agent: { ok: true, doc: await readAgentStatus() } };
  } catch (error) {
    return { state, agent: { ok: false, text: `Reading this machine's status failed: ${errorText(error)}` } };
  }
}

function onMachine(result: ReadResult): void {
  batch(() => {
    readAt.value = Date.now();
    machine.value = shareUnchanged(machine.peek(), result.state);
    const enrolled = activeHost(result.state) !== undefined;
    if (wizardMode.value === null) wizardMode.value = !enrolled;
    const agent = result.agent;
    if (!agent) return;
    agentStatus.value = agent.ok ? shareUnchanged(agentStatus.peek(), agent.doc) : null;
    if (agent.ok && !enrolled) return;
    const failure = agent.ok ? null : agent.text;
    setReadError(dedupeNotice(errorNotice.value, lastAgentStatusFailure, failure));
    lastAgentStatusFailure = failure;
  });
}

const reader = new LatestWins<ReadResult>(readMachine, onMachine, (error) => setReadError(errorText(error)));
// Hidden or minimised, WebKit reports the page hidden.
const schedule = new PollSchedule(reader, () => globalThis.document?.visibilityState === "hidden");

export function refresh(withAgentStatus: boolean): Promise<void> {
  return schedule.refresh(withAgentStatus);
}

/** Drops the answer of any read under way: an action is about to change the machine. */
export function invalidateReads(): void {
  reader.invalidate();
}

/** Starts the reads; the agent status document is not read while `isActionInFlight` says an action runs. */
export function startPolling(isActionInFlight: () => boolean): () => void {
  actionInFlight = isActionInFlight;
  schedule.start();
  return () => schedule.stop();
}
