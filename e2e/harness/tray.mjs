// The app's tray menu, reached the way a tray host reaches it: the menu that
// libayatana-appindicator exports over the session bus as com.canonical.dbusmenu.
import { run, waitFor } from "./util.mjs";

const DBUSMENU = "com.canonical.dbusmenu";

async function gdbus(env, args) {
  const { code, stdout, stderr } = await run("gdbus", args, { env });
  if (code !== 0) throw new Error(`gdbus ${args.join(" ")}: ${stderr.trim()}`);
  return stdout;
}

/** The unique bus names whose connection belongs to `pid`. */
async function namesOfProcess(env, pid) {
  const listing = await gdbus(env, ["call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
    "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames"]);
  const names = [...listing.matchAll(/'(:[\d.]+)'/g)].map((m) => m[1]);
  const owned = [];
  for (const name of names) {
    try {
      const answer = await gdbus(env, ["call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
        "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", name]);
      if (Number(/uint32 (\d+)/.exec(answer)?.[1]) === pid) owned.push(name);
    } catch {
      // The connection went away while we looked.
    }
  }
  return owned;
}

/** Object paths below `/` of `name` that implement `iface` (the dbusmenu interface by default). */
async function menuPaths(env, name, iface = DBUSMENU) {
  const text = await gdbus(env, ["introspect", "--session", "--dest", name, "--object-path", "/", "--recurse"]);
  const paths = [];
  let current;
  for (const line of text.split("\n")) {
    const node = /^\s*node (\/\S*) \{/.exec(line);
    if (node) current = node[1];
    if (current && new RegExp(`^\\s*interface ${iface.replace(/\./g, "\\.")} \\{`).test(line)) {
      paths.push(current);
    }
  }
  return paths;
}

/** Finds the app's exported menu; waits for it, since the tray comes up after the window. */
export function findMenu(env, pid, { timeout = 30_000 } = {}) {
  return waitFor(async () => {
    for (const name of await namesOfProcess(env, pid)) {
      const [path] = await menuPaths(env, name);
      if (path) return { name, path };
    }
    return undefined;
  }, { timeout, interval: 250, what: `a ${DBUSMENU} menu of process ${pid}` });
}

/** The menu's top-level items, [{id, label}], in menu order. */
export async function trayItems(env, pid) {
  const { name, path } = await findMenu(env, pid);
  const layout = await gdbus(env, ["call", "--session", "--dest", name, "--object-path", path, "--method",
    `${DBUSMENU}.GetLayout`, "--", "0", "-1", "[]"]);
  return parseLayout(layout);
}

/**
 * Reads items out of GetLayout's text form, e.g.
 * (uint32 3, (0, {'children-display': <'submenu'>}, [<(1, {'label': <'Open Drovik'>}, [])>, ...]))
 */
export function parseLayout(text) {
  const items = [];
  for (const match of text.matchAll(/<\((\d+), \{([^}]*)\}/g)) {
    const label = /'label': <'((?:[^'\\]|\\.)*)'>/.exec(match[2]);
    if (label) items.push({ id: Number(match[1]), label: label[1].replace(/\\(.)/g, "$1") });
  }
  return items;
}

/** Chooses an item, by label or id, as a tray host does when the user clicks it. */
export async function trayClick(env, pid, item) {
  const { name, path } = await findMenu(env, pid);
  let id = item;
  if (typeof item === "string") {
    const items = await trayItems(env, pid);
    const found = items.find((entry) => entry.label.replace(/_/g, "") === item);
    if (!found) throw new Error(`no tray item "${item}" in ${JSON.stringify(items)}`);
    id = found.id;
  }
  await gdbus(env, ["call", "--session", "--dest", name, "--object-path", path, "--method", `${DBUSMENU}.Event`,
    "--", String(id), "clicked", "<0>", "0"]);
}

const ITEM = "org.kde.StatusNotifierItem";

/** The item's bus name and object path, once it is registered. */
function findItem(env, pid) {
  return waitFor(async () => {
    for (const bus of await namesOfProcess(env, pid)) {
      const [found] = await menuPaths(env, bus, ITEM);
      if (found) return { name: bus, path: found };
    }
    return undefined;
  }, { timeout: 30_000, interval: 250, what: `a ${ITEM} of process ${pid}` });
}

/** Hands the item an activation token, as hosts do before they act on a click; resolves with gdbus's answer. */
export async function trayProvideToken(env, pid, token) {
  const { name, path } = await findItem(env, pid);
  return run("gdbus", ["call", "--session", "--dest", name, "--object-path", path, "--method",
    `${ITEM}.ProvideXdgActivationToken`, token], { env });
}

/**
 * What a StatusNotifier host is given to draw the icon: {name, themePath}, the
 * icon's name and the folder to look it up in, read from the item's properties.
 */
export async function trayIcon(env, pid) {
  const { name, path } = await findItem(env, pid);
  const text = await gdbus(env, ["call", "--session", "--dest", name, "--object-path", path, "--method",
    "org.freedesktop.DBus.Properties.GetAll", ITEM]);
  const property = (key) => new RegExp(`'${key}': <'((?:[^'\\\\]|\\\\.)*)'>`).exec(text)?.[1];
  return { name: property("IconName"), themePath: property("IconThemePath") };
}

async function property(env, name, objectPath, iface, key) {
  const answer = await gdbus(env, ["call", "--session", "--dest", name, "--object-path", objectPath, "--method",
    "org.freedesktop.DBus.Properties.Get", iface, key]);
  const text = /<'((?:[^'\\]|\\.)*)'>/.exec(answer);
  return text ? text[1] : undefined;
}

/**
 * The tray picture as a tray host reads it from the StatusNotifier item:
 * {iconName, themePath}; the picture is the file themePath/iconName.png.
 */
export function trayPicture(env, pid, { timeout = 30_000 } = {}) {
  return waitFor(async () => {
    for (const name of await namesOfProcess(env, pid)) {
      const [objectPath] = await menuPaths(env, name, ITEM);
      if (!objectPath) continue;
      const iconName = await property(env, name, objectPath, ITEM, "IconName");
      const themePath = await property(env, name, objectPath, ITEM, "IconThemePath");
      if (iconName) return { iconName, themePath };
    }
    return undefined;
  }, { timeout, interval: 250, what: `a ${ITEM} of process ${pid}` });
}
