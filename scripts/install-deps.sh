#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, test and run.
# Safe to run again. Works as root or through sudo. While another package manager holds
# the package lock it waits for it (at most KWEB_APT_LOCK_TIMEOUT seconds, 600 unless
# set) and says so.
set -euo pipefail

SUDO=()
if [ "$(id -u)" -ne 0 ]; then SUDO=(sudo -E); fi
APT_SUDO=("${SUDO[@]}")
APT_WHO=install-deps
# shellcheck source=scripts/apt.sh
source "$(dirname "${BASH_SOURCE[0]}")/apt.sh"

PACKAGES=(
  build-essential cmake pkg-config ccache git ca-certificates curl
  # Boost 1.81 only: libboost-all-dev would pull 1.74 and remove 1.81.
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev zlib1g-dev libcurl4-openssl-dev
  nlohmann-json3-dev libsqlite3-dev sqlite3 libspdlog-dev libfmt-dev
  libgtest-dev libgmock-dev googletest
  firebird3.0-server firebird3.0-utils libfbclient2 firebird-dev
  libcairo2-dev libpango1.0-dev libturbojpeg0-dev fonts-liberation2 fontconfig libpugixml-dev
  libzint-dev zbar-tools fonts-crosextra-carlito fonts-crosextra-caladea
  libsystemd-dev
  qt6-base-dev libqt6sql6-sqlite qt6-translations-l10n libxcb1-dev xvfb xauth
  libcpp-httplib-dev poppler-utils wrk
)

export DEBIAN_FRONTEND=noninteractive
# The Firebird server asks for the SYSDBA password on first install.
FB_PASSWORD="${KWEB_FB_PASSWORD:-masterkey}"
echo "firebird3.0-server shared/firebird/sysdba_password/first_install password ${FB_PASSWORD}" | "${SUDO[@]}" debconf-set-selections
echo "firebird3.0-server shared/firebird/sysdba_password/first_install_again password ${FB_PASSWORD}" | "${SUDO[@]}" debconf-set-selections || true

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "install-deps: all packages present"
fi
