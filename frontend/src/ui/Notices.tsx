// The error line and the status line. On the machine pages they head the page;
// in the wizard they sit in the active step, below the buttons that caused them.
import { useLayoutEffect, useRef } from "preact/hooks";
import { copyText, errorNotice, noticeAddress, statusNotice } from "../state/notices";
import { Button } from "./bits";

/** Scrolls an element into view (as little as needed) whenever `key` changes to something. */
export function useReveal<T extends HTMLElement>(key: unknown) {
  const ref = useRef<T>(null);
  useLayoutEffect(() => {
    if (key !== null && key !== undefined && key !== false) ref.current?.scrollIntoView({ block: "nearest" });
  }, [key]);
  return ref;
}

export function Notices({ reveal = false, showStatus = true }: { reveal?: boolean; showStatus?: boolean }) {
  const error = errorNotice.value;
  const status = statusNotice.value;
  const copy = noticeAddress.value;
  const errorRef = useReveal<HTMLDivElement>(reveal ? error : null);
  const statusRef = useReveal<HTMLParagraphElement>(reveal ? status : null);
  if (error !== null) {
    return (
      <div class="notice notice-error" role="alert" ref={errorRef}>
        <p>{error}</p>
        {copy !== null && copy.notice === error && (
          <Button variant="plain" onClick={() => void copyText(copy.address)}>
            Copy address
          </Button>
        )}
      </div>
    );
  }
  if (status !== null && showStatus) {
    return (
      <p class="notice notice-status" role="status" ref={statusRef}>
        {status}
      </p>
    );
  }
  return null;
}
