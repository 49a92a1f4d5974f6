import { useEffect } from "preact/hooks";
import { host, machine, wizardMode } from "./state/machine";
import { errorNotice, showToast, statusNotice, toast } from "./state/notices";
import { startPage } from "./state/page";
import { Spinner, Button } from "./ui/bits";
import { Header } from "./ui/Header";
import { EnrollmentUnreadable, MachineSummary, NotSetUp } from "./ui/Machine";
import { UpdatePrompt } from "./ui/Updates";
import { Wizard } from "./ui/Wizard";

function Body() {
  const state = machine.value;
  if (!state) {
    return (
      <p class="waiting">
        <Spinner /> Reading this machine…
      </p>
    );
  }
  if (state.host_error !== null) return <EnrollmentUnreadable />;
  if (wizardMode.value) return <Wizard />;
  if (host.value) return <MachineSummary />;
  return <NotSetUp />;
}

export function App() {
  useEffect(() => startPage(), []);
  const error = errorNotice.value;
  const status = statusNotice.value;
  const showStatus = status !== null && error === null && (wizardMode.value === true || host.value !== undefined);
  return (
    <>
      <Header />
      <main class="column">
        {error !== null && (
          <p class="notice notice-error" role="alert">
            {error}
          </p>
        )}
        {showStatus && (
          <p class="notice notice-status" role="status">
            {status}
          </p>
        )}
        <UpdatePrompt />
        <Body />
        {toast.value !== null && (
          <div class="toast" role="status" aria-live="polite">
            <span class="toast-mark" aria-hidden="true">
              ✓
            </span>
            <span>{toast.value}</span>
            <Button variant="quiet" onClick={() => showToast(null)}>
              Dismiss
            </Button>
          </div>
        )}
      </main>
    </>
  );
}
