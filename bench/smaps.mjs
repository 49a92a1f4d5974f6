// Where a process tree's memory is: PSS of every mapping in /proc/<pid>/smaps,
// summed by what the mapping holds and by the kind of process it is in.
import { readFileSync, readlinkSync } from "node:fs";

import { processTree } from "../e2e/harness/index.mjs";

/** The parts of memory the breakdown names, in the order it prints them. */
export const PARTS = [
  "fonts (files and fontconfig caches)",
  "ICU data",
  "other data files (locale, icons, schemas, caches)",
  "the program's own executable",
  "WebKit and JavaScriptCore libraries",
  "graphics libraries (Mesa, LLVM, EGL, GL)",
  "other libraries",
  "malloc main heap ([heap])",
  "JIT code (anonymous, executable)",
  "anonymous in reservations of 256 MiB or more (JSC and WebKit heaps)",
  "other anonymous (malloc arenas, thread stacks, buffers)",
  "shared memory (memfd, /dev/shm, SysV)",
  "other",
];

const HEADER = /^([0-9a-f]+)-([0-9a-f]+) (\S{4}) \S+ \S+ \d+\s*(.*)$/;
const LARGE_RESERVATION_KB = 256 * 1024;

function partOf(name, perms, sizeKb, executable) {
  if (name === "") {
    if (perms.includes("x")) return PARTS[8];
    return sizeKb >= LARGE_RESERVATION_KB ? PARTS[9] : PARTS[10];
  }
  if (name === "[heap]") return PARTS[7];
  if (name.startsWith("[anon:") || name.startsWith("[stack")) return PARTS[10];
  if (/^\/memfd:|^memfd:|^\/dev\/shm\/|^\/SYSV|^\/dev\/zero/.test(name)) return PARTS[11];
  const path = name.replace(/ \(deleted\)$/, "");
  if (executable && path === executable) return PARTS[3];
  if (/\.(ttf|otf|ttc|pfb|pfa|pcf(\.gz)?|woff2?)$|\/fonts?\/|fontconfig/i.test(path)) return PARTS[0];
  if (/libicudata/.test(path)) return PARTS[1];
  if (/libwebkit2gtk|libjavascriptcoregtk|WebKitWebProcess|WebKitNetworkProcess/.test(path)) return PARTS[4];
  if (/\/dri\/|libgallium|libLLVM|libGL|libEGL|libgbm|libglapi|libvulkan|libdrm|libepoxy|mesa/i.test(path)) return PARTS[5];
  if (/\.so(\.|$)/.test(path) || path.startsWith("/usr/lib") || path.startsWith("/lib")) return PARTS[6];
  if (path.startsWith("/")) return PARTS[2];
  return PARTS[12];
}

/**
 * The mappings of one process: for each, its part, its resident size (kB), its PSS
 * (kB), and the key under which the same pages show in another process (a file's
 * read-only pages or a shared memory object), or null for the process's own pages.
 */
function mappings(pid) {
  let text;
  let executable;
  try {
    text = readFileSync(`/proc/${pid}/smaps`, "utf8");
    executable = readlinkSync(`/proc/${pid}/exe`).replace(/ \(deleted\)$/, "");
  } catch {
    return [];
  }
  const out = [];
  let current;
  for (const line of text.split("\n")) {
    const h = HEADER.exec(line);
    if (h) {
      const [, , , perms, name] = h;
      const fields = line.split(/\s+/);
      const inode = fields[4];
      const shared = inode !== "0" && (perms[3] === "s" || perms[1] !== "w");
      current = { perms, name: name.trim(), key: shared ? `${fields[3]}:${inode}:${fields[2]}:${h[2] - h[1]}` : null, rss: 0, pss: 0 };
      out.push(current);
      continue;
    }
    if (!current) continue;
    if (line.startsWith("Size:")) current.part = partOf(current.name, current.perms, Number(/(\d+)/.exec(line)[1]), executable);
    else if (line.startsWith("Rss:")) current.rss = Number(/(\d+)/.exec(line)[1]);
    else if (line.startsWith("Pss:")) current.pss = Number(/(\d+)/.exec(line)[1]);
  }
  return out;
}

/** The kind of a process of the tree: the program itself, or WebKit's web or network process. */
function kindOf(pid, root) {
  if (pid === root) return "program";
  try {
    const comm = readFileSync(`/proc/${pid}/comm`, "utf8").trim();
    if (/WebProces|Web Content/i.test(comm)) return "web process";
    if (/NetworkPr/i.test(comm)) return "network process";
    return "other";
  } catch {
    return "other";
  }
}

/**
 * Memory of `root` and every process below it, in kB. `pss`: the kernel's PSS,
 * which also divides a page by the processes outside the tree that map it (on a
 * shared machine, other WebKit programs move it by tens of MB). `own`: each
 * resident page of the tree counted once (a file's pages that several of the
 * tree's processes map count as many as the one with most of them resident):
 * about what the tree's PSS is when nothing else maps the same files. Both by
 * process kind and by part.
 */
export function treeBreakdown(root) {
  const procs = processTree(root).map((pid) => ({ kind: kindOf(pid, root), maps: mappings(pid) }));
  // A shared mapping's pages count once: as many as the process that has the most
  // of them resident, split between the processes in proportion to theirs.
  const shared = new Map();
  for (const { maps } of procs) {
    for (const m of maps) {
      if (!m.key) continue;
      const seen = shared.get(m.key) ?? { max: 0, sum: 0 };
      seen.max = Math.max(seen.max, m.rss);
      seen.sum += m.rss;
      shared.set(m.key, seen);
    }
  }
  const out = { pss: {}, own: {}, pssTotal: 0, ownTotal: 0 };
  for (const { kind, maps } of procs) {
    out.pss[kind] ??= {};
    out.own[kind] ??= {};
    for (const m of maps) {
      const seen = m.key && shared.get(m.key);
      const own = seen ? (seen.sum ? (m.rss * seen.max) / seen.sum : 0) : m.rss;
      out.pss[kind][m.part] = (out.pss[kind][m.part] ?? 0) + m.pss;
      out.own[kind][m.part] = (out.own[kind][m.part] ?? 0) + own;
      out.pssTotal += m.pss;
      out.ownTotal += own;
    }
  }
  return out;
}
