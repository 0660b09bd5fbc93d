#!/usr/bin/env bash
# Builds the protocol-engine fuzzer with clang in its own build directory and runs it for about a
# minute. A crash or a sanitizer report fails the check.
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$top/build-test}-fuzz"

CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQV_FUZZ=ON -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzz_ProtoFuzzer -j "${QV_BUILD_JOBS:-6}"

corpus="$build/fuzz-corpus"
mkdir -p "$corpus"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
"$build/bin/fuzz_ProtoFuzzer" -max_total_time="${QV_FUZZ_SECONDS:-60}" -max_len=4096 \
  -print_final_stats=1 "$corpus" "$top/fuzz/corpus"
