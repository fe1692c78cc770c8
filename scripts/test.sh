#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; then the unit and
# plugin tests of an aarch64 build under emulation; then the plugin under
# glibc 2.17 and the release, checked (scripts/old_glibc.sh,
# scripts/check_release.sh); then the concurrency test again in a
# ThreadSanitizer build of the plugin and its test, the whole suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer, and each fuzz target for a
# short fixed time on its seeds (TARVIC_FUZZ_SECONDS, 60 by default).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc); [ "$jobs" -gt 8 ] && jobs=8
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

# The aarch64 cross build (cmake/aarch64-linux-gnu.cmake), with its unit and
# plugin tests run under qemu's user-mode emulator. The tarvic command and its
# tests are built for x86-64 only: CBFlib's arm64 development package cannot be
# installed beside the native one.
cmake -S . -B build-aarch64 --toolchain cmake/aarch64-linux-gnu.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARVIC_BUILD_TOOLS=OFF
cmake --build build-aarch64 -j "$jobs"
ctest --test-dir build-aarch64 --output-on-failure -j "$jobs"

# glibc 2.17: the plugin just built, read through by a C host on glibc 2.17's
# own loader and libraries; then the release (both platforms) built into a
# temporary folder and checked, its plugins and commands under glibc 2.17 too.
scripts/old_glibc.sh x86_64 build/libtarvic.so
release_dir="$(mktemp -d)"
scripts/release.sh "$release_dir/dist"
scripts/check_release.sh "$release_dir/dist" "$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/CMakeCache.txt)"
rm -rf "$release_dir"

cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIC_SANITIZE=thread
cmake --build build-tsan -j "$jobs" --target plugin_tests unit_tests
# ThreadSanitizer needs the address-space layout it knows; newer kernels
# randomise more of it than it accepts. Its reports go to a file, since the
# test captures standard error while its threads run.
rm -f build-tsan/tsan-report.*
if ! TSAN_OPTIONS="halt_on_error=1 log_path=$PWD/build-tsan/tsan-report ${TSAN_OPTIONS:-}" \
    setarch "$(uname -m)" -R build-tsan/tests/plugin_tests --gtest_filter='Concurrency.*:FileFaults.DataFilesChanged*' ||
    ! TSAN_OPTIONS="halt_on_error=1 log_path=$PWD/build-tsan/tsan-report ${TSAN_OPTIONS:-}" \
    setarch "$(uname -m)" -R build-tsan/tests/unit_tests --gtest_filter='ChunkCache.*'; then
  cat build-tsan/tsan-report.* 2>/dev/null || true
  exit 1
fi

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIC_SANITIZE=address,undefined
cmake --build build-asan -j "$jobs"
# LeakSanitizer crashes on its own ("Tracer caught signal 11") while it scans
# the thread-local storage of libraries loaded with dlopen (the plugin's
# linked-in C++ runtime keeps its own there), so that scan is off. The plugin
# keeps no memory of its own in thread-local storage. The C library's own block
# for that storage, never freed on the main thread, is one of LeakSanitizer's
# default suppressions; listing it would add lines to the standard error that
# the tests compare.
ASAN_OPTIONS="detect_leaks=1 ${ASAN_OPTIONS:-}" LSAN_OPTIONS="use_tls=0 print_suppressions=0 ${LSAN_OPTIONS:-}" \
  UBSAN_OPTIONS="print_stacktrace=1 ${UBSAN_OPTIONS:-}" \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

scripts/fuzz.sh "${TARVIC_FUZZ_SECONDS:-60}"
