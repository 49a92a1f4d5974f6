// The outcome of an action on the machine pages, shown beside the control that
// started it: a click near the foot of the page must not report at its head,
// thousands of pixels out of view.
import { useLayoutEffect, useRef } from "preact/hooks";
import { batch, signal } from "@preact/signals";
import { errorNotice, noticePlace, statusNotice } from "../state/notices";

/** The places whose box is on the page now; a notice whose place is gone shows at the head of the page. */
export const placesShown = signal<ReadonlySet<string>>(new Set());

// The control that started the last placed action. WebKit does not focus a
// button on a click, so the focus has to be given back by hand.
let origin: HTMLElement | null = null;

/** Wraps a click handler: the outcome of what it starts shows at `place` (null: the head of the page). */
export function from(place: string | null, run: () => unknown) {
  return (event: Event) => {
    origin = event.currentTarget instanceof HTMLElement ? event.currentTarget : null;
    // What was said at another place belonged to the action there.
    if (noticePlace.peek() !== place) {
      batch(() => {
        errorNotice.value = null;
        statusNotice.value = null;
        noticePlace.value = place;
      });
    }
    run();
  };
}

function focusLost(): boolean {
  const active = document.activeElement;
  return active === null || active === document.body || !active.isConnected;
}

function usable(element: HTMLElement | null): element is HTMLElement {
  return element !== null && element.isConnected && !(element instanceof HTMLButtonElement && element.disabled);
}

/** The heading of the row or panel around `element`, made focusable. */
function headingOf(element: HTMLElement): HTMLElement | null {
  const heading = element.closest("li.agent, .panel")?.querySelector<HTMLElement>("h3, h2, h1");
  if (heading && !heading.hasAttribute("tabindex")) heading.tabIndex = -1;
  return heading ?? null;
}

/** Brings `element` into view below the sticky header and, when the focus fell to the page, focuses `control` or the heading. */
export function reveal(element: HTMLElement, control: HTMLElement | null): void {
  if (focusLost()) (usable(control) ? control : headingOf(element))?.focus({ preventScroll: true });
  element.scrollIntoView({ block: "nearest" });
}

/**
 * The error or status of the action started at `place`. The box is always
 * there, so a screen reader announces what appears in it, politely.
 */
export function Outcome({ place }: { place: string }) {
  const here = noticePlace.value === place;
  const error = here ? errorNotice.value : null;
  const status = here && error === null ? statusNotice.value : null;
  const shown = error ?? status;
  const box = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    placesShown.value = new Set([...placesShown.peek(), place]);
    return () => {
      const rest = new Set(placesShown.peek());
      rest.delete(place);
      placesShown.value = rest;
    };
  }, [place]);
  useLayoutEffect(() => {
    if (shown !== null && box.current) reveal(box.current, origin);
  }, [shown]);
  return (
    <div class="outcome" ref={box} role="status" aria-live="polite" data-place={place}>
      {error !== null ? (
        <div class="notice notice-error">
          <p>{error}</p>
        </div>
      ) : status !== null ? (
        <p class="notice notice-status">{status}</p>
      ) : null}
    </div>
  );
}
