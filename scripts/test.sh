#!/usr/bin/env bash
# Sets up, builds and runs every test: native unit tests under AddressSanitizer
# and UndefinedBehaviorSanitizer, the front end's unit tests, and the end-to-end
# suites against the real window, and the Debian package installed and removed
# for real.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

jobs=$(nproc)

echo "== native unit tests (ASan + UBSan)"
cmake -S . -B build-test -G Ninja -DDROVIK_GUI=OFF -DDROVIK_SANITIZE=ON -DDROVIK_BENCH=OFF >/dev/null
ninja -C build-test -j"$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-test && ctest --output-on-failure -j"$jobs" --timeout 300)

echo "== app build"
# The app and the stand-ins for the end-to-end suites; the unit tests ran above.
# This build trusts the development update key, so it installs the stand-in
# service's signed releases; release builds set the product's key instead.
cmake -S . -B build -G Ninja -DDROVIK_TESTS=OFF -DDROVIK_BENCH=OFF \
  -DDROVIK_UPDATE_PUBKEY="$(cat devkit/keys/devkit-update.pub.b64)" >/dev/null
ninja -C build -j"$jobs"

echo "== front-end unit tests"
(cd frontend && npx vitest run)

if [ -f e2e/package.json ]; then
  echo "== end-to-end tests in the real window"
  (cd e2e && DROVIK_BIN_DIR="$PWD/../build/bin" node --test --test-concurrency=1 tests/)
fi

echo "== package: build and check it, install it, run the installed program, purge it"
./scripts/package.sh --no-setup
(cd e2e && DROVIK_BIN_DIR="$PWD/../build/bin" node --test package/)
