#!/usr/bin/env bash
# Installs what is missing, builds the service program in the README's build (./build, with the
# build type it was set up with: RelWithDebInfo unless chosen otherwise) and runs it in the
# foreground with a private settings store (./run/store).
#
#   tools/run-service.sh [PORT]
#
# Without PORT it listens on 4000, or on the first free port from 4002 on when 4000 is taken, and
# says which. It prints to the machine's CUPS (and says when that has no printer and how to add
# one); when no CUPS scheduler is reachable, it starts a private one with the printer "Capture",
# which writes each job to a file; when the script ends, those files are kept in
# ./run/jobs/DATE-TIME/. For TLS it makes a test certificate pair in ./run/certs/ once (a CA, the
# print server's certificate and the client's, "qvrun-client") and gives the client "CertName"
# and that store. Once the service listens, it shows the printer IDs a print server sees. Ctrl-C
# stops it, and so does closing its terminal (the hang-up).
#
# QV_BUILD_DIR selects the build directory (default ./build); QV_RUN_NO_BUILD=1 takes the programs
# already built there; QV_RUN_DIR selects the directory of the store, the certificates and the
# kept jobs (default ./run); QV_RUN_STORE the settings store alone (default $QV_RUN_DIR/store).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${QV_BUILD_DIR:-$top/build}"
say() { echo "run-service: $*"; }

if [ "${QV_RUN_NO_BUILD:-}" != 1 ]; then
  "$top/tools/install-deps.sh"
  # The build the README's set-up made is used as it is; a new one is set up the same way.
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$top" -B "$build" -G Ninja >/dev/null
  fi
  cmake --build "$build" --target qvn32svc qvreg qvserver QVView prntvpt RERaduzAdozud
fi
# The lines printed below name the programs by their real place.
build="$(cd "$build" && pwd)"

# True when something listens on TCP port $1 (any address).
port_taken() { ss -Htln "sport = :$1" 2>/dev/null | grep -q .; }

port="${1:-}"
if [ -n "$port" ]; then
  [[ "$port" =~ ^[0-9]+$ ]] && [ "$port" -ge 1 ] && [ "$port" -le 65534 ] ||
    { say "not a port the client can listen on (1 to 65534): $port" >&2; exit 1; }
  if port_taken "$port"; then say "port $port is taken; choose another" >&2; exit 1; fi
elif port_taken 4000; then
  port=4002
  while port_taken "$port"; do port=$((port + 1)); done
  say "port 4000 is taken; listening on port $port instead (qvserver --port $port ...)"
else
  port=4000
fi

run="${QV_RUN_DIR:-$top/run}"
store="${QV_RUN_STORE:-$run/store}"
mkdir -p "$store"
export QV_REGISTRY_DIR="$store"
client='HKLM\SOFTWARE\Quorvane\Client'
"$build/bin/qvreg" add "$client" /v Port /t REG_DWORD /d "$port" >/dev/null

# A test certificate pair for TLS (command 16): a CA that issues both, the print server's
# certificate for qvserver --tls, and the client's in the client's store with the CA beside it.
certs="$run/certs"
export QV_CERT_DIR="$certs"
issue() {  # issue NAME USAGE: a key and a certificate NAME.pem signed by the CA
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$1" \
    -keyout "$certs/$1.key" -out "$certs/$1.csr" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=%s\n' "$2" > "$certs/$1.ext"
  openssl x509 -req -in "$certs/$1.csr" -CA "$certs/ca.pem" -CAkey "$certs/ca.key" -CAcreateserial \
    -days 365 -extfile "$certs/$1.ext" -out "$certs/$1.pem" 2>/dev/null
  rm -f "$certs/$1.csr" "$certs/$1.ext"
}
if ! openssl x509 -checkend 86400 -noout -in "$certs/user/qvrun-client.pem" >/dev/null 2>&1; then
  mkdir -p "$certs/user/ca"
  chmod 0700 "$certs"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 365 \
    -subj "/CN=qvrun test CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" -keyout "$certs/ca.key" -out "$certs/ca.pem" 2>/dev/null
  issue server serverAuth
  issue qvrun-client clientAuth
  mv "$certs/qvrun-client.pem" "$certs/user/qvrun-client.pem"
  mv "$certs/qvrun-client.key" "$certs/user/qvrun-client.pem.key"
  cp "$certs/ca.pem" "$certs/user/ca/ca.pem"
  say "made a test certificate pair for TLS in $certs"
fi
if ! "$build/bin/qvreg" query "$client" /v CertName >/dev/null 2>&1; then
  "$build/bin/qvreg" add "$client" /v CertName /d qvrun-client >/dev/null
