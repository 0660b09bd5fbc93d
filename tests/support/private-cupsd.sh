#!/usr/bin/env bash
# A private CUPS scheduler for tests: its own server root, spool, state and logs under DIR, listening
# only on the UNIX socket DIR/cups.sock, with printers whose device writes every job into a capture
# file. Nothing of the system's print configuration is read or changed.
#
# Usage (as root, the scheduler runs its jobs as "lp"; as another user, as that user):
#   private-cupsd.sh start DIR [PID]      start the scheduler (DIR is created; it must be short: the
#                                         socket path has to fit into 107 bytes). With PID, the
#                                         scheduler is stopped and DIR removed once process PID ends
#                                         (so a crashed test program leaves nothing running).
#   private-cupsd.sh stop DIR             stop it and remove DIR
#   private-cupsd.sh halt DIR             stop it and keep DIR: "start DIR" brings it back with its
#                                         printers (root/printers.conf may be edited meanwhile)
#   private-cupsd.sh add DIR NAME [PPD]   add and enable printer NAME; without PPD a raw queue
#                                         (every document reaches the device unchanged)
#   private-cupsd.sh remove DIR NAME      delete printer NAME
#   private-cupsd.sh default DIR NAME     make NAME the server's default destination
#   private-cupsd.sh env DIR              print the environment a client needs (CUPS_SERVER=...)
#   private-cupsd.sh available            exit 0 when cupsd and lpadmin are installed
#
# Clients reach the scheduler with CUPS_SERVER=DIR/cups.sock (and, to keep the system's client.conf
# and lpoptions out, CUPS_SERVERROOT=DIR/client). Every finished job of printer NAME is written to
# DIR/out/NAME-JOBID (the file appears complete: it is renamed into place when the job ends).
# Cancelled or failed jobs leave no capture file. Logs: DIR/log/error_log, and DIR/log/access_log
# (with QV_CUPS_ACCESS_LOG=all at start, one line for every request the scheduler answers).
# With QV_CUPS_SPOOL_KB=N at start (as root), the scheduler's spool is a file system of N KiB of its
# own, which a large document fills (it is unmounted at stop).
# Every client may do everything, unless QV_CUPS_POLICY=stock at the first start: then the scheduler has the
# policy a system's scheduler is installed with (job owners and job names private to their owner
# and the system group, jobs changed and cancelled by their owner or the system group, printers
# managed by the system group, Basic authentication).
set -euo pipefail

die() { echo "private-cupsd: $*" >&2; exit 1; }

