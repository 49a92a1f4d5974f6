// The bodies shown outside the wizard and the machine pages: the not-set-up
// view, and the one for an enrollment file that cannot be read.
import { useLayoutEffect, useRef } from "preact/hooks";
import { text } from "../logic/machine";
import { revokeNote } from "../logic/updates";
import { currentAction } from "../state/actions";
import { machineFacts } from "../state/machine";
import { statusNotice } from "../state/notices";
import { pendingRevokeKey, removed, setUpAgain } from "../state/updates";
import { ActivityPanel } from "./Activity";
import { UninstallPanel } from "./Uninstall";
import { Button, Eyebrow } from "./bits";

export function NotSetUp() {
  const heading = useRef<HTMLHeadingElement>(null);
  // After a removal the buttons that did it are gone: the focus goes to what the page now says.
  useLayoutEffect(() => {
    const active = document.activeElement;
    if (active === null || active === document.body || !active.isConnected) heading.current?.focus();
  }, [removed.value]);
  const revoked = machineFacts.value?.host;
  const revokedKey = revoked && typeof revoked.revoked_at === "string" ? text(revoked.agent_key) : undefined;
  const status = statusNotice.value;
  const pending = pendingRevokeKey.value;
  const pendingNote = pending !== null ? revokeNote(pending) : null;
  return (
    <>
      <section class="panel" aria-labelledby="not-set-up-heading">
        <h1 class="headline" id="not-set-up-heading" tabIndex={-1} ref={heading}>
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
  const state = machineFacts.value!;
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
