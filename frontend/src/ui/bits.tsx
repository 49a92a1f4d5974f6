// Small pieces shared by every panel: the spinner, status dots, buttons, links.
import type { ComponentChildren, JSX } from "preact";
import { useLayoutEffect, useRef } from "preact/hooks";
import type { Light } from "../logic/delivery";
import { openAddress } from "../state/notices";

/**
 * An open ring with a centre dot, and a gold dot orbiting it. The orbiting dot
 * is its own element turned by a CSS transform, so the animation moves a layer
 * instead of redrawing the picture every frame.
 */
export function Spinner() {
  return (
    <span class="spinner" aria-hidden="true">
      <svg class="spinner-base" width="16" height="16" viewBox="0 0 16 16" focusable="false">
        <circle class="spinner-ring" cx="8" cy="8" r="6" fill="none" stroke-width="1.5" stroke-dasharray="28 10" />
        <circle class="spinner-core" cx="8" cy="8" r="1.6" />
      </svg>
      <svg class="spinner-orbit" width="16" height="16" viewBox="0 0 16 16" focusable="false">
        <circle class="spinner-moon" cx="8" cy="2" r="2" />
      </svg>
    </span>
  );
}

export type DotKind = Light | "neutral";

/** Green filled circle, yellow outlined diamond, red filled diamond, neutral outlined circle. */
export function Dot({ kind, label }: { kind: DotKind; label?: string }) {
  return (
    <svg
      class={`dot dot-${kind}`}
      width="10"
      height="10"
      viewBox="0 0 10 10"
      focusable="false"
      role={label ? "img" : undefined}
      aria-label={label}
      aria-hidden={label ? undefined : true}
    >
      {kind === "green" || kind === "neutral" ? (
        <circle cx="5" cy="5" r="4" stroke-width="1.5" />
      ) : (
        <path d="M5 0.8 9.2 5 5 9.2 0.8 5Z" stroke-width="1.5" />
      )}
    </svg>
  );
}

type ButtonProps = Omit<JSX.ButtonHTMLAttributes<HTMLButtonElement>, "class"> & {
  variant?: "primary" | "plain" | "quiet" | "danger";
  working?: boolean;
  workingText?: string;
  children: ComponentChildren;
};

/**
 * A button that, while its action runs, shows the spinner and stays fully
 * opaque. A working button is only marked disabled, not disabled, so the focus
 * stays on it; any other button that is disabled while it has the focus hands
 * the focus to the heading of the step or panel around it.
 */
export function Button({ variant = "plain", working = false, workingText, children, disabled, onClick, ...rest }: ButtonProps) {
  const ref = useRef<HTMLButtonElement>(null);
  // Read while rendering, before this render can disable the button.
  const hadFocus = ref.current !== null && ref.current === document.activeElement;
  const off = Boolean(disabled);
  useLayoutEffect(() => {
    const button = ref.current;
    // WebKit drops the focus of a disabled button only at its next rendering
    // update, so the button may still hold it here: move it all the same.
    if (!hadFocus || !off || working || !button) return;
    const home = button.closest(".step, .panel")?.querySelector<HTMLElement>("h2, [tabindex='-1']");
    if (home) {
      if (!home.hasAttribute("tabindex")) home.tabIndex = -1;
      home.focus({ preventScroll: true });
    }
  });
  return (
    <button
      type="button"
      ref={ref}
      class={`btn btn-${variant}${working ? " working" : ""}`}
      aria-busy={working || undefined}
      disabled={off && !working}
      aria-disabled={working && off ? true : undefined}
      onClick={working ? undefined : onClick}
      {...rest}
    >
      {working ? (
        <>
          <Spinner />
          <span>{workingText ?? children}</span>
        </>
      ) : (
        children
      )}
    </button>
  );
}

function markWrapped(row: HTMLElement | null): void {
  if (!row) return;
  // Measured without the stretch, which would hide a wrap that is no longer needed.
  row.classList.remove("wrapped");
  const tops = new Set([...row.children].map((child) => Math.round((child as HTMLElement).offsetTop)));
  row.classList.toggle("wrapped", tops.size > 1);
}

/**
 * A row of buttons (and fields) that wraps between whole items. Once it has
 * wrapped, the items of each line share its width, so no action sits alone and
 * small at the start of a line of its own.
 */
export function ButtonRow({ class: extra, children }: { class?: string; children: ComponentChildren }) {
  const ref = useRef<HTMLDivElement>(null);
  // After every render (items or labels may have changed) and every resize.
  useLayoutEffect(() => markWrapped(ref.current));
  useLayoutEffect(() => {
    const row = ref.current;
    if (!row) return;
    const observer = new ResizeObserver(() => markWrapped(row));
    observer.observe(row);
    return () => observer.disconnect();
  }, []);
  return (
    <div class={extra ? `row ${extra}` : "row"} ref={ref}>
      {children}
    </div>
  );
}

/** A link that carries "#" and opens its real address in the user's browser. */
export function DocLink({ href, children }: { href: string; children: ComponentChildren }) {
  return (
    <a
      href="#"
      onClick={(event) => {
        event.preventDefault();
        void openAddress(href);
      }}
    >
      {children}
    </a>
  );
}

/** A panel's small monospace heading; `kicker` for one that stands above a page headline. */
export function Eyebrow(props: {
  first?: boolean;
  id?: string;
  kicker?: boolean;
  /** For a kicker the heading after it repeats to screen readers. */
  silent?: boolean;
  children: ComponentChildren;
}) {
  const Tag = props.kicker ? "p" : "h2";
  return (
    <Tag class={`eyebrow${props.first ? " eyebrow-first" : ""}`} id={props.id} aria-hidden={props.silent ? "true" : undefined}>
      {props.children}
    </Tag>
  );
}
