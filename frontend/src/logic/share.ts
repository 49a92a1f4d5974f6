// Keeping what did not change. Every read of the machine answers a fresh
// document, and nearly all of it is the same as the last one. Handing the page
// the previous objects wherever nothing changed lets the signals tell "new
// answer" from "new value", so a read that only moves the collector's uptime
// redraws that one line instead of the whole page.

type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

/**
 * `next`, with every part that deep-equals the same part of `previous`
 * replaced by that part of `previous`. When nothing changed, `previous` itself.
 * Values are parsed JSON; key order does not count.
 */
export function shareUnchanged<T>(previous: unknown, next: T): T {
  return share(previous as Json, next as Json) as T;
}

function share(previous: Json, next: Json): Json {
  if (previous === next) return previous;
  if (typeof previous !== "object" || typeof next !== "object" || previous === null || next === null) return next;
  if (Array.isArray(previous) !== Array.isArray(next)) return next;
  if (Array.isArray(previous) && Array.isArray(next)) {
    let same = previous.length === next.length;
    const out = next.map((item, i) => {
      const kept = i < previous.length ? share(previous[i], item) : item;
      if (kept !== previous[i]) same = false;
      return kept;
    });
    return same ? previous : out;
  }
  const before = previous as { [key: string]: Json };
  const after = next as { [key: string]: Json };
  const keys = Object.keys(after);
  let same = keys.length === Object.keys(before).length;
  const entries = keys.map((key): [string, Json] => {
    const known = Object.hasOwn(before, key);
    const kept = known ? share(before[key], after[key]) : after[key];
    if (!known || kept !== before[key]) same = false;
    return [key, kept];
  });
  // fromEntries defines own properties, so a "__proto__" member stays a member.
  return same ? before : Object.fromEntries(entries);
}
