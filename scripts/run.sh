#!/usr/bin/env bash
# Demo run: sets up, builds what the demo needs, starts the local development service
# on a free loopback port and opens the app in a throwaway home, with the
# development stand-ins of `drovik` and `lumbo` next to its executable. Sign-in,
# organization and workspace, registration and a first run all work against
# the stand-ins. The service and the demo collector stop when the app exits.
#
#   ./scripts/run.sh                             sign in through your browser
#   DROVIK_DEVKIT_SIGNIN=auto ./scripts/run.sh   sign-in completes without a browser
#   DROVIK_DEMO_KEEP=1 ./scripts/run.sh          keep the demo home afterwards
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

# Only the program and the stand-ins, in the development build (the one the test
# command makes too, configured the same way, so either reuses the other's work).
demo_targets=(drovik-desktop drovik lumbo drovik-devkit-service)
./scripts/dev_build.sh "${demo_targets[@]}"
bin="$PWD/build-dev/bin"
for exe in "${demo_targets[@]}"; do
  [ -x "$bin/$exe" ] || { echo "run.sh: $bin/$exe was not built" >&2; exit 1; }
done

demo="$(mktemp -d "${TMPDIR:-/tmp}/drovik-demo-XXXXXX")"
home="$demo/home"
mkdir -p "$home" "$demo/agents"
service_pid=""

cleanup() {
  local pid_file="$home/.config/drovik/lumbo/lumbod.pid"
  if [ -f "$pid_file" ]; then
    local pid
    pid="$(cat "$pid_file")"
    # Only the demo's own collector: the pid must still be a lumbo process.
    if [ -n "$pid" ] && grep -qa lumbo "/proc/$pid/cmdline" 2>/dev/null; then kill "$pid" 2>/dev/null || true; fi
  fi
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
  if [ "${DROVIK_DEMO_KEEP:-}" = 1 ]; then echo "Demo home kept in $home"; else rm -rf "$demo"; fi
}
trap cleanup EXIT

"$bin/drovik-devkit-service" >"$demo/service.out" 2>"$demo/service.err" &
service_pid=$!
api_url=""
for _ in $(seq 100); do
  api_url="$(sed -n 's/^DROVIK_API_URL=//p' "$demo/service.out" 2>/dev/null || true)"
  [ -n "$api_url" ] && break
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$api_url" ]; then
  echo "run.sh: the local service did not start:" >&2
  cat "$demo/service.err" >&2
  exit 1
fi

# Two small demo agents, so the scan finds something to register and the
# first run has an agent to drive. They only print a version.
for agent in claude:"2.0.14 (Claude Code, demo)" codex:"codex-cli 0.46.0 (demo)"; do
  name="${agent%%:*}"
  printf '#!/bin/sh\necho "%s"\n' "${agent#*:}" >"$demo/agents/$name"
  chmod +x "$demo/agents/$name"
done

echo "Local development service: $api_url (workspace pages: $api_url/acme/platform)"
echo "Demo home: $home"

demo_env=(
  HOME="$home"
  DROVIK_API_URL="$api_url"
  PATH="$demo/agents:$PATH"
  DROVIK_DEVKIT_BROWSER_HOME="$HOME"
)
# DROVIK_DEVKIT_SIGNIN and the stand-ins' other switches pass through as they are.
set +e
env -u XDG_DATA_HOME -u LUMBO_HOME -u XDG_CONFIG_HOME "${demo_env[@]}" "$bin/drovik-desktop"
status=$?
set -e
exit "$status"
