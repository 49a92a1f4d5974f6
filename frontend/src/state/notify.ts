// "Notify me when recording stops": stored natively in desktop.json.
import { signal } from "@preact/signals";
import { errorText, invoke } from "../bridge";

type Setting = { enabled: boolean };

export const notifyOn = signal<boolean | null>(null);
export const notifyError = signal<string | null>(null);
export const notifySaving = signal(false);

export async function loadNotifySetting(): Promise<void> {
  try {
    notifyOn.value = (await invoke<Setting>("notification_setting")).enabled;
  } catch (error) {
    notifyError.value = errorText(error);
  }
}

export async function setNotify(enabled: boolean): Promise<void> {
  notifySaving.value = true;
  notifyError.value = null;
  try {
    notifyOn.value = (await invoke<Setting>("set_notification_setting", { enabled })).enabled;
  } catch (error) {
    notifyError.value = errorText(error);
  } finally {
    notifySaving.value = false;
  }
}
