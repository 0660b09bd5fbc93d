#!/usr/bin/env bash
# Runs every benchmark program of the build once, briefly, so that they keep working.
set -euo pipefail
build="${1:?build directory}"
shopt -s nullglob
for bench in "$build"/bin/bench_*; do
  echo "== $(basename "$bench")"
  "$bench" --benchmark_min_time=0.01
done
