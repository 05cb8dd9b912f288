#!/usr/bin/env bash
# Installs what is missing, starts Firebird, builds a Debug build with AddressSanitizer
# and UndefinedBehaviorSanitizer, and runs every test. A Release build with warnings as
# errors is compiled too (the optimiser finds warnings the Debug build does not); its
# tests are not run. Non-zero exit on any failure.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${KWEB_BUILD_DIR:-$ROOT/build/test}"
RELEASE_BUILD="${KWEB_RELEASE_BUILD_DIR:-$ROOT/build/release-check}"
JOBS="${KWEB_JOBS:-$(nproc)}"

bash "$ROOT/scripts/install-deps.sh"
bash "$ROOT/scripts/firebird-up.sh"

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DKWEB_SANITIZE=ON -DKWEB_TESTS=ON
cmake --build "$BUILD" -j "$JOBS"

cmake -S "$ROOT" -B "$RELEASE_BUILD" -DCMAKE_BUILD_TYPE=Release -DKWEB_WERROR=ON -DKWEB_TESTS=ON
cmake --build "$RELEASE_BUILD" -j "$JOBS"

# intercept_tls_get_addr=0: LeakSanitizer otherwise crashes at exit while scanning the
# thread-local data of the Firebird client, which is loaded at run time.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:intercept_tls_get_addr=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir "$BUILD" -j "$JOBS" --output-on-failure --timeout 300
