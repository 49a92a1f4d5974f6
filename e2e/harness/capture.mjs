// What the screen shows, as the compositor or the X server composed it: Weston's
// screenshooter (Weston runs with --debug for it) and ImageMagick's `import` on X.
// Both come back as an RGB image to read pixels from.
import { mkdtempSync, readdirSync, rmSync } from "node:fs";
import path from "node:path";

import { run } from "./util.mjs";

export class Image {
  constructor(width, height, rgb) {
    this.width = width;
    this.height = height;
    this.rgb = rgb;
  }

  /** [r, g, b] of a pixel. */
  at(x, y) {
    const i = (y * this.width + x) * 3;
    return [this.rgb[i], this.rgb[i + 1], this.rgb[i + 2]];
  }

  hex(x, y) {
    return this.at(x, y).map((v) => v.toString(16).padStart(2, "0")).join("");
  }

  /** The smallest rectangle holding every pixel `test([r, g, b])` accepts, or undefined. */
  bbox(test) {
    let left = Infinity;
    let top = Infinity;
    let right = -1;
    let bottom = -1;
    for (let y = 0; y < this.height; y++) {
      for (let x = 0; x < this.width; x++) {
        if (!test(this.at(x, y))) continue;
        if (x < left) left = x;
        if (x > right) right = x;
        if (y < top) top = y;
        if (y > bottom) bottom = y;
      }
    }
    if (right < 0) return undefined;
    return { left, top, right, bottom, width: right - left + 1, height: bottom - top + 1 };
  }

  /** Counts the pixels of a rectangle `test` accepts. */
  count({ left, top, right, bottom }, test) {
    let n = 0;
    for (let y = top; y <= bottom; y++) for (let x = left; x <= right; x++) if (test(this.at(x, y))) n += 1;
    return n;
  }
}

/** The largest channel difference between a pixel and a colour given as "rrggbb". */
export function distance(rgb, hex) {
  const want = [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16));
  return Math.max(...rgb.map((v, i) => Math.abs(v - want[i])));
}

export const near = (hex, tolerance = 3) => (rgb) => distance(rgb, hex) <= tolerance;

function parsePpm(buffer) {
  // "P6\n<width> <height>\n<max>\n" then the samples.
  const header = buffer.subarray(0, 64).toString("latin1");
  const match = /^P6\s+(\d+)\s+(\d+)\s+(\d+)\s/.exec(header);
  if (!match) throw new Error(`not a PPM image: ${JSON.stringify(header.slice(0, 20))}`);
  const [whole, width, height] = match;
  return new Image(Number(width), Number(height), buffer.subarray(whole.length));
}

async function toPpm(args, env) {
  const { code, stdout, stderr } = await runBinary("convert", args, env);
  if (code !== 0) throw new Error(`convert ${args.join(" ")}: ${stderr}`);
  return parsePpm(stdout);
}

function runBinary(file, args, env) {
  return run(file, args, { env, encoding: "buffer" });
}

/** Weston's whole output, through weston-screenshooter. */
export async function westonScreenshot(suite) {
  const dir = mkdtempSync(path.join(suite.dir, "shot-"));
  try {
    const env = suite.baseEnv();
    const { code, stderr } = await run("sh", ["-c", 'cd "$1" && exec weston-screenshooter', "sh", dir], { env });
    const [file] = readdirSync(dir).filter((name) => name.endsWith(".png"));
    if (code !== 0 || !file) throw new Error(`weston-screenshooter: ${stderr}`);
    return await toPpm([path.join(dir, file), "-depth", "8", "ppm:-"], env);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

/** One X window as the server shows it. */
export async function x11Capture(suite, windowId) {
  const env = suite.baseEnv();
  const { code, stdout, stderr } = await runBinary("import", ["-window", String(windowId), "-depth", "8", "ppm:-"], env);
  if (code !== 0) throw new Error(`import -window ${windowId}: ${stderr}`);
  return parsePpm(stdout);
}
