#!/usr/bin/env bash
# Installs, with apt-get, every Debian package that building and testing the client needs.
# Idempotent: packages that are already installed are skipped.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
  # the check of the tree's includes
  python3
  # settings store
  libsqlite3-dev sqlite3
  # compressed job data and the spool ZIP
  zlib1g-dev libminizip-dev
  # whole-buffer decompression of job packets
  libdeflate-dev
  # print system
  libcups2-dev cups-daemon cups-client cups-filters ghostscript
  # TLS inside the job stream; the tests make their certificates with it
  libssl-dev openssl
  # pstops and the other core filters, for PostScript jobs on printers with a PPD
  cups
  # readiness notification to systemd (Type=notify), and systemd-analyze for the unit's check
  libsystemd-dev systemd
  # ss, with which the run script finds a free port
  iproute2
  # the settings sheet, its dialogs and their tests (Qt Widgets and Qt Test)
  qt6-base-dev
  # screenshots of the settings dialogs under a virtual X server, with a tray for it and a font
  xvfb xauth trayer fonts-dejavu-core
  # the check of the desktop program's menu and autostart entries after `cmake --install`
  desktop-file-utils
  # xwininfo: the desktop program's tests count its windows on a private X server
  x11-utils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
