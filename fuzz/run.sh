#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/*_fuzz.cc) with clang and runs each for a fixed
# time on its seeds in fuzz/corpus/<name>/, as many at once as there are cores.
# New inputs found on the way go to a scratch folder; a crashing input is kept
# in <build>/findings/ (add it to the corpus and turn it into a unit test).
#
#   fuzz/run.sh [seconds per target]     (default 15)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-15}
build=${DROVIK_FUZZ_BUILD:-$PWD/build-fuzz}

CC=clang-19 CXX=clang++-19 cmake -S fuzz -B "$build" -G Ninja >/dev/null
ninja -C "$build" -j"$(nproc)"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$build/findings"

run_one() {
  local name=$1
  mkdir -p "$scratch/$name" "fuzz/corpus/$name"
  # -timeout: one input taking this long counts as a hang; -rss_limit_mb: as a leak.
  if "$build/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/findings/${name}-" "$scratch/$name" "fuzz/corpus/$name" >"$scratch/$name.log" 2>&1; then
    echo "$name: $(grep -m1 'stat::number_of_executed_units' "$scratch/$name.log" | awk '{print $2}') runs in ${seconds}s, no finding"
  else
    echo "$name: FAILED"
    tail -40 "$scratch/$name.log"
    return 1
  fi
}

names=()
for source in fuzz/*_fuzz.cc; do
  target=$(basename "$source" .cc)
  names+=("${target%_fuzz}")
done

status=0
pids=()
for name in "${names[@]}"; do
  run_one "$name" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$(nproc)" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit $status
