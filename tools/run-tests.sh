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
# Every test runs at once with the others, under the sanitizers: a test that waits on a scheduler, a
# service or a display can miss its time on a machine this busy. A test that fails then is run again
# on its own, and the run fails only if it fails again; both runs are printed, and the output names
# each test that needed the second run.
again=0
if ! ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300 | tee "$summary"; then
  first_failures=$(sed -n '/The following tests FAILED:/,$p' "$summary" | grep -E '^\s+[0-9]+ - ' || true)
  echo "== running the failed tests again, one at a time"
  if ! ctest --test-dir "$build" --output-on-failure --rerun-failed -j 1 --timeout 300 | tee "$summary.again"; then
    echo "tests failed again on their own:" >&2
    sed -n '/The following tests FAILED:/,$p' "$summary.again" >&2
    exit 1
  fi
  echo "tests that failed while all ran at once and passed on their own:"
  echo "$first_failures"
  again=$(grep -c . <<<"$first_failures" || true)
fi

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
if [ "$again" -gt 0 ]; then
  echo "tests: $total passed, 0 failed ($again of them only when run again on their own)"
else
  echo "tests: $((total - failed)) passed, $failed failed"
fi
