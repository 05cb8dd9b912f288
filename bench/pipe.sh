#!/usr/bin/env bash
# The pipe benchmark, run by hand (never in CI): a provider installation (the demo: SQL on
# the demo database, with its own Web API channel) registers through the pipe with a
# central installation in a second folder; the same requests go to the central's Web API
# (through the pipe), to the provider's own Web API, and, as the reference for what a
# second server on the same machine costs, to nginx as a plain reverse proxy in front of the
# provider's Web API (4 workers, upstream keep-alive), at each concurrency:
#   - Dinova/Halls,
#   - Dinova/PrintForm of one bill as PDF.
# It prints the median requests per second of each and the ratios pipe / direct and
# proxy / direct. nginx is installed when missing.
#
#   bash bench/pipe.sh
#
# Settings from the environment (defaults in brackets), besides those of bench/run.sh:
#   KWEB_BENCH_CENTRAL_PORT  the central's Web API port   [7300]
#   KWEB_BENCH_PIPE_PORT     the central's pipe port      [7301]
#   KWEB_BENCH_PROXY_PORT    the reverse proxy's port     [7302]
#   KWEB_BENCH_BILL_ID       the bill printed             [the first order of the demo user]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=bench/common.sh
source "$ROOT/bench/common.sh"
CENTRAL="$RUN-central"
CPORT="${KWEB_BENCH_CENTRAL_PORT:-7300}"
PPORT="${KWEB_BENCH_PIPE_PORT:-7301}"
XPORT="${KWEB_BENCH_PROXY_PORT:-7302}"
DIRECT_BASE="http://127.0.0.1:$PORT/pipeapi/v1"
PIPE_BASE="http://127.0.0.1:$CPORT/pipeapi/v1"
PROXY_BASE="http://127.0.0.1:$XPORT/pipeapi/v1"
busy_port() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for p in "$PORT" "$CPORT" "$PPORT" "$XPORT"; do
  if busy_port "$p"; then die "port $p is already in use; stop what listens there and run again"; fi
done

# --- build and set up ---------------------------------------------------------------
mkdir -p "$BUILD"
export KWEB_DEMO_BUILD_DIR="$BUILD" KWEB_DEMO_DIR="$RUN" KWEB_DEMO_DB="$DB" KWEB_DEMO_PORT="$PORT"
export KWEB_FB_PASSWORD="$FB_PASSWORD"
bash "$ROOT/scripts/install-deps.sh"
say "building kwebserver (Release) in $BUILD"
if ! { cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKWEB_SANITIZE=OFF &&
  cmake --build "$BUILD" -j "$JOBS" --target kwebserver; } >"$BUILD/bench-build.log" 2>&1; then
  tail -n 40 "$BUILD/bench-build.log" >&2
  die "the build failed (all of its output: $BUILD/bench-build.log)"
fi
bash "$ROOT/scripts/demo.sh" --prepare
command -v wrk >/dev/null || die "wrk is not installed"
if ! command -v nginx >/dev/null && [ ! -x /usr/sbin/nginx ]; then
  say "installing nginx (the reverse-proxy reference)"
  SUDO=()
  [ "$(id -u)" -eq 0 ] || SUDO=(sudo -E)
  DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get install -y -qq --no-install-recommends nginx-light >/dev/null ||
    die "cannot install nginx"
fi
NGINX="$(command -v nginx || echo /usr/sbin/nginx)"
command -v sqlite3 >/dev/null || die "sqlite3 is not installed"

# The provider: the demo's channel 1 (its own Web API) plus channel 2, a pipe client of
# the central over the same database.
sqlite3 "$RUN/kwebserver_settings.db3" <<SQL || die "cannot add the pipe client channel"
BEGIN;
DELETE FROM WebSettings WHERE Pipe = 2;
DELETE FROM PASettings WHERE Pipe = 2;
DELETE FROM Pipe WHERE ID = 2;
INSERT INTO Pipe (ID, Name, Enabled) VALUES (2, 'Bench pipe client', 1);
INSERT INTO WebSettings (Name, Pipe, Connection, SSL, Address, Port, SessionTimeOut, URI, "User", Password)
  VALUES ('Bench pipe client', 2, 0, 0, '127.0.0.1', '$PPORT', 20, 'pipe', '', '');
