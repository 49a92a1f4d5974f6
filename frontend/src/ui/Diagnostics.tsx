// "Copy diagnostics" and "Save diagnostics…", with the outcome shown beside the
// button that was pressed.
import { copyDiagnostics, diagnosticsNote, diagnosticsWorking, saveDiagnostics } from "../state/diagnostics";
import { Button } from "./bits";

export function DiagnosticsActions() {
  const note = diagnosticsNote.value;
  const working = diagnosticsWorking.value;
  const noteFor = (action: "copy" | "save") =>
    note?.action === action ? (
      <span class={note.error ? "diagnostics-note diagnostics-error" : "diagnostics-note"} role="status">
        {note.text}
      </span>
    ) : null;
  return (
    <div class="diagnostics" role="group" aria-label="Diagnostics">
      <span class="diagnostics-item">
        <Button variant="quiet" working={working === "copy"} disabled={working !== null} onClick={copyDiagnostics}>
          Copy diagnostics
        </Button>
        {noteFor("copy")}
      </span>
      <span class="diagnostics-item">
        <Button variant="quiet" working={working === "save"} disabled={working !== null} onClick={saveDiagnostics}>
          Save diagnostics…
        </Button>
        {noteFor("save")}
      </span>
    </div>
  );
}
