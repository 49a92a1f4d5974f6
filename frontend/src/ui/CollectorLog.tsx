// The "Collector log" disclosure at the foot of the Activity panel.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { logView } from "../logic/maintenance";
import { machineFacts } from "../state/machine";
import { collectorLog, openLogFile, readCollectorLog } from "../state/maintenance";
import { copyText } from "../state/notices";
import { Button, Spinner } from "./bits";

const NO_LOG_YET = "The collector has not written a log on this machine yet.";
// While open, the log is read again this often, so a restart's lines show as they come.
const FOLLOW_MS = 2000;

export function CollectorLogDisclosure() {
  const state = machineFacts.value;
  const view = logView(collectorLog.value);
  const present = state?.log_present === true;
  // The body exists only while open: a closed disclosure must not keep a
  // spinner turning, or a timer reading, where nobody sees it.
  const [open, setOpen] = useState(false);
  const [copied, setCopied] = useState<boolean | null>(null);
  const box = useRef<HTMLPreElement>(null);
  // Follows the newest line, as `tail -f` does, unless the user scrolled up to read.
  const atEnd = useRef(true);
  const text = view.kind === "text" ? view.text : null;
  useLayoutEffect(() => {
    const pre = box.current;
    if (pre && atEnd.current) pre.scrollTop = pre.scrollHeight;
  }, [text, open]);
  useEffect(() => {
    if (!open) return;
    atEnd.current = true;
    void readCollectorLog();
    const timer = setInterval(() => void readCollectorLog(), FOLLOW_MS);
    return () => clearInterval(timer);
  }, [open]);
  return (
    <div class={`disclosure${open ? " open" : ""}`}>
      <h3 class="disclosure-head">
        <button
          type="button"
          class="disclosure-toggle"
          aria-expanded={open}
          aria-controls="collector-log-body"
          onClick={() => {
            setCopied(null);
            setOpen(!open);
          }}
        >
          <span class="disclosure-mark" aria-hidden="true" />
          Collector log
        </button>
      </h3>
      <div id="collector-log-body" hidden={!open}>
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
          <pre
            class="log collector-log"
            ref={box}
            tabIndex={0}
            aria-label="Collector log lines"
            onScroll={(event) => {
              const pre = event.currentTarget;
              atEnd.current = pre.scrollHeight - pre.scrollTop - pre.clientHeight < 8;
            }}
          >
            {view.text}
          </pre>
        )}
        {open && state && (
          <div class="row">
            {text !== null && (
              <Button variant="quiet" onClick={() => void copyText(text).then(setCopied)}>
                Copy log
              </Button>
            )}
            <Button
              variant="quiet"
              disabled={!present}
              title={present ? undefined : NO_LOG_YET}
              onClick={() => void openLogFile()}
            >
              Open <code>{state.log_path}</code>
            </Button>
            <span class="copy-outcome" role="status">
              {copied === true ? "Copied." : copied === false ? "Could not copy; select the lines and copy them instead." : ""}
            </span>
          </div>
        )}
      </div>
    </div>
  );
}