INSERT INTO PASettings (Name, Pipe, Connection, SSL, FileName, Address, Port, URI, Login, Password)
  SELECT Name, 2, Connection, SSL, FileName, Address, Port, URI, Login, Password FROM PASettings WHERE Pipe = 1;
COMMIT;
SQL

# The central: a Web API channel whose provider connection is the pipe.
rm -rf "$CENTRAL"
mkdir -p "$CENTRAL"
cp -f "$RUN/kwebserver" "$CENTRAL/kwebserver"
cp -r "$RUN/www" "$CENTRAL/www"
"$CENTRAL/kwebserver" </dev/null >"$CENTRAL/first-run.out" 2>&1 || die "the first run of the central failed"
sqlite3 "$CENTRAL/kwebserver_settings.db3" <<SQL || die "cannot write the central's channel"
BEGIN;
UPDATE Pipe SET Name = 'Central', Enabled = 1 WHERE ID = 1;
UPDATE Pipe SET Enabled = 0 WHERE ID <> 1;
UPDATE WebSettings SET Name = 'Central Web API', Connection = 1, SSL = 0, Address = 'localhost',
  Port = '$CPORT', SessionTimeOut = 20, URI = 'pipeapi/v1', "User" = '', Password = '' WHERE Pipe = 1;
UPDATE PASettings SET Name = 'Pipe', Connection = 3, SSL = 0, FileName = '', Address = '', Port = '$PPORT',
  URI = '', Login = '', Password = '' WHERE Pipe = 1;
COMMIT;
SQL

# --- servers ----------------------------------------------------------------------------
env -u NOTIFY_SOCKET "$CENTRAL/kwebserver" -r </dev/null >"$CENTRAL/bench-server.out" 2>&1 &
CPID=$!
env -u NOTIFY_SOCKET "$RUN/kwebserver" -r </dev/null >"$RUN/bench-server.out" 2>&1 &
PPID_=$!
PROXY="$RUN-proxy"
rm -rf "$PROXY"
mkdir -p "$PROXY/tmp"
cat >"$PROXY/nginx.conf" <<NGX
worker_processes 4;
pid $PROXY/nginx.pid;
error_log $PROXY/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $PROXY/tmp/body;
  proxy_temp_path $PROXY/tmp/proxy;
  fastcgi_temp_path $PROXY/tmp/fastcgi;
  uwsgi_temp_path $PROXY/tmp/uwsgi;
  scgi_temp_path $PROXY/tmp/scgi;
  upstream provider { server 127.0.0.1:$PORT; keepalive 32; }
  server {
    listen 127.0.0.1:$XPORT;
    location / {
      proxy_pass http://provider;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
}
NGX
"$NGINX" -p "$PROXY" -c "$PROXY/nginx.conf" -g 'daemon off;' </dev/null >"$PROXY/nginx.out" 2>&1 &
XPID=$!
stop_servers() {
  for p in "$XPID" "$PPID_" "$CPID"; do
    if kill -0 "$p" 2>/dev/null; then
      kill -TERM "$p" 2>/dev/null || true
      wait "$p" 2>/dev/null || true
    fi
  done
}
trap stop_servers EXIT
trap 'exit 130' INT TERM

login() {
  local base="$1" auth
  auth="$(curl -s --max-time 10 "$base/Auth?PINN=$PINN&UserName=$DEMO_USER&Password=$DEMO_PASSWORD")"
  grep -o '"SessionIDHex":"[0-9A-Fa-f]*"' <<<"$auth" | cut -d'"' -f4 || true
}
DSIG="" PSIG=""
for _ in $(seq 1 150); do
  kill -0 "$CPID" 2>/dev/null && kill -0 "$PPID_" 2>/dev/null || break
  [ -n "$DSIG" ] || DSIG="$(login "$DIRECT_BASE")"
  [ -n "$PSIG" ] || PSIG="$(login "$PIPE_BASE")"  # answers once the provider has registered
  [ -n "$DSIG" ] && [ -n "$PSIG" ] && break
  sleep 0.2
done
if [ -z "$DSIG" ] || [ -z "$PSIG" ]; then
  tail -n 20 "$RUN/bench-server.out" "$CENTRAL/bench-server.out" >&2 || true
  die "the provider did not register with the central, or the log-in failed"
fi

BILL="$(demo_bill_id "$DIRECT_BASE" "$DSIG")"
[ -n "$BILL" ] || die "no bill to print: set KWEB_BENCH_BILL_ID"

url() { # base sig what
  case "$3" in
    halls) echo "$1/Dinova/Halls?PINN=$PINN&session_signature=$2" ;;
    bill) bill_url "$1" "$2" "$BILL" ;;
  esac
}
# Both ends answer a real bill, and the same bytes, before their speed means anything.
say "bill $BILL: $(check_pdf "$(url "$DIRECT_BASE" "$DSIG" bill)") bytes of PDF direct, $(check_pdf "$(url "$PIPE_BASE" "$PSIG" bill)") through the pipe"
# A bill's PDF carries the moment it was made, so only its size is compared (above).
for w in halls; do
  a="$(curl -s --max-time 20 "$(url "$DIRECT_BASE" "$DSIG" "$w")" | sha256sum)"
  b="$(curl -s --max-time 20 "$(url "$PIPE_BASE" "$PSIG" "$w")" | sha256sum)"
  [ "$a" = "$b" ] || say "warning: $w answers differently through the pipe"
