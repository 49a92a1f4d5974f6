// The pages of an enrolled machine: "This machine" and "AI apps on this
// machine", then the maintenance panels, Activity and, from the update flows,
// the Updates and Uninstall panels.
import type { ComponentChildren } from "preact";
import { useEffect, useLayoutEffect, useRef } from "preact/hooks";
import { describeEntry, isSelectable } from "../logic/documents";
import { knownAgent } from "../logic/agents";
import { deliveryLight } from "../logic/delivery";
import { type AgentRow, TIER_TEXTS, agentsSummary } from "../logic/health";
import { collectorRemedy, removalPlan } from "../logic/maintenance";
import { workspaceAddress } from "../logic/machine";
import {
  bundleLine,
  collectorLine,
  gatewayPhrase,
  hostStatusLine,
  policyModeText,
  refusalBacklog,
  reportsTo,
  shown,
} from "../logic/status";
import { signedInLine } from "../logic/status";
import { WRAP_AGENT_URL } from "../settings";
import { confirmStep, currentAction } from "../state/actions";
import { agentStatus, host, hostAgentRows, machine, readAt } from "../state/machine";
import {
  actingOn,
  addAgent,
  agentsFound,
  scanForRows,
  cancelConfirm,
  connectPrompt,
  enterConfirm,
  removeAgent,
  restartCollector,
  useSubscription,
} from "../state/maintenance";
import { noticePlace, openAddress } from "../state/notices";
import { sessionExpired, signIn, signOut, signedIn } from "../state/wizard";
import { ActivityPanel } from "./Activity";
import { HealthBadge } from "./Badge";
import { Button, Dot, DocLink, Eyebrow } from "./bits";
import { CommandLinePanel, ToolsOutOfDatePanel, WorkspacePanel } from "./MaintenancePanels";
import { NotifySwitch } from "./NotifySwitch";
import { Outcome, from } from "./Outcome";

function busy(): boolean {
  return currentAction.value !== null;
}

function ThisMachinePanel() {
  const enrolled = host.value!;
  const state = machine.value!;
  const doc = agentStatus.value;
  const now = readAt.value;
  const light = deliveryLight(state.daemon, now);
  const rows = hostAgentRows.value;
  const address = workspaceAddress(state);
  const action = currentAction.value;
  const bundle = typeof enrolled.bundle === "object" && enrolled.bundle !== null ? (enrolled.bundle as Record<string, unknown>) : {};
  return (
    <section class="panel" aria-labelledby="machine-heading">
      {/* The page's one level-1 heading names the page, not just the machine's key. */}
      <Eyebrow kicker first silent>
        This machine
      </Eyebrow>
      <h1 class="headline mono" id="machine-heading">
        <span class="visually-hidden">This machine: </span>
        {shown(enrolled.agent_key) ?? "—"}
      </h1>
      <dl class="facts">
        <dt>Reports to</dt>
        <dd>
          <code>{reportsTo(enrolled)}</code>
        </dd>
        <dt>Status</dt>
        <dd>{hostStatusLine(enrolled)}</dd>
        <dt>Policy</dt>
        <dd>{policyModeText(bundle.mode)}</dd>
        <dt>Bundle</dt>
        <dd>{bundleLine(enrolled)}</dd>
        <dt>Collector</dt>
        <dd>{collectorLine(enrolled, state.daemon, doc)}</dd>
        <dt>Delivery</dt>
        <dd class={`delivery delivery-${light.light}`}>
          <Dot kind={light.light} label={`Status light: ${light.label}`} /> <strong>{light.label}</strong>. {light.summary}
          {refusalBacklog(state.daemon, now)}
          <RawError daemon={state.daemon} />
        </dd>
        <dt>Gateway</dt>
        <dd>{gatewayPhrase(enrolled, doc, state.daemon !== null && state.daemon !== undefined)}</dd>
        <dt>Agents</dt>
        <dd>{agentsSummary(rows)}</dd>
        <dt>Signed in</dt>
        <dd>{signedInLine(state, signedIn.value, sessionExpired.value)}</dd>
      </dl>
      {/* The summary's times change at every read; only a change of the light is announced. */}
      <p class="visually-hidden" aria-live="polite">
        Delivery: {light.label}
      </p>
      <CollectorRemedy up={state.daemon !== null && state.daemon !== undefined} />
      <div class="row">
        <Button variant="plain" onClick={() => address !== undefined && void openAddress(address)}>
          Open this workspace in Drovik
        </Button>
        {signedIn.value ? (
          <Button variant="quiet" disabled={busy()} working={action === "signout"} onClick={from("machine", signOut)}>
            Sign out
          </Button>
        ) : (
          <Button
            variant="primary"
            disabled={busy()}
            working={action === "signin"}
            workingText="Waiting for the browser…"
            onClick={from("machine", () => signIn(false))}
          >
            Sign in
          </Button>
        )}
      </div>
      <Outcome place="machine" />
      <NotifySwitch />
    </section>
  );
}

