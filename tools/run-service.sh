#!/usr/bin/env bash
# Builds the service program and runs it in the foreground on port 4000 with a private settings
# store (./run/store). It prints to the machine's CUPS; when no CUPS scheduler is reachable, it
# starts a private one with the printer "Capture", which writes each job to a file. Ctrl-C stops it.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${QV_BUILD_DIR:-$top/build}"

cmake -S "$top" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target qvn32svc qvreg qvserver

store="$top/run/store"
mkdir -p "$store"
export QV_REGISTRY_DIR="$store"
"$build/bin/qvreg" add 'HKLM\SOFTWARE\Quorvane\Client' /v Port /t REG_DWORD /d 4000 >/dev/null

if lpstat -r 2>/dev/null | grep -q "is running"; then
  echo "run-service: printing to the machine's CUPS"
else
  cups=/tmp/qvrun-cups-$$
  "$top/tests/support/private-cupsd.sh" start "$cups" $$
  "$top/tests/support/private-cupsd.sh" add "$cups" Capture
  "$top/tests/support/private-cupsd.sh" default "$cups" Capture
  eval "$("$top/tests/support/private-cupsd.sh" env "$cups")"
  export CUPS_SERVER CUPS_SERVERROOT
  echo "run-service: no CUPS scheduler reachable; a private one prints every job into $cups/out/"
fi
echo "run-service: settings in $store; listening on port 4000; Ctrl-C stops"
"$build/bin/qvn32svc"
