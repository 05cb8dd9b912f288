# Shared by the benchmark scripts (sourced after ROOT is set): their settings from the
# environment, messages, wrk runs and medians.

BUILD="${KWEB_BENCH_BUILD_DIR:-$ROOT/build/release}"
RUN="${KWEB_DEMO_DIR:-$ROOT/build/demo}"
DB="${KWEB_DEMO_DB:-/var/lib/kwebserver-demo/demo.fdb}"
PORT="${KWEB_DEMO_PORT:-7200}"
FB_PASSWORD="${KWEB_FB_PASSWORD:-masterkey}"
DURATION="${KWEB_BENCH_SECONDS:-5}"
ROUNDS="${KWEB_BENCH_ROUNDS:-3}"
CONC="${KWEB_BENCH_CONC:-1 8}"
WARMUP=1
JOBS="${KWEB_JOBS:-$(nproc)}"
PINN=7701234567770101001
DEMO_USER=ivanova
DEMO_PASSWORD=1234

say() { echo "bench: $*"; }
die() { echo "bench: $*" >&2; exit 1; }

# wrk's requests per second; fails on any answer other than 2xx/3xx or any socket error.
run_wrk() {
  local conc="$1" url="$2" threads out
  threads=$((conc < 2 ? conc : 2))
  wrk -t "$threads" -c "$conc" -d "${WARMUP}s" "$url" >/dev/null 2>&1 || true
  out="$(wrk -t "$threads" -c "$conc" -d "${DURATION}s" --timeout 30s "$url")" || die "wrk failed: $out"
  if grep -q -E "Non-2xx|Socket errors" <<<"$out"; then
    echo "$out" >&2
    die "wrk saw failed requests on $url"
  fi
  awk '/^Requests\/sec:/ {print $2}' <<<"$out"
}

median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

# The demo user's first order: the bill both benchmarks print (KWEB_BENCH_BILL_ID instead
# when set). Args: base URL, session signature.
demo_bill_id() {
  if [ -n "${KWEB_BENCH_BILL_ID:-}" ]; then echo "$KWEB_BENCH_BILL_ID"; return; fi
  curl -s --max-time 10 "$1/Dinova/Orders?PINN=$PINN&session_signature=$2" |
    grep -o -i '"HEADID":[0-9]*' | head -n 1 | cut -d: -f2 || true
}

# The printed bill as a PDF file: the precheck page of the demo's template (the form type
# selects the template's pages; one it does not know gives an empty answer).
# Args: base URL, session signature, bill id.
bill_url() {
  echo "$1/Dinova/PrintForm?PINN=$PINN&Id=$3&PrintedFormat=PDF&FormType=precheck&FORMAT=file&session_signature=$2"
}

# Stops the benchmark unless URL answers a PDF (200, "%PDF-" first, at least 1 KB): an
# empty or error answer is fast and would be timed as a bill. Answers its size in bytes.
check_pdf() {
  local url="$1" f code size head
  f="$(mktemp)"
  code="$(curl -s --max-time 30 -o "$f" -w '%{http_code}' "$url" || true)"
  size="$(stat -c %s "$f")"
  head="$(head -c 5 "$f")"
  rm -f "$f"
  if [ "$code" != 200 ] || [ "$head" != "%PDF-" ] || [ "$size" -lt 1024 ]; then
    die "the bill is not a PDF (status $code, $size bytes, starts with \"$head\"): $url"
  fi
  echo "$size"
}
