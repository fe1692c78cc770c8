#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS (default
# 60) on its seed corpus tests/fuzz/corpus/NAME. New inputs go to
# build-fuzz/corpus/NAME, never into the repository; a crash, a leak, a hang
# of more than 10 s or 2 GB of memory fails the run and leaves the input in
# build-fuzz/artifacts/. Further arguments go to every fuzzer, e.g.
#   scripts/fuzz.sh 3600 -fork=2        (two processes per target)
# Replay a file: build-fuzz/tests/fuzz/fuzz_NAME FILE
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
jobs=$(nproc); [ "$jobs" -gt 8 ] && jobs=8
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTARVIC_FUZZ=ON -DTARVIC_BUILD_TESTS=OFF
cmake --build build-fuzz -j "$jobs"
mkdir -p build-fuzz/artifacts
for fuzzer in build-fuzz/tests/fuzz/fuzz_*; do
  name=${fuzzer##*/fuzz_}
  mkdir -p "build-fuzz/corpus/$name"
  echo "fuzz_$name: $seconds s"
  log="build-fuzz/fuzz_$name.log"
  status=0
  "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=3 -print_final_stats=1 \
    -dict=tests/fuzz/hdf5.dict -artifact_prefix="build-fuzz/artifacts/$name-" "$@" \
    "build-fuzz/corpus/$name" "tests/fuzz/corpus/$name" >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$log"
    echo "fuzz_$name FAILED (exit $status); the input is in build-fuzz/artifacts/"
    exit 1
  fi
  grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)|(INITED|DONE) +cov:' "$log" | tail -n 4
done
