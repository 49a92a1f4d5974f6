// The switch for desktop notifications when recording stops, in "This machine".
import { useEffect } from "preact/hooks";
import { loadNotifySetting, notifyError, notifyOn, notifySaving, setNotify } from "../state/notify";

export function NotifySwitch() {
  useEffect(() => {
    if (notifyOn.value === null) void loadNotifySetting();
  }, []);
  const on = notifyOn.value;
  return (
    <div class="notify-switch">
      <label>
        <input
          type="checkbox"
          id="notify-recording-stops"
          checked={on ?? true}
          disabled={on === null || notifySaving.value}
          onChange={(event) => void setNotify((event.currentTarget as HTMLInputElement).checked)}
        />{" "}
        Notify me when recording stops
      </label>
      {notifyError.value !== null && (
        <p class="notice notice-error" role="alert">
          {notifyError.value}
        </p>
      )}
    </div>
  );
}
