#!/usr/bin/env bash
# Proves that a plugin (and a tarvic command) built here loads and reads
# exactly under glibc 2.17: a C host built with the GCC 4.8.5 toolchain that
# `scripts/install-deps.sh old-glibc` unpacks into the cache folder,
# $TARVIC_CACHE/glibc217 (by default ~/.cache/tarvic/glibc217), against its
# glibc 2.17 sysroot, reads five collections
# through the plugin, once on this machine's C library and once on the
# sysroot's glibc 2.17, and the two runs must agree line for line (every
# frame exact, the frames of a deleted data file failing with the same lines).
#
#   scripts/old_glibc.sh x86_64  PLUGIN.so [TARVIC_COMMAND]
#   scripts/old_glibc.sh aarch64 PLUGIN.so [TARVIC_COMMAND]   (under qemu-aarch64-static)
#
# With a command, it also verifies and exports the collections under glibc
# 2.17, installed beside a copy of the plugin and started as a program starts
# there: by its program interpreter, the sysroot's loader (for x86-64 a copy
# of the command that names it; qemu finds it under the sysroot).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
arch="$1"
plugin="$(realpath "$2")"
command="${3:+$(realpath "$3")}"
cache="${TARVIC_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tarvic}"
toolchain="$cache/glibc217/$arch"
sysroot="$toolchain/$arch-unknown-linux-gnu/sysroot"
[ -d "$sysroot/lib" ] || { echo "no glibc 2.17 sysroot in $toolchain: run scripts/install-deps.sh old-glibc" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$toolchain/bin/$arch-unknown-linux-gnu-gcc" -std=gnu99 -O2 -Wall -Wextra -Werror -o "$work/c_host" \
  "$root/tests/host/c_host.c" -ldl

collections=()
fixture() {
  local name="$1"; shift
  /usr/bin/python3 "$root/scripts/make_fixture.py" --out "$work/$name" "$@" >/dev/null
  collections+=("$work/$name")
}
fixture bitshuffle-u16 --filter bitshuffle --pixel u16 --width 203 --height 111 --frames 4 --frames-per-file 2
fixture bitshuffle-u32 --filter bitshuffle --pixel u32 --width 203 --height 111 --frames 4 --frames-per-file 2
fixture lz4 --filter lz4 --pixel u16 --width 64 --height 48 --frames 3
fixture nxmx-vds --nxmx --vds data-files --filter bitshuffle --width 64 --height 48 --frames 6 --frames-per-file 2
fixture missing-data-file --frames 6 --frames-per-file 2 --missing-data-file 2

case "$arch" in
  x86_64)
    here=()
    old=("$sysroot/lib/ld-linux-x86-64.so.2" --library-path "$sysroot/lib") ;;
  aarch64)
    here=(qemu-aarch64-static -L /usr/aarch64-linux-gnu)
    old=(qemu-aarch64-static -L "$sysroot") ;;
  *) echo "unknown architecture $arch" >&2; exit 1 ;;
esac

status=0
"${here[@]}" "$work/c_host" "$plugin" "${collections[@]}" >"$work/here.txt" || status=1
"${old[@]}" "$work/c_host" "$plugin" "${collections[@]}" >"$work/old.txt" || status=1
cat "$work/old.txt"
if [ "$(head -n 1 "$work/old.txt")" != "glibc 2.17" ]; then
  echo "the host did not run on glibc 2.17" >&2; status=1
fi
if ! diff <(tail -n +2 "$work/here.txt") <(tail -n +2 "$work/old.txt"); then
  echo "under glibc 2.17 the plugin read otherwise than under $(head -n 1 "$work/here.txt")" >&2; status=1
fi

if [ -n "$command" ]; then
  mkdir -p "$work/install/bin" "$work/install/lib"
  cp "$plugin" "$work/install/lib/libtarvic.so"
  if [ "$arch" = aarch64 ]; then
    cp "$command" "$work/install/bin/tarvic"
    oldCommand() { qemu-aarch64-static -L "$sysroot" "$work/install/bin/tarvic" "$@"; }
  else
    # (Started by its loader run as a command, glibc 2.17's loader would run
    # the program's constructors twice.)
    ln -s "$sysroot/lib/ld-linux-x86-64.so.2" "$work/ld.so"
    /usr/bin/python3 - "$command" "$work/install/bin/tarvic" "$work/ld.so" <<'EOF'
import struct, sys
source, target, loader = sys.argv[1], sys.argv[2], sys.argv[3].encode()
elf = bytearray(open(source, 'rb').read())
phoff, = struct.unpack_from('<Q', elf, 0x20)
phentsize, phnum = struct.unpack_from('<HH', elf, 0x36)
for i in range(phnum):
    entry = phoff + i * phentsize
    if struct.unpack_from('<I', elf, entry)[0] == 3:  # PT_INTERP
        offset, = struct.unpack_from('<Q', elf, entry + 8)
        size, = struct.unpack_from('<Q', elf, entry + 32)
        if len(loader) >= size: sys.exit('loader path too long: ' + loader.decode())
        elf[offset:offset + size] = loader + bytes(size - len(loader))
open(target, 'wb').write(elf)
EOF
    chmod +x "$work/install/bin/tarvic"
    oldCommand() { LD_LIBRARY_PATH="$sysroot/lib" "$work/install/bin/tarvic" "$@"; }
  fi
  oldCommand --version
  for collection in "${collections[@]:0:4}"; do
    oldCommand verify "$collection/master.h5" --threads 4 2>/dev/null | grep -q '^frames failed:  0$' ||
      { echo "tarvic verify failed under glibc 2.17 on $collection" >&2; status=1; }
  done
  # the plugin's failures arrive as a status, with their lines
  if oldCommand verify "${collections[4]}/master.h5" >"$work/verify.txt" 2>/dev/null ||
      ! grep -q 'TARVIC ERROR: CANNOT OPEN FRAME 3' "$work/verify.txt"; then
    echo "tarvic verify under glibc 2.17 did not report the missing data file's frames" >&2; status=1
  fi
  for format in png tif cbf; do
    oldCommand export "${collections[0]}/master.h5" 2 "$work/frame.$format" >/dev/null ||
      { echo "tarvic export to $format failed under glibc 2.17" >&2; status=1; }
  done
fi
[ "$status" -eq 0 ] && echo "glibc 2.17: every collection read as on $(head -n 1 "$work/here.txt")"
exit "$status"
