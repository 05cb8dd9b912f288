#!/usr/bin/env bash
# The demo: from a fresh Debian 12 machine to a running Web API on port 7200 in one
# command.
#
#   bash scripts/demo.sh            # set everything up, then serve in the foreground
#   bash scripts/demo.sh --prepare  # set everything up and stop there (the benchmark uses it)
#
# It installs the missing packages, starts Firebird, builds a Release kwebserver, creates
# the demo provider database from tests/sql/provider.sql (replacing the one of an earlier
# run), lays out the run folder (the binary, www/ with a small page, the settings file with
# one enabled channel: a Web API host on port 7200, root "pipeapi/v1", provider kind SQL on
# the demo database), starts `kwebserver -c` and prints curl lines to paste. Enter or
# Ctrl+C stops the server. Safe to run again.
#
# Settings from the environment (defaults in brackets):
#   KWEB_DEMO_BUILD_DIR  Release build folder         [<repo>/build/release]
#   KWEB_DEMO_DIR        run folder                   [<repo>/build/demo]
#   KWEB_DEMO_DB         demo database file           [/var/lib/kwebserver-demo/demo.fdb]
#   KWEB_DEMO_PORT       Web API port                 [7200]
#   KWEB_FB_PASSWORD     SYSDBA password of Firebird  [masterkey]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${KWEB_DEMO_BUILD_DIR:-$ROOT/build/release}"
RUN="${KWEB_DEMO_DIR:-$ROOT/build/demo}"
DB="${KWEB_DEMO_DB:-/var/lib/kwebserver-demo/demo.fdb}"
PORT="${KWEB_DEMO_PORT:-7200}"
FB_PASSWORD="${KWEB_FB_PASSWORD:-masterkey}"
FB_HOST=127.0.0.1
FB_PORT=3050
API_ROOT="pipeapi/v1"
# The demo company's INN and KPP: the provider's id in the Web API (any text does for the
# SQL kind).
PINN=7701234567770101001
DEMO_USER=ivanova
DEMO_PASSWORD=1234
JOBS="${KWEB_JOBS:-$(nproc)}"

PREPARE_ONLY=0
for a in "$@"; do
  case "$a" in
    --prepare) PREPARE_ONLY=1 ;;
    -h | --help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo: unknown argument $a (see --help)" >&2; exit 2 ;;
  esac
done

say() { echo "demo: $*"; }
die() { echo "demo: $*" >&2; exit 1; }

SUDO=()
if [ "$(id -u)" -ne 0 ]; then SUDO=(sudo); fi

