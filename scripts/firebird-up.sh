#!/usr/bin/env bash
# Brings up the Firebird 3 server that the tests and the demo use: installed, running,
# listening on 127.0.0.1:3050, SYSDBA logging in with the password below (masterkey, or
# KWEB_FB_PASSWORD). Safe to run again: it only does what is missing. Works as root or
# through sudo. There is no systemd here: the server is started by its init script.
set -euo pipefail

FB_PASSWORD="${KWEB_FB_PASSWORD:-masterkey}"
FB_VER=3.0
FB_PORT=3050
ETC="/etc/firebird/${FB_VER}"
CONF="${ETC}/firebird.conf"
PASSWORD_FILE="${ETC}/SYSDBA.password"
SEC_DB="/var/lib/firebird/${FB_VER}/system/security3.fdb"
INIT="/etc/init.d/firebird${FB_VER}"
WAIT_SECONDS="${KWEB_FB_WAIT:-30}"

if [ "$(id -u)" -ne 0 ]; then
  exec sudo -E KWEB_FB_PASSWORD="${FB_PASSWORD}" bash "$0" "$@"
fi

say() { echo "firebird-up: $*"; }
APT_SUDO=()
APT_WHO=firebird-up
# shellcheck source=scripts/apt.sh
source "$(dirname "${BASH_SOURCE[0]}")/apt.sh"

# --- install --------------------------------------------------------------------------
export DEBIAN_FRONTEND=noninteractive
missing=()
for p in firebird3.0-server firebird3.0-utils; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  # The package asks for the SYSDBA password on its first install.
  printf '%s\n' \
    "firebird3.0-server shared/firebird/sysdba_password/first_install password ${FB_PASSWORD}" \
    "firebird3.0-server shared/firebird/sysdba_password/first_install_again password ${FB_PASSWORD}" |
    debconf-set-selections
  say "installing ${missing[*]}"
  apt_get update -qq
  # The package's own start may fail in a container; the steps below take over.
  apt_get install -y -qq --no-install-recommends "${missing[@]}" || {
    say "package configuration failed; trying to finish it"
    dpkg --configure -a || true
  }
fi

command -v isql-fb >/dev/null || { say "isql-fb not found"; exit 1; }
[ -x "$INIT" ] || { say "$INIT not found"; exit 1; }

# --- listen on 127.0.0.1:3050 ---------------------------------------------------------
# Sets "Key = Value" in firebird.conf (replacing an active or commented line); answers 0
# when the file changed.
set_conf() {
  local key="$1" value="$2" current
  current="$(sed -n -E "s/^[[:space:]]*${key}[[:space:]]*=[[:space:]]*([^#[:space:]]*).*/\1/p" "$CONF" | tail -n 1)"
  if [ "$current" = "$value" ]; then return 1; fi
  if grep -q -E "^[[:space:]]*${key}[[:space:]]*=" "$CONF"; then
    sed -i -E "s|^[[:space:]]*${key}[[:space:]]*=.*|${key} = ${value}|" "$CONF"
  else
    printf '%s = %s\n' "$key" "$value" >>"$CONF"
  fi
  return 0
}

conf_changed=0
bind="$(sed -n -E 's/^[[:space:]]*RemoteBindAddress[[:space:]]*=[[:space:]]*([^#[:space:]]*).*/\1/p' "$CONF" | tail -n 1)"
case "$bind" in
  127.0.0.1 | localhost) ;;
  *) if set_conf RemoteBindAddress 127.0.0.1; then conf_changed=1; fi ;;
esac
port="$(sed -n -E 's/^[[:space:]]*RemoteServicePort[[:space:]]*=[[:space:]]*([^#[:space:]]*).*/\1/p' "$CONF" | tail -n 1)"
# No active line means the default port, 3050.
if [ -n "$port" ] && [ "$port" != "$FB_PORT" ]; then
  if set_conf RemoteServicePort "$FB_PORT"; then conf_changed=1; fi
fi

running() { pidof fbguard >/dev/null 2>&1 || pidof firebird >/dev/null 2>&1; }

start_server() {
  "$INIT" start >/dev/null 2>&1 || true
}

