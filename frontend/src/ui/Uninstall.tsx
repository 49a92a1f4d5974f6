// The Uninstall panel: two confirmation steps, then the removal.
import { useLayoutEffect, useRef } from "preact/hooks";
import { agentLabels } from "../logic/agents";
import { confirmClickCounts, finishingHint } from "../logic/updates";
import { confirmStep, currentAction } from "../state/actions";
import { hostAgentIds, machineFacts } from "../state/machine";
import { removeDrovik, removed } from "../state/updates";
import { Button, Eyebrow } from "./bits";
import { Outcome, from } from "./Outcome";

export function UninstallPanel() {
  const stepSetAt = useRef(0);
  const panel = useRef<HTMLElement>(null);
  const step = confirmStep.value;
  const confirming = step === "uninstall-1" || step === "uninstall-2";
  // Each step starts on "Cancel", as GNOME's dialogs do, so Enter never removes
  // anything; leaving the steps hands the focus back to "Uninstall Drovik…".
  const wasConfirming = useRef(false);
  useLayoutEffect(() => {
    const root = panel.current;
    if (!root) return;
    if (confirming) root.querySelector<HTMLButtonElement>("button[data-cancel]")?.focus();
    else if (wasConfirming.current && (document.activeElement === null || document.activeElement === document.body)) {
      root.querySelector<HTMLButtonElement>("button[data-start]")?.focus();
    }
    wasConfirming.current = confirming;
  }, [step]);
  if (removed.value) return null;
  const busy = currentAction.value !== null;
  const hint = finishingHint(machineFacts.value?.platform);
  const agents = hostAgentIds.value;
  const setStep = (next: string | null) => {
    stepSetAt.current = Date.now();
    confirmStep.value = next;
  };
  const guarded = (run: (event: Event) => void) => (event: Event) => {
    if (confirmClickCounts(stepSetAt.current, Date.now())) run(event);
  };
  const cancel = () => {
    setStep(null);
    panel.current?.querySelector<HTMLButtonElement>("button[data-start]")?.focus();
  };
  return (
    <section
      class="panel"
      aria-labelledby="uninstall-heading"
      ref={panel}
      onKeyDown={(event) => {
        if (event.key === "Escape" && confirming) {
          event.preventDefault();
          cancel();
        }
      }}
    >
      <Eyebrow id="uninstall-heading">Uninstall</Eyebrow>
      <p>
        Removes everything Drovik put on this machine: the hooks in every wrapped agent's settings, the collector
        service, the host credentials and event log, the PATH links, and <code>~/.config/drovik</code>. {hint}
      </p>
      {step === "uninstall-1" ? (
        <div class="row">
          <p>
            {agents.length > 0
              ? `This de-registers every agent enrolled on this machine, including ${agentLabels(agents)}, and deletes the local event log. Sure?`
              : "This removes the command line links, the local event log and your sign-in on this machine. Sure?"}
          </p>
          <Button variant="danger" disabled={busy} onClick={guarded(() => setStep("uninstall-2"))}>
            I am sure
          </Button>
          <Button variant="quiet" data-cancel onClick={cancel}>
            Cancel
          </Button>
        </div>
      ) : step === "uninstall-2" ? (
        <div class="row">
          <Button variant="danger" disabled={busy} onClick={guarded(from("uninstall", removeDrovik))}>
            Yes, remove Drovik from this machine
          </Button>
          <Button variant="quiet" data-cancel onClick={cancel}>
            Cancel
          </Button>
        </div>
      ) : (
        <div class="row">
          <Button
            variant="danger"
            disabled={busy}
            working={currentAction.value === "uninstall"}
            workingText="Removing…"
            data-start
            onClick={() => setStep("uninstall-1")}
          >
            Uninstall Drovik…
          </Button>
        </div>
      )}
      <Outcome place="uninstall" />
    </section>
  );
}