# --- port -----------------------------------------------------------------------------
port_busy() {
  if command -v ss >/dev/null 2>&1 && [ -n "$(ss -Hltn "sport = :$PORT" 2>/dev/null)" ]; then return 0; fi
  (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null
}

check_port() {
  port_busy || return 0
  local who=""
  if command -v ss >/dev/null 2>&1; then
    who="$(ss -Hltnp "sport = :$PORT" 2>/dev/null | grep -o 'users:(([^)]*))' | head -n 1 || true)"
  fi
  echo "demo: port $PORT is already in use${who:+ by $who}." >&2
  echo "demo: stop what listens there (a demo server of an earlier run stops with Enter or Ctrl+C)," >&2
  echo "demo: or choose another port: KWEB_DEMO_PORT=7201 bash scripts/demo.sh" >&2
  exit 2
}

if [ "$PREPARE_ONLY" = 0 ]; then check_port; fi

# --- packages, Firebird, build ----------------------------------------------------------
bash "$ROOT/scripts/install-deps.sh"
KWEB_FB_PASSWORD="$FB_PASSWORD" bash "$ROOT/scripts/firebird-up.sh"

say "building kwebserver (Release) in $BUILD"
mkdir -p "$BUILD"
# The compiler's output goes to a file; it is shown when the build fails.
if ! { cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKWEB_SANITIZE=OFF &&
  cmake --build "$BUILD" -j "$JOBS" --target kwebserver; } >"$BUILD/demo-build.log" 2>&1; then
  tail -n 40 "$BUILD/demo-build.log" >&2
  die "the build failed (all of its output: $BUILD/demo-build.log)"
fi
EXE_BUILT="$BUILD/app/kwebserver"
[ -x "$EXE_BUILT" ] || die "the build left no $EXE_BUILT"

# --- demo database ------------------------------------------------------------------------
sql_quote() { printf '%s' "$1" | sed "s/'/''/g"; }

WORK="$(mktemp -d /tmp/kweb-demo-XXXXXX)"
trap 'rm -rf "$WORK"' EXIT

# Runs an isql script file as SYSDBA (the password stays out of the command line);
# answers isql's status, its output in $WORK/isql.out.
isql_run() {
  ISC_USER=SYSDBA ISC_PASSWORD="$FB_PASSWORD" timeout 120 isql-fb -q -b -i "$1" >"$WORK/isql.out" 2>&1 || return 1
  ! grep -q "Statement failed" "$WORK/isql.out"
}

TARGET="localhost/$FB_PORT:$DB"
DB_DIR="$(dirname "$DB")"
# The server opens the file as its own user: the folder must be the firebird user's.
"${SUDO[@]}" mkdir -p "$DB_DIR"
"${SUDO[@]}" chown firebird:firebird "$DB_DIR"
"${SUDO[@]}" chmod 0770 "$DB_DIR"

if "${SUDO[@]}" test -e "$DB"; then
  say "dropping the demo database of an earlier run"
  printf "CONNECT '%s';\nDROP DATABASE;\n" "$(sql_quote "$TARGET")" >"$WORK/drop.sql"
  if ! isql_run "$WORK/drop.sql"; then
    cat "$WORK/isql.out" >&2
    die "cannot drop $DB (is a server still attached to it?); stop it, or remove the file, and run again"
  fi
fi

say "creating the demo database $DB"
# The bill template (tests/print/templates/bill.fr3) goes into the restaurant front's
# u_settings row, as the print tests store it: Dinova/PrintForm answers a real bill.
cmake -DTEMPLATES_DIR="$ROOT/tests/print/templates" -DOUTPUT="$WORK/templates.sql" \
  -P "$ROOT/tests/print/TemplatesSql.cmake" || die "cannot write the bill template's SQL"
printf "SET NAMES UTF8;\nCREATE DATABASE '%s' DEFAULT CHARACTER SET UTF8;\nINPUT '%s';\nINPUT '%s';\n" \
  "$(sql_quote "$TARGET")" "$(sql_quote "$ROOT/tests/sql/provider.sql")" "$(sql_quote "$WORK/templates.sql")" \
  >"$WORK/create.sql"
if ! isql_run "$WORK/create.sql"; then
  cat "$WORK/isql.out" >&2
  die "cannot create the demo database $DB"
fi

# --- run folder ---------------------------------------------------------------------------
say "laying out the run folder $RUN"
mkdir -p "$RUN"
# A fresh copy of the binary and the page; a fresh settings file (the log and the other
# databases stay).
cp -f "$EXE_BUILT" "$RUN/kwebserver.new"
mv -f "$RUN/kwebserver.new" "$RUN/kwebserver"
rm -rf "$RUN/www"
cp -r "$ROOT/demo/www" "$RUN/www"
rm -f "$RUN/kwebserver_settings.db3"

# The status screen creates the databases beside the executable with their default rows,
# then ends at the end of its input.
"$RUN/kwebserver" </dev/null >"$WORK/first-run.out" 2>&1 || {
  cat "$WORK/first-run.out" >&2
  die "the first run of kwebserver failed"
}
[ -f "$RUN/kwebserver_settings.db3" ] || die "kwebserver made no settings file"

# The default row set holds one enabled pipe (ID 1) with its provider and Web rows: they
# become the demo channel. Only integer columns are compared, so the sqlite3 tool needs
# none of the program's collations. No supervisor pair: the port is open on every address.
sqlite3 "$RUN/kwebserver_settings.db3" <<SQL || die "cannot write the demo channel into the settings file"
BEGIN;
UPDATE Pipe SET Name = 'Demo channel', Enabled = 1 WHERE ID = 1;
UPDATE Pipe SET Enabled = 0 WHERE ID <> 1;
UPDATE WebSettings SET Name = 'Demo Web API', Connection = 1, SSL = 0, Address = 'localhost',
  Port = '$PORT', SessionTimeOut = 20, URI = '$API_ROOT', "User" = '', Password = '' WHERE Pipe = 1;
UPDATE PASettings SET Name = 'Demo database', Connection = 0, SSL = 0, FileName = '$(sql_quote "$DB")',
  Address = '$FB_HOST', Port = '$FB_PORT', URI = '', Login = 'SYSDBA', Password = '$(sql_quote "$FB_PASSWORD")'
  WHERE Pipe = 1;
COMMIT;
SQL
# The settings file holds the database password.
chmod 0600 "$RUN/kwebserver_settings.db3"
[ "$(sqlite3 "$RUN/kwebserver_settings.db3" "SELECT COUNT(*) FROM WebSettings WHERE Pipe = 1 AND Connection = 1")" = 1 ] ||
  die "the settings file has no Web row for the demo channel"

BASE="http://localhost:$PORT/$API_ROOT"
cat >"$RUN/curl-lines.txt" <<EOF
curl -s '$BASE/Status'
AUTH=\$(curl -s '$BASE/Auth?PINN=$PINN&UserName=$DEMO_USER&Password=$DEMO_PASSWORD'); echo "\$AUTH"; SIG=\$(echo "\$AUTH" | grep -o '"SessionIDHex":"[0-9A-Fa-f]*"' | cut -d'"' -f4)
curl -s "$BASE/Dinova/Halls?PINN=$PINN&session_signature=\$SIG"
EOF

if [ "$PREPARE_ONLY" = 1 ]; then
  say "ready: $RUN/kwebserver -c serves the demo channel on port $PORT"
  exit 0
fi

# --- serve ---------------------------------------------------------------------------------
check_port
say "starting $RUN/kwebserver -c"
# The server reads Enter from this terminal; Ctrl+C reaches it too (same process group).
"$RUN/kwebserver" -c 0<&0 &
PID=$!
stop_server() { kill -TERM "$PID" 2>/dev/null || true; }
trap 'stop_server' INT TERM

ready=0
for _ in $(seq 1 150); do
  if ! kill -0 "$PID" 2>/dev/null; then break; fi
  code="$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "$BASE/Status" || true)"
  if [ "$code" = 200 ]; then ready=1; break; fi
  sleep 0.2
done
if [ "$ready" = 0 ]; then
  stop_server
  wait "$PID" 2>/dev/null || true
  echo "demo: the server did not come up; the end of its log ($RUN/kwebserver.log):" >&2
  tail -n 20 "$RUN/kwebserver.log" >&2 || true
  exit 1
fi

cat <<EOF

The demo Web API answers on $BASE (a small page: $BASE/Html/index.html).
Paste these lines into another terminal (they are also in $RUN/curl-lines.txt):

$(sed 's/^/  /' "$RUN/curl-lines.txt")

Press Enter here (or Ctrl+C) to stop the server.

EOF

# Wait until the server has ended; a trapped signal ends one wait early.
while :; do
  wait "$PID" && rc=0 || rc=$?
  kill -0 "$PID" 2>/dev/null || break
done
# A wait cut short by a signal just before the end: the saved status is still there.
if [ "$rc" -gt 128 ]; then wait "$PID" 2>/dev/null && rc=0 || rc=$?; fi
trap - INT TERM
exit "$rc"
