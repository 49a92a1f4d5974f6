// The bodies shown outside the wizard: a short summary of an enrolled machine,
// the not-set-up view, and the one for an enrollment file that cannot be read.
import { agentLabels } from "../logic/agents";
import { collectorPhrase, text, workspaceAddress } from "../logic/machine";
import { currentAction } from "../state/actions";
import { host, hostAgentIds, machine } from "../state/machine";
import { openAddress, statusNotice } from "../state/notices";
import { revokeNote } from "../logic/updates";
import { pendingRevokeKey, removed, setUpAgain } from "../state/updates";
import { ActivityPanel } from "./Activity";
import { UninstallPanel } from "./Uninstall";
import { UpdatesPanel } from "./Updates";
import { Button, Eyebrow } from "./bits";

export function MachineSummary() {
  const enrolled = host.value!;
  const state = machine.value!;
  const address = workspaceAddress(state);
  const agents = hostAgentIds.value;
  return (
    <>
      <section class="panel" aria-labelledby="machine-heading">
        <Eyebrow kicker first>
          This machine
        </Eyebrow>
        <h1 class="headline mono" id="machine-heading">
          {text(enrolled.agent_key)}
        </h1>
        <dl class="facts">
          <dt>Reports to</dt>
          <dd>
            <code>
              {String(enrolled.org_slug)}/{String(enrolled.workspace_slug)}
            </code>
          </dd>
          <dt>Collector</dt>
          <dd>{collectorPhrase(state.daemon != null, enrolled.port)}</dd>
          <dt>Agents</dt>
          <dd>{agents.length > 0 ? agentLabels(agents) : "none registered"}</dd>
        </dl>
        <div class="row">
          <Button variant="plain" onClick={() => address !== undefined && void openAddress(address)}>
            Open this workspace in Drovik
          </Button>
        </div>
      </section>
      <ActivityPanel />
      <UpdatesPanel />
      <UninstallPanel />
    </>
  );
}

export function NotSetUp() {
  const revoked = machine.value?.host;
  const revokedKey = revoked && typeof revoked.revoked_at === "string" ? text(revoked.agent_key) : undefined;
  const status = statusNotice.value;
  const pending = pendingRevokeKey.value;
  const pendingNote = pending !== null ? revokeNote(pending) : null;
  return (
    <>
      <section class="panel" aria-labelledby="not-set-up-heading">
        <h1 class="headline" id="not-set-up-heading">
          {removed.value ? "Drovik was removed from this machine" : "Drovik is no longer set up on this machine"}
        </h1>
        <p role="status">{status ?? "Run the setup again to register your agents."}</p>
        {revokedKey !== undefined && (
          <p>
            This machine was unenrolled while offline. {revokedKey} still shows as active on the Runs page until the
            revoke goes through: sign in and uninstall, or revoke it from the Runs page.
          </p>
        )}
        {revokedKey === undefined && pendingNote !== null && !(status ?? "").includes(pendingNote) && <p>{pendingNote}</p>}
        <div class="row">
          <Button variant="primary" disabled={currentAction.value !== null} onClick={setUpAgain}>
            Set up again
          </Button>
        </div>
      </section>
      <ActivityPanel />
      <UninstallPanel />
    </>
  );
}

export function EnrollmentUnreadable() {
  const state = machine.value!;
  return (
    <section class="panel panel-error" aria-labelledby="unreadable-label">
      <Eyebrow kicker first id="unreadable-label">
        Enrollment file unreadable
      </Eyebrow>
      <h1 class="headline">
        This machine's enrollment could not be read
      </h1>
      <p>
        {state.host_path}: {state.host_error}. The machine may still be enrolled, so setup is not offered here, because
        it would write over that file. Run <code>drovik agent status</code> in a terminal to see what is in place, or{" "}
        <code>drovik agent unenroll --all</code> to remove it, then reopen Drovik.
      </p>
    </section>
  );
}
