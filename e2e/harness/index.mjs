// The end-to-end harness: see e2e/README.md.
export { Suite } from "./suite.mjs";
export { App, ARTIFACTS } from "./app.mjs";
export { parseLayout, trayPicture } from "./tray.mjs";
export { NotificationRecorder } from "./notifications.mjs";
export { binDir, delay, isAlive, memoryKb, processTree, pssKb, run, waitFor, withTimeout } from "./util.mjs";
export { Image, distance, near, westonScreenshot, x11Capture } from "./capture.mjs";
