// The five agents the app knows, in display order.

export type AgentKind = "harness" | "gateway";

export interface KnownAgent {
  id: string;
  label: string;
  kind: AgentKind;
  tier: "Wrapped" | "Connected";
}

export const KNOWN_AGENTS: readonly KnownAgent[] = [
  { id: "claude-code", label: "Claude Code", kind: "harness", tier: "Wrapped" },
  { id: "codex", label: "Codex", kind: "harness", tier: "Wrapped" },
  { id: "cursor", label: "Cursor", kind: "harness", tier: "Wrapped" },
  { id: "nimbra", label: "nimbra", kind: "harness", tier: "Wrapped" },
  { id: "claude-desktop", label: "Claude Desktop", kind: "gateway", tier: "Connected" },
];

const byId = new Map(KNOWN_AGENTS.map((agent) => [agent.id, agent]));

export function knownAgent(id: string): KnownAgent | undefined {
  return byId.get(id);
}

export function isKnownAgent(id: unknown): id is string {
  return typeof id === "string" && byId.has(id);
}

export function agentLabel(id: string): string {
  return byId.get(id)?.label ?? id;
}

/** "Claude Code and Codex and Cursor": every pair joined by " and ", however many. */
export function agentLabels(ids: readonly string[]): string {
  return ids.map(agentLabel).join(" and ");
}
