#!/usr/bin/env bash
# Installs what is missing, starts Firebird, builds a Debug build with AddressSanitizer
# and UndefinedBehaviorSanitizer, and runs every test. Non-zero exit on any failure.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${KWEB_BUILD_DIR:-$ROOT/build/test}"
JOBS="${KWEB_JOBS:-$(nproc)}"

bash "$ROOT/scripts/install-deps.sh"
bash "$ROOT/scripts/firebird-up.sh"

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DKWEB_SANITIZE=ON -DKWEB_TESTS=ON
cmake --build "$BUILD" -j "$JOBS"

# intercept_tls_get_addr=0: LeakSanitizer otherwise crashes at exit while scanning the
# thread-local data of the Firebird client, which is loaded at run time.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:intercept_tls_get_addr=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir "$BUILD" -j "$JOBS" --output-on-failure --timeout 300
