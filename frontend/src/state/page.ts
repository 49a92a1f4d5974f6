// Starts everything the page runs in the background; returns the teardown.
import { isActionInFlight, startBusyReporting } from "./actions";
import { startHealthReports } from "./health";
import { startPolling } from "./machine";
import { startUpdates } from "./updates";
import { startWizard } from "./wizard";

export function startPage(): () => void {
  const stops = [
    startWizard(),
    startBusyReporting(),
    startPolling(isActionInFlight),
    startUpdates(),
    startHealthReports(),
  ];
  return () => stops.reverse().forEach((stop) => stop());
}
