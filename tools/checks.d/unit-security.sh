#!/usr/bin/env bash
# The systemd unit that `qvn32svc /install` writes must stay hardened: systemd-analyze's offline
# security rating of it may not rise above 2.0 (0 is best, 10 worst).
set -euo pipefail
build="${1:?build directory}"
limit=2.0
if ! command -v systemd-analyze >/dev/null; then
  echo "unit-security: systemd-analyze is missing (package systemd)" >&2
  exit 1
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/units" "$work/store"
# The installation runs against a private unit directory, with stand-ins for systemctl and the
# account tool: nothing of the machine changes.
QV_REGISTRY_DIR="$work/store" QV_SYSTEMD_UNIT_DIR="$work/units" QV_SYSTEMCTL=true QV_USERADD=true \
  "$build/bin/qvn32svc" /install /q
unit="$work/units/Qvn32svc.service"
report="$(cd "$work/units" && systemd-analyze security --offline=true --no-pager Qvn32svc.service 2>&1)" || {
  echo "$report" >&2
  echo "unit-security: systemd-analyze could not rate $unit" >&2
  exit 1
}
line="$(grep -E 'Overall exposure level' <<<"$report")"
score="$(sed -E 's/.*: ([0-9]+\.[0-9]+).*/\1/' <<<"$line")"
echo "unit-security: $line"
if awk -v s="$score" -v l="$limit" 'BEGIN { exit !(s > l) }'; then
  grep -E '^✗' <<<"$report" >&2 || true
  echo "unit-security: exposure $score is above $limit" >&2
  exit 1
fi
