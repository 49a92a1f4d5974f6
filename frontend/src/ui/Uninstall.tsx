// The Uninstall panel: two confirmation steps, then the removal.
import { useRef } from "preact/hooks";
import { agentLabels } from "../logic/agents";
import { confirmClickCounts, finishingHint } from "../logic/updates";
import { confirmStep, currentAction } from "../state/actions";
import { hostAgentIds, machineFacts } from "../state/machine";
import { removeDrovik, removed } from "../state/updates";
import { Button, Eyebrow } from "./bits";

export function UninstallPanel() {
  const stepSetAt = useRef(0);
  if (removed.value) return null;
  const step = confirmStep.value;
  const busy = currentAction.value !== null;
  const hint = finishingHint(machineFacts.value?.platform);
  const agents = hostAgentIds.value;
  const setStep = (next: string | null) => {
    stepSetAt.current = Date.now();
    confirmStep.value = next;
  };
  const guarded = (run: () => void) => () => {
    if (confirmClickCounts(stepSetAt.current, Date.now())) run();
  };
  return (
    <section class="panel" aria-labelledby="uninstall-heading">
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
          <Button variant="quiet" onClick={() => setStep(null)}>
            Cancel
          </Button>
        </div>
      ) : step === "uninstall-2" ? (
        <div class="row">
          <Button variant="danger" disabled={busy} onClick={guarded(() => void removeDrovik())}>
            Yes, remove Drovik from this machine
          </Button>
          <Button variant="quiet" onClick={() => setStep(null)}>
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
            onClick={() => setStep("uninstall-1")}
          >
            Uninstall Drovik…
          </Button>
        </div>
      )}
    </section>
  );
}
