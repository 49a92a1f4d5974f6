import { useLayoutEffect, useRef } from "preact/hooks";
import { stopActions, stoppable } from "../state/actions";
import { activityLog } from "../state/notices";
import { Button, Eyebrow } from "./bits";
import { CollectorLogDisclosure } from "./CollectorLog";
import { DiagnosticsActions } from "./Diagnostics";

export function ActivityPanel() {
  const lines = activityLog.value;
  const box = useRef<HTMLDivElement>(null);
  // Follow the newest line, as a terminal would.
  useLayoutEffect(() => {
    if (box.current) box.current.scrollTop = box.current.scrollHeight;
  }, [lines]);
  return (
    <section class="panel" aria-labelledby="activity-heading">
      <div class="panel-head">
        <Eyebrow id="activity-heading">Activity</Eyebrow>
        {stoppable.value && (
          <Button variant="quiet" onClick={stopActions}>
            Stop
          </Button>
        )}
      </div>
      <div class="log" ref={box} tabIndex={0} role="log" aria-live="polite" aria-label="Activity output">
        {lines.length === 0 ? (
          <p class="log-empty">Output of the last action appears here.</p>
        ) : (
          lines.map((line, index) => (
            <div key={index} class={line.error ? "log-line log-error" : "log-line"}>
              {line.text}
            </div>
          ))
        )}
      </div>
      <CollectorLogDisclosure />
      <DiagnosticsActions />
    </section>
  );
}
