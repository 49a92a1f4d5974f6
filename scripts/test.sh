#!/usr/bin/env bash
# Sets up, builds and runs every test: native unit tests under AddressSanitizer
# with UndefinedBehaviorSanitizer and again under ThreadSanitizer, the fuzz
# targets for a short fixed time on their corpus, the front end's unit tests,
# the end-to-end suites against the real window, and the Debian package
# installed and removed for real.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

jobs=$(nproc)
# The stand-ins come from the development build, once; the sanitizer builds only
# build the code under test and run the stand-ins from there.
standins="$PWD/build-dev/bin"

echo "== development build (build-dev: the app, the stand-ins, the end-to-end helpers)"
# It trusts the development update key and reads DROVIK_UPDATE_MANIFEST, so the
# end-to-end tests install the stand-in service's signed releases. build/, which
# the package is made from, never does.
./scripts/dev_build.sh

# The sanitizer builds use clang, which builds them markedly faster than gcc; a
# folder configured earlier for another compiler starts over.
sanitizer_build() {
  local dir=$1
  shift
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -q "^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-19$" "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
  fi
  CC=clang-19 CXX=clang++-19 cmake -S . -B "$dir" -G Ninja -DDROVIK_GUI=OFF -DDROVIK_BENCH=OFF -DDROVIK_DEVKIT=OFF \
    -DDROVIK_TEST_BIN_DIR="$standins" "$@" >/dev/null
  ninja -C "$dir" -j"$jobs"
}

echo "== native unit tests (ASan + UBSan)"
sanitizer_build build-test -DDROVIK_SANITIZE=address
(
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  cd build-test && ctest --output-on-failure -j"$jobs" --timeout 300
)

echo "== native unit tests (TSan)"
# The stand-in contract tests only start other programs, so they are left to the run above.
sanitizer_build build-tsan -DDROVIK_SANITIZE=thread
(
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  cd build-tsan && ctest --output-on-failure -j"$jobs" --timeout 300 -E '^Devkit'
)

echo "== fuzzing (15 s per target)"
./fuzz/run.sh 15

echo "== front-end unit tests"
(cd frontend && npx vitest run)

if [ -f e2e/package.json ]; then
  echo "== end-to-end tests in the real window"
  (cd e2e && DROVIK_BIN_DIR="$PWD/../build-dev/bin" node --test --test-concurrency=1 tests/)
fi

echo "== package: build and check it, look inside it, install it, run the installed program, purge it"
# An older test command configured build/ with the development key; that setting
# no longer belongs there (configuring refuses it).
if grep -qxF "DROVIK_UPDATE_PUBKEY:STRING=$(cat devkit/keys/devkit-update.pub.b64)" build/CMakeCache.txt 2>/dev/null; then
  cmake -S . -B build -UDROVIK_UPDATE_PUBKEY >/dev/null
fi
# The app build the package is made from: the same sources as build-dev/, so
# apart from the update settings its objects come from ccache.
./scripts/package.sh --no-setup
(cd e2e && DROVIK_BIN_DIR="$PWD/../build-dev/bin" node --test package/)
