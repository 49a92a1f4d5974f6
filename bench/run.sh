#!/usr/bin/env bash
# Builds what the benchmarks need and runs them all, each against its baseline in the
# same run: the native benchmark programs (bench/*_bench.cc), then the window
# benchmarks (the app against a bare WebKitGTK window, under Xvfb), a flood of tool
# output into the page against the native runner alone, then the Debian package:
# its size, and the installed program against the build folder's.
#
#   bench/run.sh [--runs N] [--calls N]    (the options go to the window benchmarks)
# Start-up and memory are measured with the programs started directly (startup_bench.mjs),
# the bridge round trip through WebDriver (window_bench.mjs).
# The fuzz targets run longer here than in the test command (DROVIK_FUZZ_SECONDS, default 120).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${DROVIK_BENCH_BUILD:-$root/build-bench}

./scripts/setup.sh
echo "== build ($build)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDROVIK_TESTS=OFF >/dev/null
ninja -C "$build" -j"$(nproc)" >/dev/null

mkdir -p bench/results
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Native benchmarks: each is a program without arguments that prints its own table.
shopt -s nullglob
for program in "$build"/bin/*_bench; do
  name=$(basename "$program")
  echo
  echo "== $name"
  mkdir -p "$scratch/$name"
  (cd "$scratch/$name" && HOME="$scratch/$name" DROVIK_BIN_DIR="$build/bin" "$program")
done

echo
echo "== fuzzing (${DROVIK_FUZZ_SECONDS:-120} s per target)"
./fuzz/run.sh "${DROVIK_FUZZ_SECONDS:-120}"

echo
echo "== start-up and memory, started as users start it"
DROVIK_BIN_DIR="$build/bin" node bench/startup_bench.mjs "$@"

echo
echo "== bridge round trip"
DROVIK_BIN_DIR="$build/bin" node bench/window_bench.mjs "$@"

echo
echo "== machine pages idle"
DROVIK_BIN_DIR="$build/bin" node bench/machine_idle_bench.mjs

echo
echo "== tool output into the page"
DROVIK_BIN_DIR="$build/bin" node bench/flood_bench.mjs

echo
echo "== package benchmark"
deb=$(DROVIK_PACKAGE_BUILD="$build" ./scripts/package.sh --no-setup | tee /dev/stderr | tail -1)
DROVIK_BIN_DIR="$build/bin" DROVIK_PACKAGE_DEB="$deb" node bench/package_bench.mjs "$@"
