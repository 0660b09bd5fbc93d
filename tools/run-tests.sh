#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test. A sanitizer report fails the run.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${QV_TEST_BUILD_DIR:-$top/build-test}"

"$top/tools/install-deps.sh"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:halt_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_SANITIZE=ON
cmake --build "$build"
summary="$build/ctest-summary.txt"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300 | tee "$summary"

# Extra checks that are not unit tests (fuzzing, benchmarks smoke runs) live in tools/checks.d.
for check in "$top"/tools/checks.d/*.sh; do
  [ -e "$check" ] || continue
  echo "== $(basename "$check")"
  bash "$check" "$build"
done

# The test count again as the last line, after the checks' own output.
line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$summary" | tail -n 1)
total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
failed=$(sed -E 's/.*, ([0-9]+) tests failed.*/\1/' <<<"$line")
echo "tests: $((total - failed)) passed, $failed failed"
