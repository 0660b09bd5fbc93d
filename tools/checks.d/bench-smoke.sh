#!/usr/bin/env bash
# Runs every benchmark program of the build once, briefly, so that they keep working. The programs'
# own defaults are small (the service benchmarks: a 16 MiB job, 50 queues); the figures of the
# README come from full runs (--job-mb=256, --queues=1000) of an optimised build.
set -euo pipefail
build="${1:?build directory}"
shopt -s nullglob
# A benchmark that starts services and schedulers can miss its time-outs on a machine loaded by
# other work: one that fails is run once more, and only a second failure fails the check.
for bench in "$build"/bin/bench_*; do
  echo "== $(basename "$bench")"
  if ! "$bench" --benchmark_min_time=0.01; then
    echo "== $(basename "$bench") failed; running it once more"
    "$bench" --benchmark_min_time=0.01
  fi
done
