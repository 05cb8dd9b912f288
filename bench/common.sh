# Shared by the benchmark scripts (sourced): messages, wrk runs and medians.
# Needs WARMUP and DURATION set.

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
