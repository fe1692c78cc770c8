#!/bin/bash
# The export of 1,000 frames of 4 Mpixel to CBF (bench/export_bench.cpp): writes
# the collection once into build-bench/data/export-bslz4-u16-2048 (about 1 GB),
# measures, prints and writes bench/results/export.txt. The CBF files (about
# 5 GB at a time) go to build-bench/export-out and are removed as it goes.
#   bench/export.sh [--threads N]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-bench
data=$build/data/export-bslz4-u16-2048
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIC_BUILD_BENCH=ON -DTARVIC_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target export_bench >/dev/null
if [ ! -f "$data/master.h5" ]; then
  /usr/bin/python3 bench/make_bench_data.py --out "$data" --width 2048 --height 2048 --pixel u16 --filter bslz4 \
    --frames 1000 --frames-per-file 100
fi
mkdir -p bench/results
"$build/bench/export_bench" "$data/master.h5" "$build/export-out" "$@" | tee bench/results/export.txt
