// The five setup steps. Each shows its body only while it is the current one.
import type { ComponentChildren } from "preact";
import { useLayoutEffect, useRef } from "preact/hooks";
import { agentLabel, agentLabels, knownAgent } from "../logic/agents";
import { describeEntry, isSelectable } from "../logic/documents";
import { collectorPhrase, enforcementPhrase, text, workspaceAddress } from "../logic/machine";
import { isEditorOnly, transientText } from "../logic/wizard";
import {
  CLAUDE_DESKTOP_DOWNLOAD_URL,
  CURSOR_INSTALL_URL,
  NIMBRA_INSTALL_URL,
  WRAP_AGENT_URL,
} from "../settings";
import { currentAction, stopActions } from "../state/actions";
import { collectorAnswers, host, hostAgentIds, machineFacts, transient, wizardMode } from "../state/machine";
import { linkTools } from "../state/maintenance";
import { activityLog, openAddress } from "../state/notices";
import {
  detectReport,
  firstRun,
  firstRunAgents,
  firstRunDone,
  firstRunResults,
  orgInUse,
  outcomeSeen,
  register,
  registrationResult,
  registrationSelection,
  report,
  rescan,
  scanError,
  scanning,
  selectsLocked,
  sessionExpired,
  signIn,
  signOut,
  step,
  targetChosen,
  toggleFirstRun,
  toggleRegistration,
  workspaceInUseNow,
  workspaces,
} from "../state/wizard";
import { ActivityPanel } from "./Activity";
import { Button, ButtonRow, DocLink, Eyebrow, Spinner } from "./bits";
import { Notices, useReveal } from "./Notices";
import { OrgWorkspacePickers } from "./Pickers";

const STEPS = [
  "Authenticate with Drovik",
  "Select an organization and workspace",
  "Register the agents on this machine",
  "Confirmation",
  "Record a first run",
];

const INSTALL_HINTS = [
  "npm i -g @anthropic-ai/claude-code",
  "npm i -g @openai/codex",
  `curl ${CURSOR_INSTALL_URL} -fsS | bash`,
  `curl -fsSL ${NIMBRA_INSTALL_URL} | sh`,
  CLAUDE_DESKTOP_DOWNLOAD_URL,
];

// Space left between the sticky header and a step brought into view.
const STEP_GAP_PX = 12;

function busy(): boolean {
  return currentAction.value !== null;
}

function Step({ n, summary, children }: { n: number; summary?: ComponentChildren; children?: ComponentChildren }) {
  const current = step.value;
  const state = n === current ? "active" : n < current ? "done" : "todo";
  const badge = state === "done" && n !== 5 ? "✓" : String(n);
  return (
    <li class={`step step-${state}`} aria-current={state === "active" ? "step" : undefined}>
      <span class="badge" aria-hidden="true">
        {badge}
      </span>
      <div class="step-main">
        <h2 class="step-title" id={`step-${n}-title`} tabIndex={-1}>
          {STEPS[n - 1]}
          {state === "done" && <span class="visually-hidden"> (done)</span>}
        </h2>
        {state === "active" && <div class="step-body">{children}</div>}
        {state === "done" && summary !== undefined && <p class="step-summary">{summary}</p>}
      </div>
    </li>
  );
}

function SignInStep() {
  const config = machineFacts.value?.config;
  const action = currentAction.value;
  return (
    <Step n={1} summary={`Signed in · ${config?.api_url ?? ""}`}>
      {sessionExpired.value && (
        <p class="notice notice-warning">
          The saved session for {config?.org_slug ?? "your organization"} has expired.
        </p>
      )}
      <p>
        Sign in opens your browser. Come back here when it says you are done. New to Drovik? Create an account. You
        name your organization and first workspace, then land back here.
      </p>
      <ButtonRow>
        <Button
          variant="primary"
          disabled={busy()}
          working={action === "signin"}
          workingText="Waiting for the browser…"
          onClick={() => void signIn(false)}
        >
          Sign in
        </Button>
        <Button
          disabled={busy()}
          working={action === "signup"}
          workingText="Waiting for the browser…"
          onClick={() => void signIn(true)}
        >
          Create an account
        </Button>
        {(action === "signin" || action === "signup") && (
          <Button variant="quiet" onClick={stopActions}>
            Stop
          </Button>
        )}
      </ButtonRow>
      <Notices reveal />
    </Step>
  );
}

function TargetStep() {
  const org = orgInUse.value;
  const workspace = workspaceInUseNow.value;
  const workspaceList = workspaces.value;
  const locked = selectsLocked.value;
  const enrolled = host.value;
  const summary = (
    <>
      <code class="value">
        {text(enrolled?.org_slug) ?? org}/{text(enrolled?.workspace_slug) ?? workspace}
      </code>
      {step.value === 3 && (
        <>
          {" · "}
          <Button variant="quiet" disabled={busy()} onClick={() => (targetChosen.value = false)}>
            change
          </Button>
        </>
      )}
    </>
  );
  return (
    <Step n={2} summary={summary}>
      <p>Only the organizations and workspaces you belong to are listed. This is where the machine's sessions are recorded.</p>
      <ButtonRow class="pickers">
        <OrgWorkspacePickers />
      </ButtonRow>
      <ButtonRow>
        <Button
          variant="primary"
          disabled={locked || org === undefined || workspace === undefined || workspaceList === null}
          onClick={() => (targetChosen.value = true)}
        >
          Continue
        </Button>
        <Button
          variant="quiet"
          disabled={busy()}
          working={currentAction.value === "signout"}
          onClick={() => void signOut()}
        >
          Sign out
        </Button>
      </ButtonRow>
      <Notices reveal />
    </Step>
  );
}

