// Small pieces shared by every panel: the spinner, status dots, buttons, links.
import type { ComponentChildren, JSX } from "preact";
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

/** A button that, while its action runs, shows the spinner and stays fully opaque. */
export function Button({ variant = "plain", working = false, workingText, children, ...rest }: ButtonProps) {
  return (
    <button type="button" class={`btn btn-${variant}${working ? " working" : ""}`} aria-busy={working || undefined} {...rest}>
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
export function Eyebrow(props: { first?: boolean; id?: string; kicker?: boolean; children: ComponentChildren }) {
  const Tag = props.kicker ? "p" : "h2";
  return (
    <Tag class={`eyebrow${props.first ? " eyebrow-first" : ""}`} id={props.id}>
      {props.children}
    </Tag>
  );
}
