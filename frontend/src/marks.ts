// Start-up marks. WebKitGTK keeps no paint timings for the app's scheme, so the
// page marks its own frames: a task queued from a frame's callback runs once that
// frame is out. Both marks go to the native side once, as wall-clock times; only
// the start-up benchmark reads them there.
import { invoke } from "./bridge";

function afterFrame(then: () => void): void {
  requestAnimationFrame(() => setTimeout(then));
}

function wallClock(name: string): number | undefined {
  const entry = performance.getEntriesByName(name, "mark")[0];
  return entry ? performance.timeOrigin + entry.startTime : undefined;
}

let reported = false;

function report(): void {
  const firstFrame = wallClock("first-frame");
  const stateDrawn = wallClock("state-drawn");
  if (reported || firstFrame === undefined || stateDrawn === undefined) return;
  reported = true;
  invoke("page_marks", { first_frame: firstFrame, state_drawn: stateDrawn }).catch(() => {});
}

/** Marks the page's first frame. */
export function markFirstFrame(): void {
  afterFrame(() => {
    performance.mark("first-frame");
    report();
  });
}

let stateDrawn = false;

/** Marks the first frame that shows the machine state; later calls do nothing. */
export function markStateDrawn(): void {
  if (stateDrawn) return;
  stateDrawn = true;
  afterFrame(() => {
    performance.mark("state-drawn");
    report();
  });
}
