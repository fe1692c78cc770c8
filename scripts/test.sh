#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; then the whole suite
# again under AddressSanitizer and UndefinedBehaviorSanitizer, and each fuzz
# target for a short fixed time on its seeds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc); [ "$jobs" -gt 8 ] && jobs=8
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIC_SANITIZE=address,undefined
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS="detect_leaks=1 ${ASAN_OPTIONS:-}" UBSAN_OPTIONS="print_stacktrace=1 ${UBSAN_OPTIONS:-}" \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

scripts/fuzz.sh "${TARVIC_FUZZ_SECONDS:-60}"
