#!/usr/bin/env bash
# The plugin against the shared fused floor (../shared/floor/, its README):
# builds the project in BUILD (default build-floor, a RelWithDebInfo build as
# the release's), then runs the floor's compare.sh on each set at one thread
# (7 pairs) and on all cores (3 pairs), with the load before each run.
#
#   bench/floor.sh [--build DIR] [--floor DIR] [--sets 4m16,1m16,...] [--pairs1 N] [--pairsall N]
#
# Prints compare.sh's lines (each pair's plugin/floor ratio and their median)
# and the checksum of every set's frames through the plugin against the one
# h5py's read gives (checksum.py), so that a fast but wrong reader shows. The
# collections are written once by the floor's gen_perf.py into
# $TARVIC_PERF_DIR (default /tmp/tarvic-perf). Not part of the tests.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-floor
floor=
for candidate in ../shared/floor ../../shared/floor; do
  if [ -z "$floor" ] && [ -x "$candidate/compare.sh" ]; then floor=$(cd "$candidate" && pwd); fi
done
sets=4m16,1m16,4m16lz4,4m32,16m32
pairs1=7
pairsall=3
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --floor) floor=$2; shift 2 ;;
    --sets) sets=$2; shift 2 ;;
    --pairs1) pairs1=$2; shift 2 ;;
    --pairsall) pairsall=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
if [ -z "$floor" ] || [ ! -x "$floor/compare.sh" ]; then
  echo "floor.sh: no floor's compare.sh found (--floor DIR)" >&2
  exit 2
fi

jobs=$(( $(nproc) < 6 ? $(nproc) : 6 ))
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIC_BUILD_TESTS=OFF -DTARVIC_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target tarvic tarvic_core >/dev/null

data=${TARVIC_PERF_DIR:-/tmp/tarvic-perf}
/usr/bin/python3 "$floor/gen_perf.py" --dir "$data" --sets "$sets" >/dev/null
echo "cores: $(nproc); plugin: $build/libtarvic.so ($(git rev-parse --short HEAD))"
for set_ in ${sets//,/ }; do
  for threads in 1 "$(nproc)"; do
    pairs=$([ "$threads" = 1 ] && echo "$pairs1" || echo "$pairsall")
    echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
    "$floor/compare.sh" "$build" "$set_" "$threads" "$pairs"
  done
  master=$data/$set_/master.h5
  ours=$("${FLOOR_BUILD:-/tmp/tarvic-floor}/xdshost" --plugin "$build/libtarvic.so" --master "$master" --threads 8 \
           --verify 1 --reps 1 2>&1 | grep ' verify ' | grep -o 'sum=.*')
  theirs=$(/usr/bin/python3 "$floor/checksum.py" "$master" | grep -o 'sum=.*')
  if [ "$ours" = "$theirs" ]; then
    echo "$set_ checksum matches h5py's: $ours"
  else
    echo "$set_ CHECKSUM DIFFERS: plugin $ours, h5py $theirs"
    exit 1
  fi
done
