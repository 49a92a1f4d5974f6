// The diagnostics buttons at the foot of the Activity panel: the report is built,
// copied and saved on the native side; the page only shows what happened, next
// to the button that was pressed.
import { signal } from "@preact/signals";
import { errorText, invoke } from "../bridge";

/** The bridge commands behind the buttons: the report text, the clipboard, a saved file's path. */
export type DiagnosticsCommand = "diagnostics_report" | "copy_diagnostics" | "save_diagnostics";
export type DiagnosticsReply = {
  diagnostics_report: string;
  copy_diagnostics: null;
  /** The new file, and whether the file manager showed it. */
  save_diagnostics: { path: string; shown: boolean };
};

export const DIAGNOSTICS_COPIED = "Diagnostics copied. Tokens and keys are left out.";

export type DiagnosticsAction = "copy" | "save";
export interface DiagnosticsNote {
  action: DiagnosticsAction;
  error: boolean;
  text: string;
}

export const diagnosticsNote = signal<DiagnosticsNote | null>(null);
export const diagnosticsWorking = signal<DiagnosticsAction | null>(null);

function call<C extends DiagnosticsCommand>(command: C): Promise<DiagnosticsReply[C]> {
  return invoke<DiagnosticsReply[C]>(command);
}

async function run(action: DiagnosticsAction, work: () => Promise<string>): Promise<void> {
  if (diagnosticsWorking.value !== null) return;
  diagnosticsWorking.value = action;
  diagnosticsNote.value = null;
  try {
    diagnosticsNote.value = { action, error: false, text: await work() };
  } catch (error) {
    diagnosticsNote.value = { action, error: true, text: errorText(error) };
  } finally {
    diagnosticsWorking.value = null;
  }
}

export function copyDiagnostics(): Promise<void> {
  return run("copy", async () => {
    await call("copy_diagnostics");
    return DIAGNOSTICS_COPIED;
  });
}

export function saveDiagnostics(): Promise<void> {
  return run("save", async () => {
    const { path, shown } = await call("save_diagnostics");
    return shown
      ? `Diagnostics saved to ${path}. Tokens and keys are left out.`
      : `Diagnostics saved to ${path}; the file manager did not open. Tokens and keys are left out.`;
  });
}