function RegisterStep() {
  const found = report.value;
  const selection = registrationSelection.value ?? [];
  const action = currentAction.value;
  const result = registrationResult.value;
  const scanRunning = scanning.value;
  let listing: ComponentChildren;
  if (scanError.value !== null && !scanRunning) {
    listing = <p>The scan did not finish, so it is not known which agents are installed. Rescan to try again.</p>;
  } else if (scanRunning || !found) {
    listing = (
      <p class="waiting">
        <Spinner /> Scanning this machine…
      </p>
    );
  } else {
    listing = (
      <ul class="choices" role="list">
        {found.harnesses.map((entry) => (
          <li key={entry.harness} class={isSelectable(entry) ? "choice" : "choice dim"}>
            <input
              type="checkbox"
              id={`register-${entry.harness}`}
              checked={selection.includes(entry.harness)}
              disabled={!isSelectable(entry) || busy()}
              onChange={(event) => toggleRegistration(entry.harness, event.currentTarget.checked)}
            />
            <label for={`register-${entry.harness}`}>
              <span class="choice-label">{entry.label}</span>
              <span class="choice-detail">{describeEntry(entry)}</span>
            </label>
          </li>
        ))}
      </ul>
    );
  }
  // The failure shows below the button that was pressed, and is brought into view.
  const failureRef = useReveal<HTMLDivElement>(result && !result.ok ? result : null);
  const noneFound = found && !scanRunning && !found.harnesses.some((entry) => entry.installed);
  return (
    <Step n={3} summary={`${agentLabels(hostAgentIds.value)} · hooks written`}>
      <p>
        Drovik looks for the agents it can govern and, with your go-ahead, writes its hooks into their settings. Untick
        any you do not want recorded.
      </p>
      {listing}
      {noneFound && (
        <div class="notice">
          <p>None of the agents above was found on this machine. Install one, then rescan: </p>
          <ul class="commands" role="list">
            {INSTALL_HINTS.map((hint) => (
              <li key={hint}>
                <code class="command">{hint}</code>
              </li>
            ))}
          </ul>
        </div>
      )}
      {transient.value && (
        <p class="notice">
          {transientText(machineFacts.value?.platform ?? "")}{" "}
          <Button
            variant="quiet"
            disabled={busy()}
            working={action === "cli"}
            workingText="Copying…"
            onClick={() => void linkTools()}
          >
            Keep the tools
          </Button>
        </p>
      )}
      <ButtonRow>
        <Button
          variant="primary"
          disabled={busy() || scanRunning || transient.value || selection.length === 0}
          working={action === "enroll"}
          workingText="Registering…"
          onClick={() => void register()}
        >
          Yes, register {selection.length === 0 ? "agents" : agentLabels(selection)} with Drovik
        </Button>
        <Button variant="quiet" disabled={busy() || scanRunning} onClick={rescan}>
          Rescan
        </Button>
      </ButtonRow>
      <Notices reveal />
      {result && !result.ok && (
        <div class="box box-error" role="alert" ref={failureRef}>
          <span class="box-mark" aria-hidden="true">
            ✕
          </span>
          <div>
            <p class="box-title">Registration failed</p>
            <p class="box-detail">{result.detail}</p>
            <p>
              Fix what the message names (a missing role in the org, no network, an agent not on PATH), then try again.
              The full output is in Activity below.
            </p>
          </div>
        </div>
      )}
      <p class="aside">
        Running something else? <DocLink href={WRAP_AGENT_URL}>Wrap your own agent</DocLink> with{" "}
        <code class="command">drovik agent run</code> once this machine is set up.
      </p>
    </Step>
  );
}

function ConfirmStep() {
  const enrolled = host.value;
  const agentKey = text(enrolled?.agent_key) ?? "";
  const result = registrationResult.value;
  const harnesses = Array.isArray(enrolled?.harnesses) ? enrolled.harnesses : [];
  return (
    <Step
      n={4}
      summary={
        <>
          Registered as <code>{agentKey}</code>
        </>
      }
    >
      {enrolled && (
        <div class="box box-ok" role="status">
          <span class="box-mark" aria-hidden="true">
            ✓
          </span>
          <div>
            <p class="box-title">
              This machine now reports to Drovik as <code>{agentKey}</code>
            </p>
            <p>
              {result?.detail ?? `${agentLabels(hostAgentIds.value)} registered.`} Reports to{" "}
              <code class="value">
                {String(enrolled.org_slug)}/{String(enrolled.workspace_slug)}
              </code>
              ; collector {collectorPhrase(collectorAnswers.value, enrolled.port)};{" "}
              {enforcementPhrase(harnesses)}.
            </p>
          </div>
        </div>
      )}
      <ButtonRow>
        <Button variant="primary" disabled={busy()} onClick={() => (outcomeSeen.value = true)}>
          Continue
        </Button>
      </ButtonRow>
      <Notices reveal />
    </Step>
  );
}