done


declare -A R
for c in $CONC; do
  for w in halls bill; do R[$w,pipe,$c]="" R[$w,direct,$c]="" R[$w,proxy,$c]=""; done
  for r in $(seq 1 "$ROUNDS"); do
    say "concurrency $c, round $r of $ROUNDS"
    for w in halls bill; do
      R[$w,pipe,$c]+=" $(run_wrk "$c" "$(url "$PIPE_BASE" "$PSIG" "$w")")"
      R[$w,direct,$c]+=" $(run_wrk "$c" "$(url "$DIRECT_BASE" "$DSIG" "$w")")"
      R[$w,proxy,$c]+=" $(run_wrk "$c" "$(url "$PROXY_BASE" "$DSIG" "$w")")"
    done
  done
  for w in halls bill; do
    R[$w,pipe,$c]="$(median <<<"${R[$w,pipe,$c]}")"
    R[$w,direct,$c]="$(median <<<"${R[$w,direct,$c]}")"
    R[$w,proxy,$c]="$(median <<<"${R[$w,proxy,$c]}")"
  done
done
stop_servers
trap - EXIT

# --- report -----------------------------------------------------------------------------
echo
echo "kwebserver $(git -C "$ROOT" describe --always --dirty 2>/dev/null || echo '?'), $(nproc) CPUs, median of ${ROUNDS} runs of ${DURATION} s, requests per second"
printf '%-40s' ""
for c in $CONC; do printf '%12s' "c=$c"; done
echo
for w in halls bill; do
  label="Dinova/Halls"
  [ "$w" = bill ] && label="PrintForm PDF (bill $BILL)"
  for k in direct pipe proxy; do
    printf '%-40s' "$label, $k"
    for c in $CONC; do printf '%12.1f' "${R[$w,$k,$c]}"; done
    echo
  done
  for k in pipe proxy; do
    printf '%-40s' "$label, ratio $k / direct"
    for c in $CONC; do
      printf '%12s' "$(awk -v a="${R[$w,$k,$c]}" -v b="${R[$w,direct,$c]}" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
    done
    echo
  done
done
