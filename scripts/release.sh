#!/usr/bin/env bash
# Builds the release into DIR (dist/ by default): for x86-64 and aarch64 Linux
# the plugin and the tarvic command, built to load on glibc 2.17 and later and
# to need nothing else (libstdc++, libgcc, LZ4 and the command's image
# libraries linked in), stripped, each with its debug information in a file
# apart (named in the binary's .gnu_debuglink), and SHA256SUMS over them all:
#
#   libtarvic-VERSION-linux-ARCH.so        libtarvic-VERSION-linux-ARCH.so.debug
#   tarvic-VERSION-linux-ARCH              tarvic-VERSION-linux-ARCH.debug
#
# VERSION is CMake's project version. scripts/check_release.sh DIR checks a
# release.
set -euo pipefail
cd "$(dirname "$0")/.."
out="$(realpath -m "${1:-dist}")"
scripts/install-deps.sh build release
jobs=$(nproc); [ "$jobs" -gt 8 ] && jobs=8

cache="${TARVIC_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tarvic}"

# build ARCH CMAKE_OPTIONS...: the plugin and the command in build-release-ARCH,
# without a run-time search path (the build's own would name the folders of
# the libraries linked in), and with the source, build and cache folders named
# tarvic/, tarvic/build/ and tarvic-cache/ in the file names the binaries and
# their debug information hold
build() {
  local arch="$1"; shift
  local names="-ffile-prefix-map=$PWD=tarvic -ffile-prefix-map=$PWD/build-release-$arch=tarvic/build"
  names+=" -ffile-prefix-map=$cache=tarvic-cache"
  cmake -S . -B "build-release-$arch" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIC_BUILD_TESTS=OFF \
    -DTARVIC_STATIC_COMMAND=ON -DCMAKE_SKIP_RPATH=ON "-DCMAKE_C_FLAGS=$names" "-DCMAKE_CXX_FLAGS=$names" \
    "$@" >/dev/null
  cmake --build "build-release-$arch" -j "$jobs" --target tarvic tarvic_command >/dev/null
}
build x86_64
# the arm64 image libraries that `install-deps.sh release` unpacks into the cache folder
arm_static="$cache/arm64-static/usr"
PKG_CONFIG_LIBDIR="$arm_static/lib/aarch64-linux-gnu/pkgconfig:$arm_static/share/pkgconfig" \
  build aarch64 --toolchain cmake/aarch64-linux-gnu.cmake -DCMAKE_PREFIX_PATH="$arm_static"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-release-x86_64/CMakeCache.txt)

# put BINARY NAME OBJCOPY: the stripped binary as NAME, its debug information
# as NAME.debug
put() {
  local binary="$1" name="$2" objcopy="$3"
  "$objcopy" --only-keep-debug "$binary" "$out/$name.debug"
  "$objcopy" --strip-unneeded --remove-section=.comment "$binary" "$out/$name"
  (cd "$out" && "$objcopy" --add-gnu-debuglink="$name.debug" "$name")
}

rm -rf "$out"
mkdir -p "$out"
for arch in x86_64 aarch64; do
  objcopy=objcopy
  [ "$arch" = aarch64 ] && objcopy=aarch64-linux-gnu-objcopy
  put "build-release-$arch/libtarvic.so" "libtarvic-$version-linux-$arch.so" "$objcopy"
  put "build-release-$arch/tools/tarvic" "tarvic-$version-linux-$arch" "$objcopy"
  chmod 755 "$out/tarvic-$version-linux-$arch"
done
(cd "$out" && sha256sum -- * >SHA256SUMS)
echo "release $version in $out:"
ls -l "$out"