/** The collector's own words for its last error, one click away from the sentence that tells it. */
function RawError({ daemon }: { daemon: unknown }) {
  const raw = typeof daemon === "object" && daemon !== null ? (daemon as Record<string, unknown>).last_error : undefined;
  const waiting = typeof daemon === "object" && daemon !== null ? (daemon as Record<string, unknown>).spool_depth : undefined;
  if (typeof raw !== "string" || raw === "" || typeof waiting !== "number" || waiting <= 0) return null;
  return (
    <details class="raw-error">
      <summary>The collector's own words</summary>
      <code>{raw}</code>
    </details>
  );
}

/** A way out when the collector is down or stopped; a line on what to do when there is none. */
function CollectorRemedy({ up }: { up: boolean }) {
  const remedy = collectorRemedy(up, agentStatus.value?.service);
  const action = currentAction.value;
  const reporting = noticePlace.value === "collector";
  if (!remedy.restart && remedy.advice === undefined && !reporting) return null;
  return (
    <div class="collector-remedy">
      {remedy.advice !== undefined && <p>{remedy.advice}</p>}
      {(remedy.restart || action === "restart") && (
        <div class="row">
          <Button
            disabled={busy()}
            working={action === "restart"}
            workingText="Restarting…"
            onClick={from("collector", restartCollector)}
          >
            Restart collector
          </Button>
        </div>
      )}
      <Outcome place="collector" />
    </div>
  );
}

function Pill({ children, title }: { children: ComponentChildren; title?: string }) {
  return (
    <span class="pill" title={title}>
      {children}
    </span>
  );
}

function RowActions({ row }: { row: AgentRow }) {
  const enrolled = host.value!;
  const anyAction = busy();
  const action = currentAction.value;
  const mine = actingOn.value === row.key;
  if (row.kind === "custom" || !knownAgent(row.key)) return <Pill>reports its own steps</Pill>;
  if (!row.wrapped) {
    const found = agentsFound.value?.harnesses.find((entry) => entry.harness === row.key);
    if (found !== undefined && !isSelectable(found)) return <Pill>{describeEntry(found)}</Pill>;
    const canSign = signedIn.value;
    return (
      <Button
        disabled={anyAction || !canSign}
        title={canSign ? undefined : "Sign in first"}
        working={mine && action === "add"}
        aria-label={`Register ${row.label}`}
        onClick={from(`agent-${row.key}`, () => addAgent(row.key))}
      >
        Register
      </Button>
    );
  }
  const needsSignIn = !signedIn.value && !removalPlan(enrolled, row.key).last;
  const confirming = confirmStep.value === `dereg-${row.key}`;
  const connected = row.kind === "connected";
  if (confirming) {
    return (
      <>
        <Button
          variant="danger"
          disabled={anyAction || needsSignIn}
          aria-label={`${connected ? "Confirm disconnect" : "Confirm de-register"} ${row.label}`}
          onClick={from(`agent-${row.key}`, () => removeAgent(row.key))}>
          {connected ? "Confirm disconnect" : "Confirm de-register"}
        </Button>
        <Button variant="quiet" data-cancel onClick={cancelConfirm}>
          Cancel
        </Button>
      </>
    );
  }
  const removing = mine && action === "deregister";
  if (connected) {
    return (
      <Button
        variant="danger"
        disabled={anyAction || needsSignIn}
        working={removing}
        title={needsSignIn ? "Sign in first" : "Remove Drovik's entry from this app's settings"}
        aria-label={`Disconnect ${row.label}…`}
        onClick={() => enterConfirm(`dereg-${row.key}`)}
      >
        Disconnect…
      </Button>
    );
  }
  return (
    <>
      {row.subscriptionLogin && (row.key === "claude-code" || row.key === "codex") && (
        <Button
          disabled={anyAction}
          working={mine && action === "subscription"}
          title="Sign in in your browser. The gateway holds the login, and the agent holds only a run token"
          aria-label={`Use my subscription for ${row.label}`}
          onClick={from(`agent-${row.key}`, () => useSubscription(row.key))}
        >
          Use my subscription
        </Button>
      )}
      <Button
        variant="quiet"
        disabled={anyAction}
        working={mine && action === "connect"}
        title="Send one small prompt and confirm it was recorded"
        aria-label={`Run connect prompt for ${row.label}`}
        onClick={from(`agent-${row.key}`, () => connectPrompt(row.key))}
      >
        Run connect prompt
      </Button>
      <Button
        variant="danger"
        disabled={anyAction || needsSignIn}
        working={removing}
        title={needsSignIn ? "Sign in first" : undefined}
        aria-label={`De-register ${row.label}…`}
        onClick={() => enterConfirm(`dereg-${row.key}`)}
      >
        De-register…
      </Button>
    </>
  );
}

