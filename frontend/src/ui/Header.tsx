import { deliveryLight } from "../logic/delivery";
import { DESKTOP_GUIDE_URL } from "../settings";
import { host, machine } from "../state/machine";
import logoDark from "../assets/logo-dark.svg";
import logoLight from "../assets/logo-light.svg";
import { Dot, type DotKind, DocLink } from "./bits";
import { HeaderUpdateArea } from "./Updates";

function statusLine(): { text: string; dot: DotKind } {
  const enrolled = host.value;
  if (!enrolled) return { text: "not set up", dot: "neutral" };
  const state = machine.value!;
  const active = enrolled.host_status === "active";
  const light = deliveryLight(state.daemon);
  const dot: DotKind = active ? light.light : "neutral";
  if (!state.daemon) return { text: "enrolled · collector not answering", dot };
  const detail = active ? light.label.toLowerCase() : String(enrolled.host_status);
  return { text: `collector running · ${detail}`, dot };
}

export function Header() {
  const { text, dot } = statusLine();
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
