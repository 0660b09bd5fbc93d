#!/usr/bin/env bash
# Installs what is missing, builds an optimised service program and runs it in the foreground with
# a private settings store (./run/store).
#
#   tools/run-service.sh [PORT]
#
# Without PORT it listens on 4000, or on the first free port from 4002 on when 4000 is taken, and
# says which. It prints to the machine's CUPS (and says when that has no printer and how to add
# one); when no CUPS scheduler is reachable, it starts a private one with the printer "Capture",
# which writes each job to a file. Once the service listens, it shows the printer IDs a print
# server sees. Ctrl-C stops it.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${QV_BUILD_DIR:-$top/build}"
say() { echo "run-service: $*"; }

"$top/tools/install-deps.sh"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_SANITIZE=OFF >/dev/null
cmake --build "$build" --target qvn32svc qvreg qvserver QVView

# True when something listens on TCP port $1 (any address).
port_taken() { ss -Htln "sport = :$1" 2>/dev/null | grep -q .; }

port="${1:-}"
if [ -n "$port" ]; then
  [[ "$port" =~ ^[0-9]+$ ]] && [ "$port" -ge 1 ] && [ "$port" -le 65534 ] || { say "not a port: $port" >&2; exit 1; }
  if port_taken "$port"; then say "port $port is taken; choose another" >&2; exit 1; fi
elif port_taken 4000; then
  port=4002
  while port_taken "$port"; do port=$((port + 1)); done
  say "port 4000 is taken; listening on port $port instead (qvserver --port $port ...)"
else
  port=4000
fi

store="$top/run/store"
mkdir -p "$store"
export QV_REGISTRY_DIR="$store"
"$build/bin/qvreg" add 'HKLM\SOFTWARE\Quorvane\Client' /v Port /t REG_DWORD /d "$port" >/dev/null

if lpstat -r 2>/dev/null | grep -q "is running"; then
  say "printing to the machine's CUPS (${CUPS_SERVER:-its default socket})"
  if ! lpstat -v 2>/dev/null | grep -q .; then
    say "CUPS has no printer: every job will fail. Add one (as root), then start this again, e.g."
    say "  lpadmin -p Office -E -v ipp://printer.example/ipp/print -m everywhere"
    say "  lpadmin -p Files -E -v file:///dev/null            # a queue that throws jobs away"
  fi
else
  cups=/tmp/qvrun-cups-$$
  "$top/tests/support/private-cupsd.sh" start "$cups" $$
  # Ctrl-C reaches the scheduler's watcher too: the scheduler is stopped here as well.
  trap '"$top/tests/support/private-cupsd.sh" stop "$cups" >/dev/null 2>&1 || true' EXIT
  "$top/tests/support/private-cupsd.sh" add "$cups" Capture
  "$top/tests/support/private-cupsd.sh" default "$cups" Capture
  eval "$("$top/tests/support/private-cupsd.sh" env "$cups")"
  export CUPS_SERVER CUPS_SERVERROOT
  say "no CUPS scheduler reachable; a private one prints every job into $cups/out/"
fi
say "settings in $store; listening on port $port on every address, without authentication; Ctrl-C stops"

"$build/bin/qvn32svc" &
service=$!
trap 'kill -TERM "$service" 2>/dev/null || true' INT TERM
# The printer IDs a print server sees, once the service answers.
for _ in $(seq 1 100); do
  if ! kill -0 "$service" 2>/dev/null; then break; fi
  if list="$("$build/bin/qvserver" --port "$port" list 2>/dev/null)"; then
    say "the printers a print server sees (qvserver --port $port list):"
    echo "$list"
    break
  fi
  sleep 0.2
done
status=0
wait "$service" || status=$?
# A Ctrl-C interrupts the first wait; the second one collects the service's exit code.
if kill -0 "$service" 2>/dev/null; then wait "$service" || status=$?; fi
exit "$status"
