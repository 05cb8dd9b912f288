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
