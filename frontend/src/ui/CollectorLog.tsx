// The "Collector log" disclosure at the foot of the Activity panel.
import { useState } from "preact/hooks";
import { logView } from "../logic/maintenance";
import { machineFacts } from "../state/machine";
import { collectorLog, openLogFile, readCollectorLog } from "../state/maintenance";
import { Button, Spinner } from "./bits";

const NO_LOG_YET = "The collector has not written a log on this machine yet.";

export function CollectorLogDisclosure() {
  const state = machineFacts.value;
  const view = logView(collectorLog.value);
  const present = state?.log_present === true;
  // The body exists only while open: a closed disclosure must not keep a
  // spinner turning where nobody sees it.
  const [open, setOpen] = useState(false);
  return (
    <details
      class="disclosure"
      onToggle={(event) => {
        const nowOpen = event.currentTarget.open;
        setOpen(nowOpen);
        if (nowOpen) void readCollectorLog();
      }}
    >
      <summary>Collector log</summary>
      {open && view.kind === "reading" && (
        <p class="waiting">
          <Spinner /> Reading the collector log…
        </p>
      )}
      {open && view.kind === "failed" && (
        <p class="log-failed">
          Could not read the collector log: {view.error}. Close and open this section to try again.
        </p>
      )}
      {open && view.kind === "text" && (
        <pre class="log collector-log" tabIndex={0} aria-label="Collector log lines">
          {view.text}
        </pre>
      )}
      {open && state && (
        <div class="row">
          <Button
            variant="quiet"
            disabled={!present}
            title={present ? undefined : NO_LOG_YET}
            onClick={() => void openLogFile()}
          >
            Open <code>{state.log_path}</code>
          </Button>
        </div>
      )}
    </details>
  );
}
