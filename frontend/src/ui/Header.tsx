import { useEffect, useLayoutEffect, useRef } from "preact/hooks";
import { headerStatus } from "../logic/status";
import { DESKTOP_GUIDE_URL } from "../settings";
import { host, machine, machineFacts, readAt } from "../state/machine";
import logoDark from "../assets/logo-dark.svg";
import logoLight from "../assets/logo-light.svg";
import { Dot, DocLink } from "./bits";
import { HeaderUpdateArea } from "./Updates";

/** Keeps --header-height on the root, so what scrolls into view stops below the sticky header. */
function useHeaderHeight() {
  const ref = useRef<HTMLElement>(null);
  useLayoutEffect(() => {
    const header = ref.current;
    if (!header) return;
    const root = document.documentElement;
    const update = () => root.style.setProperty("--header-height", `${Math.ceil(header.getBoundingClientRect().height)}px`);
    update();
    const observer = new ResizeObserver(update);
    observer.observe(header);
    return () => observer.disconnect();
  }, []);
  return ref;
}

/**
 * A control that keyboard focus reaches under the sticky header is scrolled clear
 * of it. The browser only scrolls what is outside the view, and a control under the
 * header is inside it; the check waits a frame for the browser's own scroll.
 */
function useFocusClearOfHeader(ref: { current: HTMLElement | null }) {
  useEffect(() => {
    const onFocus = (event: FocusEvent) => {
      const target = event.target;
      if (!(target instanceof Element) || !target.matches(":focus-visible")) return;
      requestAnimationFrame(() => {
        const header = ref.current;
        if (!header || header.contains(target) || document.activeElement !== target) return;
        const covered = header.getBoundingClientRect().bottom - target.getBoundingClientRect().top;
        if (covered > 0) window.scrollBy({ top: -(covered + 8) });
      });
    };
    document.addEventListener("focusin", onFocus);
    return () => document.removeEventListener("focusin", onFocus);
  }, [ref]);
}

export function Header() {
  const ref = useHeaderHeight();
  useFocusClearOfHeader(ref);
  // The same delivery light as the machine page, so both turn on the same poll.
  const { text, dot } = headerStatus(machine.value, host.value, readAt.value);
  const version = machineFacts.value?.app_version;
  return (
    <header class="top" ref={ref}>
      <div class="lockup" role="img" aria-label="drovik">
        <img class="logo logo-dark" src={logoDark} width={123} height={34} alt="" />
        <img class="logo logo-light" src={logoLight} width={123} height={34} alt="" />
      </div>
      <p class="status-line">
        <Dot kind={dot} />
        {/* Announced when the state changes; a poll that reads the same state leaves the text alone. */}
        <span class="status-text" aria-live="polite">
          {text}
          {version !== undefined && (
            <>
              {" · "}
              <code class="version">v{version}</code>
            </>
          )}
        </span>
      </p>
      <nav class="top-links" aria-label="Help">
        <DocLink href={DESKTOP_GUIDE_URL}>Desktop app guide</DocLink>
      </nav>
      <HeaderUpdateArea />
    </header>
  );
}
