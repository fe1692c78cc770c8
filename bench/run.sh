#!/usr/bin/env bash
# Frame-throughput benchmark: builds the plugin, bench/tarvic_bench and
# bench/untranspose_bench, measures the bit untransposition, writes the
# synthetic collections once, and measures every set.
#
#   bench/run.sh [--build DIR] [--data DIR] [--results DIR] [--reps N]
#                [--sets a,b,...] [-- options for tarvic_bench]
#
# Defaults: build folder build-bench, collections in build-bench/data (about
# 1 GB, reused by later runs), tables as CSV in bench/results/ and the printed
# report in bench/results/run.txt. Not part of the tests.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-bench
data=
results=bench/results
reps=5
sets=
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --data) data=$2; shift 2 ;;
    --results) results=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --sets) sets=$2; shift 2 ;;
    --) shift; extra=("$@"); break ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
data=${data:-$build/data}

# name, then the writer's options
all_sets=(
  "bslz4-u16-2048 --width 2048 --height 2048 --pixel u16 --filter bslz4 --frames 100 --frames-per-file 50"
  "bslz4-u32-2048 --width 2048 --height 2048 --pixel u32 --filter bslz4 --frames 100 --frames-per-file 50"
  "lz4-u16-2048 --width 2048 --height 2048 --pixel u16 --filter lz4 --frames 100 --frames-per-file 50"
  "bslz4-u16-1024 --width 1024 --height 1024 --pixel u16 --filter bslz4 --frames 400 --frames-per-file 25"
  "bslz4-u32-4096 --width 4096 --height 4096 --pixel u32 --filter bslz4 --frames 40 --frames-per-file 10"
  "bszstd-u16-2048 --width 2048 --height 2048 --pixel u16 --filter bszstd --frames 100 --frames-per-file 50"
  "bs-u16-2048 --width 2048 --height 2048 --pixel u16 --filter bsnone --frames 100 --frames-per-file 50"
  "zstd-u16-2048 --width 2048 --height 2048 --pixel u16 --filter zstd --frames 100 --frames-per-file 50"
  "deflate-u16-2048 --width 2048 --height 2048 --pixel u16 --filter deflate --frames 100 --frames-per-file 50"
  "shuffle-deflate-u16-2048 --width 2048 --height 2048 --pixel u16 --filter shuffle-deflate --frames 100 --frames-per-file 50"
)

# a set of the frames of the set named second in chunks of 4 frames, timed
# against that set (one frame per chunk) by turns
chunk_sets=(
  "bslz4-u16-2048-c4 bslz4-u16-2048 --frames-per-chunk 4"
)

# a set read by the plugin through master-vds.h5, a virtual dataset over the
# data files of the set named second
vds_sets=(
  "vds-bslz4-u16-2048 bslz4-u16-2048"
)

jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIC_BUILD_BENCH=ON -DTARVIC_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target tarvic_bench untranspose_bench inflate_bench >/dev/null

mkdir -p "$data" "$results"
rm -f "$results/throughput.csv" "$results/setup.csv" "$results/chunks.csv"
exec > >(tee "$results/run.txt") 2>&1
echo "cores: $(nproc); $(uptime)"
echo "bit untransposition of one default-size block:"
"$build/bench/untranspose_bench" --reps "$reps"
for entry in "${all_sets[@]}"; do
  read -r name options <<<"$entry"
  if [ -n "$sets" ] && [[ ",$sets," != *",$name,"* ]]; then continue; fi
  # shellcheck disable=SC2086
  /usr/bin/python3 bench/make_bench_data.py --out "$data/$name" $options
  "$build/bench/tarvic_bench" --set "$name" --dir "$data/$name" --csv-dir "$results" --reps "$reps" "${extra[@]}"
  if [[ $name == *deflate* ]]; then
    echo "inflaters on the stored chunks of $name:"
    "$build/bench/inflate_bench" --reps "$reps" "$data/$name"/data_*.h5
  fi
done
for entry in "${chunk_sets[@]}"; do
  read -r name over chunking <<<"$entry"
  if [ -n "$sets" ] && [[ ",$sets," != *",$name,"* ]]; then continue; fi
  for base in "${all_sets[@]}"; do
    read -r base_name options <<<"$base"
    if [ "$base_name" = "$over" ]; then
      # shellcheck disable=SC2086
      /usr/bin/python3 bench/make_bench_data.py --out "$data/$over" $options
      # shellcheck disable=SC2086
      /usr/bin/python3 bench/make_bench_data.py --out "$data/$name" $options $chunking
    fi
  done
  "$build/bench/tarvic_bench" --set "$name" --dir "$data/$name" --one-per-chunk "$data/$over" --csv-dir "$results" \
    --reps "$reps" "${extra[@]}"
done
for entry in "${vds_sets[@]}"; do
  read -r name over <<<"$entry"
  if [ -n "$sets" ] && [[ ",$sets," != *",$name,"* ]]; then continue; fi
  for base in "${all_sets[@]}"; do
    read -r base_name options <<<"$base"
    # shellcheck disable=SC2086
    if [ "$base_name" = "$over" ]; then /usr/bin/python3 bench/make_bench_data.py --out "$data/$over" $options; fi
  done
  "$build/bench/tarvic_bench" --set "$name" --dir "$data/$over" --master master-vds.h5 --csv-dir "$results" \
    --reps "$reps" "${extra[@]}"
done
echo "uptime at the end: $(uptime)"
echo "tables: $results/throughput.csv $results/setup.csv $results/chunks.csv"
