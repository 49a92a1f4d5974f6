// The update area of the header, the update prompt, and the "Updates" panel.
import { CHECK_FAILED_CAPTION } from "../logic/updates";
import { currentAction } from "../state/actions";
import { machineFacts } from "../state/machine";
import {
  automaticInstallVersion,
  checkFailure,
  checking,
  installProgress,
  installedVersion,
  later,
  manualCheck,
  manualInstall,
  offeredUpdate,
  restartApp,
  setAutoUpdate,
  updateCaption,
  updatePolicy,
  updatePrompt,
} from "../state/updates";
import { Button, Eyebrow, Spinner } from "./bits";
import { from } from "./Outcome";

export function HeaderUpdateArea() {
  const caption = updateCaption.value;
  const action = currentAction.value;
  const automatic = automaticInstallVersion.value !== null;
  const spinning = checking.value || action === "update" || automatic;
  const noState = machineFacts.value === null;
  // The reason of a failed automatic check: on hover and focus, not as a second header row.
  const reason = caption === CHECK_FAILED_CAPTION ? checkFailure.value : null;
  const progress = action === "update" || automatic ? installProgress.value : null;
  let button = null;
  if (automatic) {
    button = null;
  } else if (offeredUpdate.value !== null && action !== "update") {
    button = (
      <Button variant="plain" disabled={action !== null || checking.value || noState} onClick={from(null, manualInstall)}>
        Install
      </Button>
    );
  } else if (installedVersion.value === null) {
    button = (
      <Button
        variant="quiet"
        disabled={checking.value || action === "update" || noState}
        onClick={from(null, manualCheck)}
      >
        Check for updates
      </Button>
    );
  } else {
    button = (
      <Button variant="plain" disabled={action !== null} onClick={from(null, restartApp)}>
        Restart
      </Button>
    );
  }
  return (
    <div class="update-area">
      {caption !== null && (
        <span
          class="update-caption"
          role="status"
          title={reason === null ? caption : undefined}
          tabIndex={reason !== null ? 0 : undefined}
          data-reason={reason ?? undefined}
          aria-describedby={reason !== null ? "update-caption-reason" : undefined}
        >
          {spinning && <Spinner />}
          <span class="update-caption-text">
            {caption}
            {progress !== null && ` ${progress}`}
          </span>
          {reason !== null && (
            <span class="update-caption-reason" id="update-caption-reason">
              {reason}
            </span>
          )}
        </span>
      )}
      {button}
    </div>
  );
}

/** Shown above the panels while an update is offered and not being installed. */
export function UpdatePrompt() {
  const offer = updatePrompt.value;
  if (!offer || offeredUpdate.value?.version !== offer.version || currentAction.value === "update") return null;
  return (
    <section class="panel update-prompt" role="status" aria-label="Update available">
      <Eyebrow first>Update</Eyebrow>
      <h1 class="headline">Drovik {offer.version} is available</h1>
      <p>
        You are on {offer.currentVersion}. Install downloads the new version, checks its signature, and relaunches
        Drovik.
      </p>
      <div class="row">
        <Button
          variant="primary"
          disabled={currentAction.value !== null || checking.value}
          onClick={from(null, manualInstall)}
        >
          Install and relaunch
        </Button>
        <Button variant="quiet" onClick={later}>
          Later
        </Button>
      </div>
    </section>
  );
}

/** The automatic-update switch; macOS only. */
export function UpdatesPanel() {
  const policy = updatePolicy.value;
  if (machineFacts.value?.platform !== "macos" || policy === null) return null;
  return (
    <section class="panel" aria-labelledby="updates-heading">
      <Eyebrow id="updates-heading">Updates</Eyebrow>
      <p>With this on, Drovik installs each new version in the background, and your next restart runs it.</p>
      <label class="check">
        <input
          type="checkbox"
          id="auto-update"
          checked={policy.auto_update}
          onChange={(event) => void setAutoUpdate((event.target as HTMLInputElement).checked)}
        />
        Install updates automatically
      </label>
      {policy.auto_update && policy.blocker !== null && <p class="hint">{policy.blocker}</p>}
    </section>
  );
}
