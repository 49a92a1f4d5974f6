// What the page tells the native side about recording health: the header's
// light, and the reason in words a notification can carry.
import type { HeaderDot } from "./status";
import type { DeliveryLight } from "./delivery";

export type HealthLight = "green" | "yellow" | "red" | "unknown";
export interface HealthReport {
  light: HealthLight;
  reason: string;
}

export function healthReport(dot: HeaderDot, light: DeliveryLight | undefined): HealthReport {
  const shown: HealthLight = dot === "green" || dot === "yellow" || dot === "red" ? dot : "unknown";
  return { light: shown, reason: shown === "unknown" ? "" : light?.summary ?? "" };
}

/**
 * Whether a report goes out: only when the light changed since the last one sent.
 * The reason's relative times change at every read; the light is what counts.
 */
export function shouldSend(last: HealthReport | null, next: HealthReport): boolean {
  return last === null || last.light !== next.light;
}
