import { useEffect } from "preact/hooks";
import { markStateDrawn } from "./marks";
import { host, hostError, stateRead, wizardMode } from "./state/machine";
import { noticePlace, showToast, toast } from "./state/notices";
import { startPage } from "./state/page";
import { Spinner, Button } from "./ui/bits";
import { Header } from "./ui/Header";
import { EnrollmentUnreadable, NotSetUp } from "./ui/Machine";
import { MachinePage } from "./ui/MachinePage";
import { Notices } from "./ui/Notices";
import { placesShown } from "./ui/Outcome";
import { UninstallPanel } from "./ui/Uninstall";
import { UpdatesPanel } from "./ui/Updates";
import { UpdatePrompt } from "./ui/Updates";
import { Wizard } from "./ui/Wizard";

// Body and App read only what decides the page's shape, so a read that changes
// a value on a panel re-renders that panel alone.
function Body() {
  if (!stateRead.value) {
    return (
      <p class="waiting">
        <Spinner /> Reading this machine…
      </p>
    );
  }
  if (hostError.value !== null) return <EnrollmentUnreadable />;
  if (wizardMode.value) return <Wizard />;
  if (host.value) return <MachinePage updates={<UpdatesPanel />} uninstall={<UninstallPanel />} />;
  return <NotSetUp />;
}

export function App() {
  useEffect(() => startPage(), []);
  const read = stateRead.value;
  // Runs after the render that first shows the machine state, wizard or machine pages.
  useEffect(() => {
    if (read) markStateDrawn();
  }, [read]);
  // The wizard shows the notices inside its active step instead.
  const inWizard = read && hostError.value === null && wizardMode.value === true;
  // An action's notices show beside its control while that control's place is on the page.
  const place = noticePlace.value;
  const placed = place !== null && placesShown.value.has(place);
  return (
    <>
      <Header />
      <main class="column">
        {!inWizard && !placed && <Notices showStatus={wizardMode.value === true || host.value !== undefined} />}
        <UpdatePrompt />
        <Body />
        {toast.value !== null && (
          <div class="toast" role="status" aria-live="polite">
            <span class="toast-mark" aria-hidden="true">
              ✓
            </span>
            <span class="toast-text">{toast.value}</span>
            <Button variant="quiet" onClick={() => showToast(null)}>
              Dismiss
            </Button>
          </div>
        )}
      </main>
    </>
  );
}