function AgentLine({ row }: { row: AgentRow }) {
  const item = useRef<HTMLLIElement>(null);
  const confirming = confirmStep.value === `dereg-${row.key}`;
  // The confirmation starts on "Cancel", so Enter does not remove the agent; Escape cancels.
  useLayoutEffect(() => {
    if (confirming) item.current?.querySelector<HTMLButtonElement>("button[data-cancel]")?.focus();
  }, [confirming]);
  const tier = TIER_TEXTS[row.tier];
  const line = [row.summary, ...row.details].filter((part) => part !== "").join(" · ");
  return (
    <li
      class={`agent${row.wrapped ? "" : " dim"}`}
      data-agent={row.key}
      ref={item}
      onKeyDown={(event) => {
        if (event.key !== "Escape" || !confirming) return;
        event.preventDefault();
        cancelConfirm();
        // The button that entered the step comes back in its place.
        requestAnimationFrame(() => item.current?.querySelector<HTMLButtonElement>("button.btn-danger")?.focus());
      }}
    >
      <div class="agent-head">
        <h3 class="agent-label">{row.label}</h3>{" "}
        <HealthBadge health={row.health} />{" "}
        {row.wrapped && <Pill title={`${tier.records} ${tier.omits}`}>{tier.label}</Pill>}
      </div>
      <p class="agent-summary">{line}</p>
      <div class="agent-tier">
        <p>Records: {tier.records}</p>
        <p>{tier.omits}</p>
      </div>
      <div class="row agent-actions">
        <RowActions row={row} />
      </div>
      <Outcome place={`agent-${row.key}`} />
    </li>
  );
}

function AgentsPanel() {
  const rows = hostAgentRows.value;
  return (
    <section class="panel" aria-labelledby="agents-heading">
      <Eyebrow id="agents-heading">AI apps on this machine</Eyebrow>
      <p>
        Every app Drovik covers here, and what each one records. A <strong>wrapped</strong> agent runs a Drovik hook,
        so every action it takes is recorded and can be refused. Drovik does not run the agent, so the record is what
        the agent reported. A <strong>connected</strong> app has no hook: Drovik serves it a toolbelt and refuses the
        calls its mandate does not allow, and sees nothing else the app does. Neither covers what the other covers.
      </p>
      <ul class="agents">
        {rows.map((row) => (
          <AgentLine key={row.key} row={row} />
        ))}
      </ul>
      <p class="aside">
        Running something else? <DocLink href={WRAP_AGENT_URL}>Wrap your own agent</DocLink> with{" "}
        <code>drovik agent run</code>. No new install is needed.
      </p>
    </section>
  );
}

/** The machine pages; the update flows hand in their Updates and Uninstall panels. */
export function MachinePage({ updates, uninstall }: { updates?: ComponentChildren; uninstall?: ComponentChildren }) {
  useEffect(() => void scanForRows(), []);
  return (
    <>
      <ThisMachinePanel />
      <AgentsPanel />
      <WorkspacePanel />
      <CommandLinePanel />
      {updates}
      <ToolsOutOfDatePanel />
      <ActivityPanel />
      {uninstall}
    </>
  );
}
