// Notices the page shows (error line, status line, toast) and the Activity log.
import { batch, signal } from "@preact/signals";
import { errorText, invoke } from "../bridge";
import { openFailedMessage } from "../logic/machine";
import type { LineHandler } from "../logic/sidecar";

export const LOG_LIMIT = 2000;
const TOAST_MS = 8000;

export interface LogLine {
  text: string;
  error: boolean;
}

export const activityLog = signal<LogLine[]>([]);
export const errorNotice = signal<string | null>(null);
export const statusNotice = signal<string | null>(null);
export const toast = signal<string | null>(null);

/**
 * Where the notices of the last user action show on the machine pages: the
 * place of the control that started it (beside that control), or null for the
 * head of the page.
 */
export const noticePlace = signal<string | null>(null);

/** An error from the page's own reads goes to the head of the page, not beside the last action's control. */
export function setReadError(text: string | null): void {
  batch(() => {
    if (text !== errorNotice.value && text !== null) noticePlace.value = null;
    errorNotice.value = text;
  });
}

// Lines of one delivered batch are added in one update.
let pendingLines: LogLine[] = [];
function flushLog(): void {
  if (pendingLines.length === 0) return;
  const next = activityLog.value.concat(pendingLines);
  pendingLines = [];
  activityLog.value = next.length > LOG_LIMIT ? next.slice(next.length - LOG_LIMIT) : next;
}
export function appendLog(text: string, error = false): void {
  if (pendingLines.length === 0) queueMicrotask(flushLog);
  pendingLines.push({ text, error });
}
export function replaceLog(lines: LogLine[]): void {
  pendingLines = [];
  activityLog.value = lines;
}
export const logLines: LineHandler = (line, stream) => appendLog(line, stream === "stderr");

let toastTimer: ReturnType<typeof setTimeout> | undefined;
export function showToast(text: string | null): void {
  clearTimeout(toastTimer);
  toast.value = text;
  if (text !== null) toastTimer = setTimeout(() => (toast.value = null), TOAST_MS);
}

/** An address the error notice asks the user to copy; offered only while that notice shows. */
export const noticeAddress = signal<{ notice: string; address: string } | null>(null);

export async function openAddress(address: string): Promise<void> {
  try {
    await invoke("open_url", { url: address });
  } catch (error) {
    const notice = openFailedMessage(address, errorText(error));
    batch(() => {
      errorNotice.value = notice;
      noticeAddress.value = { notice, address };
    });
  }
}

/** Puts text on the clipboard from the page; false when neither way works. */
export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    // Older engines: copy a selection of a scratch field.
    const field = document.createElement("textarea");
    field.value = text;
    field.setAttribute("readonly", "");
    field.style.position = "fixed";
    field.style.opacity = "0";
    document.body.append(field);
    field.select();
    const copied = document.execCommand("copy");
    field.remove();
    return copied;
  }
}
