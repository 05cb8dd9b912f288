#!/usr/bin/env bash
# The benchmark, run by hand (never in CI): the Web API of a Release kwebserver against a
# direct Firebird client, both on the demo database.
#
#   bash bench/run.sh
#
# It builds kwebserver and the direct client (bench/FbDirectBench.cpp) in a Release build
# with KWEB_BENCH=ON, sets up the demo (scripts/demo.sh --prepare: fresh demo database,
# run folder, one Web API channel), starts the server in the background as the service
# runs it (`kwebserver -r`: no console echo of every log line), logs in as the demo user
# and measures, at each concurrency:
#   - wrk on Status,
#   - wrk on Dinova/Halls with the session signature,
#   - kweb_fbbench running the statement Dinova/Halls runs (SELECT * FROM
#     SPU_API_DINOVA_HALLS(1, '<UID>')): pooled attachment, prepare, execute, fetch every
#     row, commit, one thread per connection;
#   - wrk on Dinova/PrintForm: the demo user's first bill as a PDF file (checked to be a
#     PDF before it is timed).
# They take turns, a few rounds; it prints the median requests per second of each and
# the ratio Dinova/Halls over HTTP to the direct client. The server is stopped at the end.
#
# Settings from the environment (defaults in brackets):
#   KWEB_BENCH_BUILD_DIR  Release build folder            [<repo>/build/release]
#   KWEB_BENCH_SECONDS    length of each measured run     [5]
#   KWEB_BENCH_ROUNDS     rounds; each figure is a median [3]
#   KWEB_BENCH_CONC       concurrencies                   ["1 8"]
#   KWEB_BENCH_BILL_ID    the bill printed                [the demo user's first order]
#   KWEB_DEMO_DIR, KWEB_DEMO_DB, KWEB_DEMO_PORT, KWEB_FB_PASSWORD as for scripts/demo.sh
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=bench/common.sh
source "$ROOT/bench/common.sh"
BASE="http://127.0.0.1:$PORT/pipeapi/v1"

port_busy() {
  if command -v ss >/dev/null 2>&1 && [ -n "$(ss -Hltn "sport = :$PORT" 2>/dev/null)" ]; then return 0; fi
  (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null
}
# Measuring some other server would give figures that mean nothing.
if port_busy; then
  die "port $PORT is already in use; stop what listens there (or set KWEB_DEMO_PORT) and run again"
fi

# --- build and set up ---------------------------------------------------------------
# The demo's own step installs the packages (wrk among them) and starts Firebird; the
# build folder is configured with the benchmark tools first, then the demo builds the
# server in it.
mkdir -p "$BUILD"
export KWEB_DEMO_BUILD_DIR="$BUILD" KWEB_DEMO_DIR="$RUN" KWEB_DEMO_DB="$DB" KWEB_DEMO_PORT="$PORT"
export KWEB_FB_PASSWORD="$FB_PASSWORD"
bash "$ROOT/scripts/install-deps.sh"
say "building kwebserver and kweb_fbbench (Release) in $BUILD"
if ! { cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKWEB_SANITIZE=OFF -DKWEB_BENCH=ON &&
  cmake --build "$BUILD" -j "$JOBS" --target kwebserver kweb_fbbench; } >"$BUILD/bench-build.log" 2>&1; then
  tail -n 40 "$BUILD/bench-build.log" >&2
  die "the build failed (all of its output: $BUILD/bench-build.log)"
fi
bash "$ROOT/scripts/demo.sh" --prepare
DIRECT="$BUILD/bench/kweb_fbbench"
command -v wrk >/dev/null || die "wrk is not installed"

# --- server -----------------------------------------------------------------------------
port_busy && die "port $PORT was taken meanwhile"
OUT="$RUN/bench-server.out"
# The service mode outside systemd (no NOTIFY_SOCKET): it serves until SIGTERM.
env -u NOTIFY_SOCKET "$RUN/kwebserver" -r </dev/null >"$OUT" 2>&1 &
PID=$!
stop_server() {
  if kill -0 "$PID" 2>/dev/null; then
    kill -TERM "$PID" 2>/dev/null || true
    wait "$PID" 2>/dev/null || true
  fi
}
trap stop_server EXIT
trap 'exit 130' INT TERM

ready=0
for _ in $(seq 1 150); do
  kill -0 "$PID" 2>/dev/null || break
  if [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "$BASE/Status" || true)" = 200 ]; then
    ready=1
    break
  fi
  sleep 0.2
done
if [ "$ready" = 0 ]; then
  tail -n 20 "$OUT" >&2 || true
  die "the server did not come up"
fi

AUTH="$(curl -s --max-time 10 "$BASE/Auth?PINN=$PINN&UserName=$DEMO_USER&Password=$DEMO_PASSWORD")"
SIG="$(grep -o '"SessionIDHex":"[0-9A-Fa-f]*"' <<<"$AUTH" | cut -d'"' -f4 || true)"
USER_ID="$(grep -o '"UID":[0-9]*' <<<"$AUTH" | cut -d: -f2 || true)"
if [ -z "$SIG" ] || [ -z "$USER_ID" ]; then die "the log-in of $DEMO_USER failed: $AUTH"; fi
HALLS="$BASE/Dinova/Halls?PINN=$PINN&session_signature=$SIG"
STATUS="$BASE/Status"
SQL="SELECT * FROM SPU_API_DINOVA_HALLS(1, '$USER_ID')"

# The answers must be the right ones before their speed means anything.
HALLS_ANSWER="$(curl -s --max-time 10 -w '\n%{http_code}' "$HALLS")"
if [ "$(tail -n 1 <<<"$HALLS_ANSWER")" != 200 ] || ! grep -q '"TABLES_COUNT"' <<<"$HALLS_ANSWER"; then
  die "Dinova/Halls does not answer the halls: $HALLS_ANSWER"
fi
BILL_ID="$(demo_bill_id "$BASE" "$SIG")"
[ -n "$BILL_ID" ] || die "no bill to print: set KWEB_BENCH_BILL_ID"
BILL="$(bill_url "$BASE" "$SIG" "$BILL_ID")"
say "bill $BILL_ID: $(check_pdf "$BILL") bytes of PDF"

# --- measure ---------------------------------------------------------------------------

run_direct() {
  local conc="$1" out
  out="$("$DIRECT" --database "$DB" --sql "$SQL" --threads "$conc" --seconds "$DURATION" --warmup "$WARMUP" 2>&1)" ||
    die "kweb_fbbench failed: $out"
  awk '/^Requests\/sec:/ {print $2}' <<<"$out"
}


# Other work on the machine takes CPU from one side or the other: say so.
busy="$(
  read -r _ u n s i w x y z _ </proc/stat
  t0=$((u + n + s + i + w + x + y + z)) i0=$((i + w))
  sleep 1
  read -r _ u n s i w x y z _ </proc/stat
  t1=$((u + n + s + i + w + x + y + z)) i1=$((i + w))
  echo $((100 * ((t1 - t0) - (i1 - i0)) / (t1 - t0 > 0 ? t1 - t0 : 1)))
)"
if [ "$busy" -gt 10 ]; then
  say "warning: the machine is ${busy}% busy before the benchmark; its figures will be low and uneven"