stop_server() {
  "$INIT" stop >/dev/null 2>&1 || true
  local _
  for _ in $(seq 1 50); do
    running || return 0
    sleep 0.2
  done
  say "server did not stop in time"
  return 1
}

# Files under /var/lib/firebird must belong to the server's user (a root-owned lock or
# database file keeps the server from opening it).
fix_perms() {
  local var="/var/lib/firebird/${FB_VER}"
  [ -d "$var" ] || return 0
  find "$var" -type d -exec chown firebird:firebird {} + -exec chmod 0770 {} +
  find "$var" -type f -exec chown firebird:firebird {} + -exec chmod 0660 {} +
  mkdir -p "/var/run/firebird${FB_VER}" && chown firebird:firebird "/var/run/firebird${FB_VER}"
}

if [ "$conf_changed" = 1 ] && running; then
  say "listening address changed: restarting"
  stop_server || true
fi
if ! running; then
  fix_perms
  start_server
fi

# --- probe: a SYSDBA log-in over TCP ----------------------------------------------------
# Creates and drops a scratch database through localhost:, the way the tests attach.
# Answers 0 on success, 2 when the server refuses the user name or password, 1 for any
# other failure (not up yet).
PROBE_DIR="$(mktemp -d /tmp/kweb-fbprobe-XXXXXX)"
chmod 0777 "$PROBE_DIR"
trap 'rm -rf "$PROBE_DIR"' EXIT

sql_quote() { printf '%s' "$1" | sed "s/'/''/g"; }

probe() {
  local out rc db="${PROBE_DIR}/probe.fdb"
  rm -f "$db"
  out="$(printf "CREATE DATABASE 'localhost/%s:%s';\nDROP DATABASE;\n" "$FB_PORT" "$db" |
    ISC_USER=SYSDBA ISC_PASSWORD="$FB_PASSWORD" timeout 15 isql-fb -q 2>&1)" && rc=0 || rc=$?
  rm -f "$db"
  if [ $rc -eq 0 ] && ! grep -q -i "failed" <<<"$out"; then return 0; fi
  if grep -q -i -E "user name and password are not defined|login|password" <<<"$out"; then return 2; fi
  return 1
}

wait_login() {
  local deadline=$((SECONDS + WAIT_SECONDS)) r
  while :; do
    probe && r=0 || r=$?
    [ $r -ne 1 ] && return $r
    if [ $SECONDS -ge $deadline ]; then return 1; fi
    running || start_server
    sleep 0.5
  done
}

# Sets the SYSDBA password in the security database: with the server stopped, attached
# embedded as the server's own user (never as root), then the server is started again.
repair_password() {
  say "setting the SYSDBA password"
  stop_server || return 1
  local sql
  sql="$(printf "CREATE OR ALTER USER SYSDBA PASSWORD '%s' USING PLUGIN Srp;\nCOMMIT;\n" "$(sql_quote "$FB_PASSWORD")")"
  if command -v runuser >/dev/null; then
    runuser -u firebird -- env ISC_USER=SYSDBA isql-fb -q "$SEC_DB" <<<"$sql" >/dev/null || say "the password was not changed"
  else
    su -s /bin/sh firebird -c "ISC_USER=SYSDBA isql-fb -q '$SEC_DB'" <<<"$sql" >/dev/null || say "the password was not changed"
  fi
  fix_perms
  # Keep the package's password file in step with the security database.
  local tmp
  tmp="$(mktemp "${PASSWORD_FILE}.XXXXXX")"
  {
    echo "# Password for firebird SYSDBA user (set by scripts/firebird-up.sh)"
    echo "ISC_USER=sysdba"
    printf 'ISC_PASSWORD="%s"\n' "$FB_PASSWORD"
  } >"$tmp"
  chmod 0600 "$tmp"
  mv -f "$tmp" "$PASSWORD_FILE"
  start_server
}

if wait_login; then
  say "ready on 127.0.0.1:${FB_PORT}"
  exit 0
else
  r=$?
fi
if [ $r -eq 2 ]; then
  repair_password
  if wait_login; then
    say "ready on 127.0.0.1:${FB_PORT}"
    exit 0
  fi
fi
say "SYSDBA cannot log in on 127.0.0.1:${FB_PORT} within ${WAIT_SECONDS} s"
exit 1
