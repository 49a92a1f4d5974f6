// Reports the header's delivery light to the native side whenever it changes,
// so the tray picture and the desktop notifications follow the same light at
// the same poll as the header.
import { effect } from "@preact/signals";
import { invoke } from "../bridge";
import { type HealthReport, healthReport, shouldSend } from "../logic/health_report";
import { headerStatus } from "../logic/status";
import { host, machine, readAt } from "./machine";

export function startHealthReports(): () => void {
  let last: HealthReport | null = null;
  return effect(() => {
    const { dot, light } = headerStatus(machine.value, host.value, readAt.value);
    const next = healthReport(dot, light);
    if (!shouldSend(last, next)) return;
    last = next;
    invoke("set_health", { light: next.light, reason: next.reason }).catch(() => {
      // The next change tries again.
      last = null;
    });
  });
}