fi

# The three measurements take turns, ROUNDS times, so that a passing load on the machine
# hits them alike; each figure is the median of its rounds.
declare -A R
for c in $CONC; do
  for k in status halls direct bill; do R[$k,$c]=""; done
  for r in $(seq 1 "$ROUNDS"); do
    say "concurrency $c, round $r of $ROUNDS: Status and Dinova/Halls over HTTP, the statement direct, the bill"
    R[status,$c]+=" $(run_wrk "$c" "$STATUS")"
    R[halls,$c]+=" $(run_wrk "$c" "$HALLS")"
    R[direct,$c]+=" $(run_direct "$c")"
    R[bill,$c]+=" $(run_wrk "$c" "$BILL")"
  done
  for k in status halls direct bill; do R[$k,$c]="$(median <<<"${R[$k,$c]}")"; done
done

stop_server
trap - EXIT

# --- report -----------------------------------------------------------------------------
echo
echo "kwebserver $(git -C "$ROOT" describe --always --dirty 2>/dev/null || echo '?'), $(nproc) CPUs, median of ${ROUNDS} runs of ${DURATION} s, requests per second"
printf '%-44s' ""
for c in $CONC; do printf '%12s' "c=$c"; done
echo
row() {
  local label="$1" key="$2"
  printf '%-44s' "$label"
  for c in $CONC; do printf '%12.0f' "${R[$key,$c]}"; done
  echo
}
row "Status (HTTP, wrk)" status
row "Dinova/Halls (HTTP, wrk)" halls
row "SPU_API_DINOVA_HALLS (direct, kweb_fbbench)" direct
row "Dinova/PrintForm PDF, bill $BILL_ID (HTTP, wrk)" bill
printf '%-44s' "ratio Dinova/Halls HTTP / direct"
for c in $CONC; do
  printf '%12s' "$(awk -v a="${R[halls,$c]}" -v b="${R[direct,$c]}" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
done
echo
last=""
for c in $CONC; do last="$c"; done
ratio="$(awk -v a="${R[halls,$last]}" -v b="${R[direct,$last]}" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
if awk -v r="$ratio" 'BEGIN { exit !(r >= 0.8) }'; then
  echo "target met: at c=$last Dinova/Halls over HTTP reaches $ratio of the direct client (target 0.80)"
else
  echo "target missed: at c=$last Dinova/Halls over HTTP reaches $ratio of the direct client (target 0.80)"
fi
