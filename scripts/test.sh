#!/usr/bin/env bash
# Runs the stages of the tests, each after installing what it needs (only what
# is missing, scripts/install-deps.sh):
#
#   scripts/test.sh [STAGE...]     (every stage, in this order, when none is named)
#
#   build      configures and builds everything in build/
#   suite      every test of build/ (ctest)
#   aarch64    the unit and plugin tests of an aarch64 cross build, under qemu
#   old-glibc  the plugin of build/ read through by a C host on glibc 2.17
#              (scripts/old_glibc.sh)
#   release    the release (both platforms) built into a temporary folder and
#              checked, its plugins and commands under glibc 2.17 too
#              (scripts/release.sh, scripts/check_release.sh)
#   tsan       the concurrency tests in a ThreadSanitizer build
#   asan       the whole suite under AddressSanitizer and
#              UndefinedBehaviorSanitizer
#   fuzz       each fuzz target for a short fixed time on its seeds
#              (TARVIC_FUZZ_SECONDS, 60 by default)
#
# A stage that needs build/ (suite, old-glibc) builds what it uses first.
set -euo pipefail
cd "$(dirname "$0")/.."
all_stages=(build suite aarch64 old-glibc release tsan asan fuzz)
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=("${all_stages[@]}")
for stage in "${stages[@]}"; do
  case " ${all_stages[*]} " in
    *" $stage "*) ;;
    *) echo "test.sh: unknown stage '$stage' (${all_stages[*]})" >&2; exit 2 ;;
  esac
done
jobs=$(nproc); [ "$jobs" -gt 8 ] && jobs=8

# build/ with its tests; TARGET... only those
build() {
  scripts/install-deps.sh build test
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIC_BUILD_TESTS=ON
  if [ $# -gt 0 ]; then cmake --build build -j "$jobs" --target "$@"; else cmake --build build -j "$jobs"; fi
}

stage_build() { build; }

stage_suite() {
  build
  ctest --test-dir build --output-on-failure -j "$jobs"
}

# The aarch64 cross build (cmake/aarch64-linux-gnu.cmake), with its unit and
# plugin tests run under qemu's user-mode emulator. The tarvic command and its
# tests are built for x86-64 only: CBFlib's arm64 development package cannot be
# installed beside the native one.
stage_aarch64() {
  scripts/install-deps.sh build test aarch64
  cmake -S . -B build-aarch64 --toolchain cmake/aarch64-linux-gnu.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARVIC_BUILD_TOOLS=OFF
  cmake --build build-aarch64 -j "$jobs"
  ctest --test-dir build-aarch64 --output-on-failure -j "$jobs"
}

# glibc 2.17: the plugin of build/, read through by a C host on glibc 2.17's
# own loader and libraries.
stage_old_glibc() {
  build tarvic
  scripts/install-deps.sh old-glibc
  scripts/old_glibc.sh x86_64 build/libtarvic.so
}

# The release (both platforms) built into a temporary folder and checked, its
# plugins and commands under glibc 2.17 too.
stage_release() {
  scripts/install-deps.sh build release old-glibc
  local release_dir
  release_dir="$(mktemp -d)"
  scripts/release.sh "$release_dir/dist"
  scripts/check_release.sh "$release_dir/dist" \
    "$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-release-x86_64/CMakeCache.txt)"
  rm -rf "$release_dir"
}

stage_tsan() {
  scripts/install-deps.sh build test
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
}

stage_asan() {
  scripts/install-deps.sh build test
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
}

stage_fuzz() {
  scripts/install-deps.sh build fuzz
  scripts/fuzz.sh "${TARVIC_FUZZ_SECONDS:-60}"
}

for stage in "${all_stages[@]}"; do
  case " ${stages[*]} " in
    *" $stage "*)
      echo "=== test.sh: $stage"
      "stage_${stage//-/_}" ;;
  esac
done
