// A notification server on the suite's session bus (e2e-notification-recorder):
// what the app sends through org.freedesktop.Notifications, and clicks on it.
import { spawn } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { createInterface } from "node:readline";

import { binDir, run, withTimeout } from "./util.mjs";

export class NotificationRecorder {
  static async start(suite) {
    const recorder = new NotificationRecorder(suite);
    await recorder.#boot();
    return recorder;
  }

  constructor(suite) {
    this.suite = suite;
    this.logPath = path.join(suite.dir, `notifications-${Date.now()}.jsonl`);
    this.process = undefined;
  }

  async #boot() {
    this.process = spawn(path.join(binDir(), "e2e-notification-recorder"), [this.logPath], {
      env: this.suite.baseEnv(),
      stdio: ["ignore", "pipe", "inherit"],
    });
    const lines = createInterface({ input: this.process.stdout });
    const ready = new Promise((resolve, reject) => {
      this.process.once("exit", (code) => reject(new Error(`the notification recorder ended with ${code}`)));
      lines.on("line", (line) => line === "ready" && resolve());
    });
    await withTimeout(ready, 15_000, "starting the notification recorder");
  }

  /** Every call recorded so far, oldest first. */
  calls() {
    if (!existsSync(this.logPath)) return [];
    return readFileSync(this.logPath, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line));
  }

  /** The Notify calls only. */
  notifications() {
    return this.calls().filter((call) => call.method === "Notify");
  }

  /** Clicks a notification as the user would: ActionInvoked from the server. */
  async click(id, action = "default") {
    const { code, stderr } = await run("gdbus", ["call", "--session", "--dest", "org.freedesktop.Notifications",
      "--object-path", "/org/freedesktop/Notifications", "--method", "dev.drovik.e2e.Recorder.Invoke",
      String(id), action], { env: this.suite.baseEnv() });
    if (code !== 0) throw new Error(`clicking notification ${id}: ${stderr}`);
  }

  stop() {
    if (this.process && this.process.exitCode === null) this.process.kill("SIGTERM");
  }
}
