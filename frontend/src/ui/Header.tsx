import { headerStatus } from "../logic/status";
import { DESKTOP_GUIDE_URL } from "../settings";
import { host, machine } from "../state/machine";
import logoDark from "../assets/logo-dark.svg";
import logoLight from "../assets/logo-light.svg";
import { Dot, DocLink } from "./bits";
import { HeaderUpdateArea } from "./Updates";

export function Header() {
  // The same delivery light as the machine page, so both turn on the same poll.
  const { text, dot } = headerStatus(machine.value, host.value);
  const version = machine.value?.app_version;
  return (
    <header class="top">
      <div class="lockup" role="img" aria-label="drovik">
        <img class="logo logo-dark" src={logoDark} width={123} height={34} alt="" />
        <img class="logo logo-light" src={logoLight} width={123} height={34} alt="" />
      </div>
      <p class="status-line">
        <Dot kind={dot} />
        <span class="status-text">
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
