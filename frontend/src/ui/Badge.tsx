// The health badge of an agent row: an image named "Status: {label}".
import { HEALTH_LABELS, type Health } from "../logic/health";

/**
 * Healthy: filled green circle. Unknown, idle, not wrapped: neutral outlined
 * circle. Sending: faint green ring with a small dot orbiting it. Needs
 * attention: outlined diamond; collector down: filled diamond, both in the
 * failure colour.
 */
export function HealthBadge({ health }: { health: Health }) {
  const label = HEALTH_LABELS[health];
  const shape = (() => {
    switch (health) {
      case "healthy":
        return <circle class="badge-fill-green" cx="6" cy="6" r="4.5" stroke-width="1.5" />;
      case "unknown":
      case "idle":
      case "not_wrapped":
        return <circle class="badge-neutral" cx="6" cy="6" r="4.5" stroke-width="1.5" />;
      case "pending":
        return (
          <>
            <circle class="badge-ring-green" cx="6" cy="6" r="4" stroke-width="1.5" />
            <g class="badge-orbit">
              <circle class="badge-moon" cx="6" cy="2" r="1.6" />
            </g>
          </>
        );
      case "degraded":
        return <path class="badge-outline-danger" d="M6 1 11 6 6 11 1 6Z" stroke-width="1.5" />;
      case "down":
        return <path class="badge-fill-danger" d="M6 1 11 6 6 11 1 6Z" stroke-width="1.5" />;
    }
  })();
  return (
    <span class={`health health-${health}`}>
      <svg class="health-badge" width="12" height="12" viewBox="0 0 12 12" role="img" aria-label={`Status: ${label}`}>
        {shape}
      </svg>
      <span class="health-label" aria-hidden="true">
        {label}
      </span>
    </span>
  );
}
