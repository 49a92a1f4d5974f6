// Panels that change the machine: the workspace it reports to, the command-line
// links, and the hooks or collector that run another copy of the tools.
import { hookDriftMessage, launchMessage, linksPresent, reapplyFailure, targetDiffers } from "../logic/maintenance";
import { currentAction } from "../state/actions";
import { host, machineFacts } from "../state/machine";
import { errorNotice, noticePlace, statusNotice } from "../state/notices";
import { alsoDefault, linkedByHand, linkTools, reapply, reassign, removeLinks, resetTarget } from "../state/maintenance";
import {
  chosenOrg,
  chosenWorkspace,
  orgChangedNoWorkspace,
  orgInUse,
  signedIn,
  workspaceInUseNow,
} from "../state/wizard";
import { Button, Eyebrow } from "./bits";
import { OrgWorkspacePickers } from "./Pickers";
import { Outcome, from } from "./Outcome";

function busy(): boolean {
  return currentAction.value !== null;
}

export function WorkspacePanel() {
  const enrolled = host.value!;
  const isIn = signedIn.value;
  const changedNoWorkspace = orgChangedNoWorkspace.value;
  const differs = targetDiffers(enrolled, {
    chosenOrg: chosenOrg.value,
    chosenWorkspace: chosenWorkspace.value,
    orgChangedWithoutWorkspace: changedNoWorkspace,
  });
  const org = orgInUse.value ?? "";
  const workspace = workspaceInUseNow.value;
  const applying = currentAction.value === "apply";
  return (
    <section class="panel" aria-labelledby="workspace-heading">
      <Eyebrow id="workspace-heading">Workspace</Eyebrow>
      <p>
        Where this machine's sessions land. Changing it moves this machine's enrollment to the new workspace; the device
        key, port and hooks stay.
      </p>
      <div class="row pickers">
        <OrgWorkspacePickers />
        {!isIn && <span class="pill">sign in to change</span>}
        {isIn && changedNoWorkspace && <span class="pill">pick a workspace in {org}</span>}
      </div>
      {(differs || changedNoWorkspace) && (
        <div class="row">
          <Button
            variant="primary"
            disabled={busy() || !isIn || changedNoWorkspace}
            working={applying}
            workingText="Applying…"
            onClick={from("workspace", reassign)}
          >
            {workspace === undefined ? `Reassign to ${org}/…` : `Reassign to ${org}/${workspace}`}
          </Button>
          <label class="check">
            <input
              type="checkbox"
              id="also-default"
              checked={alsoDefault.value}
              onChange={(event) => (alsoDefault.value = event.currentTarget.checked)}
            />
            <span>also make it the CLI default</span>
          </label>
          <Button variant="quiet" onClick={resetTarget}>
            Reset
          </Button>
        </div>
      )}
      <Outcome place="workspace" />
    </section>
  );
}

/**
 * Where a tool is found. The lookup reads this app's own PATH, which was set
 * when the app started and which linking cannot change, so links made since
 * are told as what new terminals find.
 */
function ToolPlace({ found, present, dir, name }: { found: string | null; present: boolean; dir: string; name: string }) {
  if (found) return <code>{found}</code>;
  if (present) {
    return (
      <>
        linked as <code>{`${dir.replace(/\/+$/, "")}/${name}`}</code>, for new terminals
      </>
    );
  }
  return <>not linked</>;
}

export function CommandLinePanel() {
  const state = machineFacts.value!;
  const message = launchMessage(state.cli_install, linkedByHand.value);
  const present = linksPresent(state);
  const action = currentAction.value;
  return (
    <section class="panel" aria-labelledby="cli-heading">
      <Eyebrow id="cli-heading">Command line</Eyebrow>
      <p>
        <code>drovik</code> ships inside the app. Linking puts it on your PATH. <code>lumbo</code>, its older name, is
        linked too, for machines set up before the rename.
      </p>
      {message !== undefined && <p class="launch-message">{message}</p>}
      <dl class="facts">
        <dt>drovik</dt>
        <dd>
          <ToolPlace found={state.drovik_on_path} present={present} dir={state.cli_install_dir} name="drovik" />
        </dd>
        <dt>lumbo (older name)</dt>
        <dd>
          <ToolPlace found={state.lumbo_on_path} present={present} dir={state.cli_install_dir} name="lumbo" />
        </dd>
      </dl>
      <div class="row">
        <Button disabled={busy()} working={action === "cli"} onClick={from("cli", linkTools)}>
          {present ? (
            "Relink"
          ) : (
            <>
              Link into <code>{state.cli_install_dir}</code>
            </>
          )}
        </Button>
        <Button
          variant="quiet"
          disabled={busy() || !present}
          working={action === "cli-remove"}
          workingText="Removing…"
          onClick={from("cli", removeLinks)}
        >
          Remove links
        </Button>
      </div>
      <Outcome place="cli" />
    </section>
  );
}

export function ToolsOutOfDatePanel() {
  const state = machineFacts.value!;
  const failure = reapplyFailure(state.cli_install);
  const drift = hookDriftMessage(host.value!, state);
  // Kept after a re-apply that fixed it, until its outcome is replaced.
  const reporting = noticePlace.value === "tools" && (statusNotice.value !== null || errorNotice.value !== null);
  if (failure === undefined && drift === undefined && !reporting) return null;
  return (
    <section class="panel" aria-label="Tools out of date">
      <Eyebrow>Tools out of date</Eyebrow>
      {failure !== undefined && (
        <p class="notice notice-error" role="alert">
          {failure}
        </p>
      )}
      {drift !== undefined && <p>{drift}</p>}
      {(failure !== undefined || drift !== undefined) && (
        <div class="row">
          <Button disabled={busy()} working={currentAction.value === "reapply"} onClick={from("tools", reapply)}>
            Re-apply
          </Button>
        </div>
      )}
      <Outcome place="tools" />
    </section>
  );
}