# True while process $1 runs (a zombie waiting for its reaper counts as gone).
alive() {
  local state
  state="$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

cmd="${1:-}"
[ -n "$cmd" ] || die "usage: $0 start|stop|halt|add|remove|default|env|available DIR ..."

if [ "$cmd" = available ]; then
  command -v cupsd >/dev/null 2>&1 || [ -x /usr/sbin/cupsd ] || exit 1
  command -v lpadmin >/dev/null 2>&1 || [ -x /usr/sbin/lpadmin ] || exit 1
  [ "$(id -u)" -ne 0 ] || getent passwd lp >/dev/null || exit 1
  exit 0
fi

dir="${2:-}"
[ -n "$dir" ] || die "DIR missing"
PATH="$PATH:/usr/sbin:/sbin"
sysfilters=/usr/lib/cups/filter
[ -d "$sysfilters" ] || sysfilters=/usr/libexec/cups/filter

client_env() {
  export CUPS_SERVER="$dir/cups.sock"
  export CUPS_SERVERROOT="$dir/client"
}

wait_ready() {
  local i
  for i in $(seq 1 200); do
    if [ -S "$dir/cups.sock" ] && CUPS_SERVER="$dir/cups.sock" CUPS_SERVERROOT="$dir/client" \
        lpstat -r 2>/dev/null | grep -q "is running"; then
      return 0
    fi
    if [ -f "$dir/cupsd.pid" ] && ! alive "$(cat "$dir/cupsd.pid")"; then
      break
    fi
    sleep 0.05
  done
  cat "$dir/log/error_log" >&2 2>/dev/null || true
  return 1
}

case "$cmd" in
  start)
    mkdir -p "$dir"
    dir="$(cd "$dir" && pwd)"
    [ ${#dir} -lt 90 ] || die "DIR too long for a socket path: $dir"
    mkdir -p "$dir/root/ppd" "$dir/spool/tmp" "$dir/cache" "$dir/state" "$dir/log" \
             "$dir/bin/backend" "$dir/client" "$dir/out"
    chmod 1777 "$dir/out"
    chmod 0755 "$dir" "$dir/bin" "$dir/bin/backend" "$dir/client"
    for sub in filter daemon notifier driver; do
      [ -e "/usr/lib/cups/$sub" ] && ln -sfn "/usr/lib/cups/$sub" "$dir/bin/$sub"
    done
    [ -e "$dir/bin/filter" ] || ln -sfn "$sysfilters" "$dir/bin/filter"
    # The capture device: writes the job into a hidden file, renamed into place when complete.
    cat > "$dir/bin/backend/qvcapture" <<'BACKEND'
#!/bin/sh
if [ $# -eq 0 ]; then
  echo 'direct qvcapture "Unknown" "Test capture device"'
  exit 0
fi
out="${DEVICE_URI#qvcapture:}"
name="${PRINTER:-printer}-$1"
tmp="$out/.$name.part"
if [ $# -ge 6 ]; then cat "$6" > "$tmp" || exit 1; else cat > "$tmp" || exit 1; fi
chmod 0644 "$tmp"
mv -f "$tmp" "$out/$name"
exit 0
BACKEND
    chmod 0755 "$dir/bin/backend/qvcapture"
    if [ "$(id -u)" -eq 0 ]; then
      # cupsd refuses to run jobs as root; its programs must belong to root.
      chown root:root "$dir/bin/backend/qvcapture"
      user=lp group=lp sysgroup=root
    else
      user="$(id -un)" group="$(id -gn)" sysgroup="$(id -gn)"
    fi
    cat > "$dir/root/cups-files.conf" <<CONF
User $user
Group $group
SystemGroup $sysgroup
ServerRoot $dir/root
RequestRoot $dir/spool
TempDir $dir/spool/tmp
CacheDir $dir/cache
StateDir $dir/state
ServerBin $dir/bin
DataDir /usr/share/cups
DocumentRoot /usr/share/cups/doc-root
AccessLog $dir/log/access_log
ErrorLog $dir/log/error_log
PageLog $dir/log/page_log
Printcap $dir/state/printcap
FileDevice Yes
Sandboxing relaxed
CreateSelfSignedCerts no
CONF
    cat > "$dir/root/cupsd.conf" <<CONF
LogLevel info
MaxLogSize 0
AccessLogLevel ${QV_CUPS_ACCESS_LOG:-actions}
Listen $dir/cups.sock
Browsing Off
BrowseLocalProtocols none
WebInterface No
PreserveJobHistory Yes
PreserveJobFiles No
MaxJobs 0
JobRetryLimit 0
CONF
    # The policy chosen at the first start stays for a start after a halt.
    policy="${QV_CUPS_POLICY:-$(cat "$dir/root/policy" 2>/dev/null || true)}"
    echo "$policy" > "$dir/root/policy"
    if [ "$policy" = stock ]; then
      cat >> "$dir/root/cupsd.conf" <<'CONF'
DefaultAuthType Basic
<Location />
  Order allow,deny
</Location>
<Location /admin>
  Order allow,deny
</Location>
<Location /admin/conf>
  AuthType Default
  Require user @SYSTEM
  Order allow,deny
</Location>
<Policy default>
  JobPrivateAccess default
  JobPrivateValues default
  SubscriptionPrivateAccess default
  SubscriptionPrivateValues default
  <Limit Create-Job Print-Job Print-URI Validate-Job>
    Order deny,allow
  </Limit>
  <Limit Send-Document Send-URI Hold-Job Release-Job Restart-Job Purge-Jobs Set-Job-Attributes Create-Job-Subscription Renew-Subscription Cancel-Subscription Get-Notifications Reprocess-Job Cancel-Current-Job Suspend-Current-Job Resume-Job Cancel-My-Jobs Close-Job CUPS-Move-Job>
    Require user @OWNER @SYSTEM
    Order deny,allow
  </Limit>
  <Limit CUPS-Get-Document>
    AuthType Default
    Require user @OWNER @SYSTEM
    Order deny,allow
  </Limit>
  <Limit CUPS-Add-Modify-Printer CUPS-Delete-Printer CUPS-Add-Modify-Class CUPS-Delete-Class CUPS-Set-Default CUPS-Get-Devices>
    AuthType Default
    Require user @SYSTEM
    Order deny,allow
  </Limit>
  <Limit Pause-Printer Resume-Printer Enable-Printer Disable-Printer Pause-Printer-After-Current-Job Hold-New-Jobs Release-Held-New-Jobs Deactivate-Printer Activate-Printer Restart-Printer Shutdown-Printer Startup-Printer Promote-Job Schedule-Job-After Cancel-Jobs CUPS-Accept-Jobs CUPS-Reject-Jobs>
    AuthType Default
    Require user @SYSTEM
    Order deny,allow
  </Limit>
  <Limit Cancel-Job CUPS-Authenticate-Job>
    Require user @OWNER @SYSTEM
    Order deny,allow
  </Limit>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
CONF
    else
      cat >> "$dir/root/cupsd.conf" <<'CONF'
DefaultAuthType None
<Policy default>
  <Limit All>
    Order allow,deny
    Allow all
  </Limit>
</Policy>
CONF
    fi
    : > "$dir/client/client.conf"
    if [ -n "${QV_CUPS_SPOOL_KB:-}" ] && ! mountpoint -q "$dir/spool"; then
      mount -t tmpfs -o "size=${QV_CUPS_SPOOL_KB}k,mode=0710" tmpfs "$dir/spool" || die "cannot mount the spool"
      mkdir -p "$dir/spool/tmp"
    fi
    cupsd -f -c "$dir/root/cupsd.conf" -s "$dir/root/cups-files.conf" \
      </dev/null >"$dir/log/cupsd.out" 2>&1 &
    cupspid=$!
    echo $cupspid > "$dir/cupsd.pid"
    wait_ready || { kill "$cupspid" 2>/dev/null || true; die "cupsd did not start (see $dir/log)"; }
    owner="${3:-}"
    if [ -n "$owner" ]; then
      # Watchdog: ends the scheduler when its owner is gone without stopping it.
      ( while alive "$owner" && alive "$cupspid"; do sleep 0.5; done
        if alive "$cupspid"; then
          kill "$cupspid" 2>/dev/null; sleep 0.5; umount "$dir/spool" 2>/dev/null || true; rm -rf "$dir"
        fi
      ) </dev/null >/dev/null 2>&1 &
    fi
    ;;
  stop|halt)
    if [ -f "$dir/cupsd.pid" ]; then
      pid="$(cat "$dir/cupsd.pid")"
      if kill "$pid" 2>/dev/null; then
        for _ in $(seq 1 200); do alive "$pid" || break; sleep 0.02; done
        kill -9 "$pid" 2>/dev/null || true
      fi
    fi
    if [ "$cmd" = stop ]; then
      ! mountpoint -q "$dir/spool" || umount "$dir/spool"
      rm -rf "$dir"
    fi
    ;;
  add)
    name="${3:-}"; ppd="${4:-}"
    [ -n "$name" ] || die "NAME missing"
    client_env
    if [ -n "$ppd" ]; then
      lpadmin -p "$name" -E -v "qvcapture:$dir/out" -P "$ppd" 2>&1 | grep -v -i deprecat >&2 || true
    else
      lpadmin -p "$name" -E -v "qvcapture:$dir/out" 2>&1 | grep -v -i deprecat >&2 || true
    fi
    lpstat -p "$name" >/dev/null 2>&1 || die "printer $name was not added"
    ;;
  remove)
    client_env
    lpadmin -x "${3:?NAME missing}"
    ;;
  default)
    client_env
    lpadmin -d "${3:?NAME missing}"
    ;;
  env)
    echo "CUPS_SERVER=$dir/cups.sock"
    echo "CUPS_SERVERROOT=$dir/client"
    ;;
  *)
    die "unknown command $cmd"
    ;;
esac
