import type { DesktopState } from "../src/logic/machine";

/** A fresh machine's state with the given fields replaced. */
export function machineState(fields: Partial<DesktopState> = {}): DesktopState {
  return {
    platform: "linux",
    arch: "x86_64",
    app_version: "2.1.5",
    config: {
      path: "/home/u/.config/drovik/config.json",
      logged_in: false,
      org_slug: null,
      workspace_slug: null,
      api_url: "https://api.drovik.test",
      app_url: "https://app.drovik.test",
    },
    host: null,
    host_error: null,
    host_path: "/home/u/.lumbo/agents",
    daemon: null,
    log_path: "/home/u/.lumbo/lumbod.log",
    log_present: false,
    sidecar_dir: "/usr/lib/drovik",
    sidecar_transient: false,
    bin_dir: null,
    drovik_on_path: null,
    lumbo_on_path: null,
    cli_install_dir: "/home/u/.local/bin",
    cli_links_present: false,
    cli_install: {
      state: "pending",
      dir: "/home/u/.local/bin",
      files: [],
      skipped: [],
      profile: null,
      path_updated: false,
      note: "Checking whether the CLIs are on PATH…",
    },
    ...fields,
  };
}

export function signedIn(fields: Partial<DesktopState["config"]> = {}): Partial<DesktopState> {
  const base = machineState().config;
  return { config: { ...base, logged_in: true, ...fields } };
}
