#!/usr/bin/env bash
# Builds the fuzzers with clang in their own build directory and runs each for a while: the
# protocol engine for about a minute, the spool-archive extraction for half a minute, the reading
# of a remote configuration for a quarter of a minute. A crash or
# a sanitizer report fails the check.
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$top/build-test}-fuzz"

CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQV_FUZZ=ON -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzz_ProtoFuzzer fuzz_SpoolZipFuzzer fuzz_ArchiveFuzzer -j "${QV_BUILD_JOBS:-6}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# target, seconds, longest input, seed corpus
run() {
  local corpus="$build/$1-corpus"
  mkdir -p "$corpus"
  "$build/bin/fuzz_$1" -max_total_time="$2" -max_len="$3" -print_final_stats=1 "$corpus" "$4"
}
run ProtoFuzzer "${QV_FUZZ_SECONDS:-60}" 4096 "$top/fuzz/corpus"
run SpoolZipFuzzer "${QV_SPOOLZIP_FUZZ_SECONDS:-30}" 8192 "$top/fuzz/spoolzip-corpus"
run ArchiveFuzzer "${QV_ARCHIVE_FUZZ_SECONDS:-15}" 4096 "$top/fuzz/archive-corpus"