function rowStatus(id: string): string {
  if (knownAgent(id)?.kind === "gateway") return "connected · reports when you use it";
  if (isEditorOnly(id, report.value)) return "reports when you use the editor";
  const result = firstRunResults.value.get(id);
  if (result) return result.ok ? `recorded · ${result.seq ?? "?"} events sealed` : `failed · ${result.detail}`;
  if (currentAction.value === "connect") return "running…";
  return "ready";
}

function FirstRunStep() {
  const drive = firstRunAgents.value;
  const done = firstRunDone.value;
  const running = currentAction.value === "connect";
  const address = workspaceAddress(machineFacts.value);
  return (
    <Step n={5}>
      {drive.length > 0 ? (
        <p>
          Drovik sends each wrapped agent one small prompt ("reply OK") and confirms the run was recorded and sealed.
          That is your first data in the workspace.
        </p>
      ) : (
        <p>
          Nothing here to drive. A first run sends one prompt through an agent's command line, and no agent you
          registered has one here. A connected app reports through Drovik's MCP gateway, and the Cursor editor through
          ~/.cursor/hooks.json. Each reports the first time you use it. Open the workspace and watch it arrive.
        </p>
      )}
      <ul class="choices" role="list">
        {hostAgentIds.value.map((id) => {
          const plain = knownAgent(id)?.kind === "gateway" || isEditorOnly(id, report.value);
          return (
            <li key={id} class="choice">
              {plain ? (
                <span class="choice-label">{agentLabel(id)}</span>
              ) : (
                <>
                  <input
                    type="checkbox"
                    id={`run-${id}`}
                    checked={drive.includes(id)}
                    disabled={currentAction.value !== null}
                    onChange={(event) => toggleFirstRun(id, event.currentTarget.checked)}
                  />
                  <label for={`run-${id}`} class="choice-label">
                    {agentLabel(id)}
                  </label>
                </>
              )}
              <span class="choice-detail" data-agent={id}>
                {rowStatus(id)}
              </span>
            </li>
          );
        })}
      </ul>
      <ButtonRow>
        {drive.length > 0 && (
          <Button
            variant={done ? "plain" : "primary"}
            disabled={busy()}
            working={running}
            workingText="Running…"
            onClick={() => void firstRun()}
          >
            {done ? "Run again" : "Yes, run the connect prompt"}
          </Button>
        )}
        <Button
          variant={done || drive.length === 0 ? "primary" : "plain"}
          disabled={(drive.length > 0 && !done) || address === undefined}
          onClick={() => address !== undefined && void openAddress(address)}
        >
          Open this workspace in Drovik
        </Button>
        <Button variant="quiet" disabled={busy()} onClick={() => (wizardMode.value = false)}>
          {done ? "Finish" : "Skip for now"}
        </Button>
      </ButtonRow>
      <Notices reveal />
    </Step>
  );
}

/**
 * After the step changes, brings the new step in below the sticky header and
 * moves focus to its heading, so keyboard and screen-reader users carry on there.
 */
function useFollowStep(current: number) {
  const seen = useRef(current);
  useLayoutEffect(() => {
    if (seen.current === current) return;
    seen.current = current;
    const heading = document.getElementById(`step-${current}-title`);
    const item = heading?.closest("li");
    if (!heading || !item) return;
    const headerBottom = () => document.querySelector("header")?.getBoundingClientRect().bottom ?? 0;
    window.scrollBy(0, item.getBoundingClientRect().top - headerBottom() - STEP_GAP_PX);
    heading.focus({ preventScroll: true });
    // A notice of the new step that scrolls itself into view afterwards must not
    // push the heading under the header.
    const frame = requestAnimationFrame(() => {
      const above = headerBottom() + STEP_GAP_PX - item.getBoundingClientRect().top;
      if (above > 0) window.scrollBy(0, -above);
    });
    return () => cancelAnimationFrame(frame);
  }, [current]);
}

export function Wizard() {
  const showActivity = activityLog.value.length > 0 || step.value >= 3;
  useFollowStep(step.value);
  return (
    <>
      <section class="wizard" aria-labelledby="wizard-heading">
        <Eyebrow kicker first>
          Set up this machine
        </Eyebrow>
        <h1 id="wizard-heading">Put your agents under Drovik control</h1>
        <p class="lede">Five steps, a few minutes. Nothing here needs the terminal.</p>
        <ol class="steps" role="list">
          <SignInStep />
          <TargetStep />
          <RegisterStep />
          <ConfirmStep />
          <FirstRunStep />
        </ol>
      </section>
      {showActivity && <ActivityPanel />}
    </>
  );
}
