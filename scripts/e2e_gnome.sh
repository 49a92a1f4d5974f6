#!/usr/bin/env bash
# Runs the tray check in a nested GNOME Shell (Wayland, with its AppIndicator
# extension and a private system bus) against the development build. It is not
# part of the test command: the nested shell's menu takes real key presses with
# timings of its own, and a run now and then loses them.
#
#   scripts/e2e_gnome.sh [runs]     (default 1)
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/dev_build.sh
runs=${1:-1}
for ((i = 1; i <= runs; i++)); do
  echo "== nested GNOME Shell, run $i of $runs"
  (cd e2e && DROVIK_E2E_GNOME=1 DROVIK_BIN_DIR="$PWD/../build-dev/bin" node --test tests/gnome.test.mjs)
done
