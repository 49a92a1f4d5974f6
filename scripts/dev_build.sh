#!/usr/bin/env bash
# Configures and builds the development build, build-dev/: the program, the
# stand-ins, the end-to-end helpers, trusting the development update key and
# honouring DROVIK_UPDATE_MANIFEST (never packed for users). The test command
# and the demo configure it with the same settings here, so neither undoes the
# other's build.
#
#   scripts/dev_build.sh [ninja target…]    (no target: everything the folder builds)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${DROVIK_DEV_BUILD:-$PWD/build-dev}
cmake -S . -B "$dir" -G Ninja -DDROVIK_TESTS=OFF -DDROVIK_BENCH=OFF -DDROVIK_DEVKIT_UPDATES=ON >/dev/null
ninja -C "$dir" -j"$(nproc)" "$@"