fi
say "TLS: $build/bin/qvserver --tls $certs/ca.pem $certs/server.pem $certs/server.key raw FILE"

# Whatever ends the script (Ctrl-C, a hang-up, a failure) stops the service it started, then the
# private scheduler.
service=""
cups=""
on_exit() {
  if [ -n "$service" ] && kill -0 "$service" 2>/dev/null; then
    kill -TERM "$service" 2>/dev/null || true
    wait "$service" 2>/dev/null || true
  fi
  if [ -n "$cups" ]; then keep_jobs; fi
}
trap on_exit EXIT

if lpstat -r 2>/dev/null | grep -q "is running"; then
  say "printing to the machine's CUPS (${CUPS_SERVER:-its default socket})"
  if ! lpstat -v 2>/dev/null | grep -q .; then
    say "CUPS has no printer: every job will fail. Add one (as root), then start this again, e.g."
    say "  lpadmin -p Office -E -v ipp://printer.example/ipp/print -m everywhere"
    say "  lpadmin -p Files -E -v file:///dev/null            # a queue that throws jobs away"
  fi
else
  cups=/tmp/qvrun-cups-$$
  jobs="$run/jobs/$(date +%Y%m%d-%H%M%S)"
  # The captured jobs are kept when the script ends, then the scheduler is stopped (Ctrl-C reaches
  # the scheduler's watcher too: it is stopped here as well).
  keep_jobs() {
    if compgen -G "$cups/out/[!.]*" >/dev/null; then
      mkdir -p "$jobs"
      mv "$cups/out/"[!.]* "$jobs/"
      # The terminal may be gone (a hang-up): the scheduler is stopped all the same.
      say "the captured jobs are kept in $jobs" 2>/dev/null || true
    fi
    "$top/tests/support/private-cupsd.sh" stop "$cups" >/dev/null 2>&1 || true
  }
  "$top/tests/support/private-cupsd.sh" start "$cups" $$
  "$top/tests/support/private-cupsd.sh" add "$cups" Capture
  "$top/tests/support/private-cupsd.sh" default "$cups" Capture
  eval "$("$top/tests/support/private-cupsd.sh" env "$cups")"
  export CUPS_SERVER CUPS_SERVERROOT
  say "no CUPS scheduler reachable; a private one prints every job into $cups/out/ (kept in $run/jobs/ when this ends)"
fi

# Where the service listens: every address, or the addresses of "BoundIPs" and 127.0.0.1.
where="every address"
if bound="$("$build/bin/qvreg" query "$client" /v BoundIPs 2>/dev/null | sed -n 's/^ *BoundIPs *REG_[A-Z_]* *//p')" &&
   [ -n "$bound" ]; then
  where="${bound//\\0/, }"
  case ", $where, " in *", 127.0.0.1, "*) ;; *) where="$where, 127.0.0.1" ;; esac
fi
say "settings in $store; listening on port $port on $where, without authentication; Ctrl-C stops"
# The line that points qvreg and qvn32svc /config at this service's settings, and at the private
# scheduler when there is one (without it qvn32svc finds no print system).
tools_env="export QV_REGISTRY_DIR=\"$store\" PATH=\"$build/bin:\$PATH\""
if [ -n "$cups" ]; then
  tools_env="$tools_env CUPS_SERVER=\"$CUPS_SERVER\" CUPS_SERVERROOT=\"$CUPS_SERVERROOT\""
fi
say "qvreg and qvn32svc /config reach this service after: $tools_env (settings take effect when this starts again)"

"$build/bin/qvn32svc" &
service=$!
# The service itself ignores a hang-up, as a service does; the script's hang-up (its terminal
# closed) stops it like Ctrl-C.
trap 'kill -TERM "$service" 2>/dev/null || true' INT TERM HUP
# The printer IDs a print server sees, once the service answers (a busy machine may take a while).
answered=""
for _ in $(seq 1 600); do
  if ! kill -0 "$service" 2>/dev/null; then break; fi
  if list="$("$build/bin/qvserver" --port "$port" list 2>/dev/null)"; then
    say "the printers a print server sees (qvserver --port $port list):"
    echo "$list"
    answered=1
    break
  fi
  sleep 0.2
done
if [ -z "$answered" ] && kill -0 "$service" 2>/dev/null; then
  say "the service does not answer on port $port after two minutes; its messages above say why" >&2
fi
status=0
wait "$service" || status=$?
# A Ctrl-C (or a hang-up) interrupts the first wait (a status above 128); the second one collects the service's
# exit code, also when the service has ended meanwhile.
if [ "$status" -gt 128 ]; then
  status=0
  wait "$service" || status=$?
fi
exit "$status"
