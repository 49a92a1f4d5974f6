// Counts in the page's sentences, each with its noun or verb in the number it takes.

/** "1 event", "2 events". */
export function counted(n: number, one: string, many = `${one}s`): string {
  return `${n} ${n === 1 ? one : many}`;
}

/** A health label after its count: "1 needs attention", "3 need attention". */
export function countedLabel(n: number, label: string): string {
  return n === 1 ? `${n} ${label}` : `${n} ${label.replace(/^needs\b/, "need")}`;
}
