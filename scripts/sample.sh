#!/usr/bin/env bash
# Sets up what the sample needs on a fresh Debian 12 machine (run as root:
# `scripts/install-deps.sh build`, the packages the README lists), builds the
# plugin and the tarvic command, writes a sample collection with the fixture
# writer (a master file and two data files of bitshuffle-LZ4 16-bit frames
# that look like diffraction, with a pixel mask of module gaps and the
# experiment's geometry), and reads it through the
# plugin the way the host does, checking every pixel; then shows it with the
# tarvic command: info, verify, an XDS.INP written from the master, and frame 1
# exported as a picture.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build
jobs=$(nproc); [ "$jobs" -gt 8 ] && jobs=8
# A new build folder is configured without the tests (scripts/test.sh installs
# their packages and turns them on); one configured before keeps its choice.
options=()
[ -f build/CMakeCache.txt ] || options=(-DTARVIC_BUILD_TESTS=OFF)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}"
cmake --build build -j "$jobs" --target tarvic sample_host tarvic_command
sample=build/sample
/usr/bin/python3 scripts/make_fixture.py --out "$sample" --filter bitshuffle --pixel u16 \
  --width 512 --height 256 --frames 6 --frames-per-file 3 --geometry --pattern diffraction --beam-centre 250.5,120.25
build/tests/sample_host build/libtarvic.so "$sample"
build/tools/tarvic info "$sample/master.h5"
build/tools/tarvic verify "$sample/master.h5"
build/tools/tarvic xds-inp "$sample/master.h5" -o "$sample/XDS.INP"
build/tools/tarvic export "$sample/master.h5" 1 "$sample/frame_000001.png"
