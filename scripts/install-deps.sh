#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that
# are missing. Safe to run again.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  liblz4-dev                                 # the plugin's decoders (liblz4.a is linked in)
  bitshuffle                                 # what the tests compare the bit untransposition with
  libgtest-dev                               # tests
  clang libclang-rt-dev                      # fuzz targets (libFuzzer and the sanitizers' runtimes)
  libhdf5-dev hdf5-tools python3-h5py python3-hdf5plugin hdf5-filter-plugin  # fixture files
  libpng-dev libtiff-dev libcbf-dev cbflib-bin  # the tarvic command's PNG, TIFF and CBF output
)
packages+=("$@")
if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi

# The aarch64 cross build (cmake/aarch64-linux-gnu.cmake), whose tests run
# under qemu's user-mode emulator: the cross compiler and the arm64 packages
# of what it links (Debian's multiarch, after adding the architecture).
if ! dpkg --print-foreign-architectures | grep -qx arm64; then $sudo dpkg --add-architecture arm64; fi
packages+=(g++-aarch64-linux-gnu qemu-user-static liblz4-dev:arm64 libgtest-dev:arm64
           libhdf5-103-1:arm64)                # what arm64's libh5bshuf.so (below) needs at run time
# Node.js runs the fixtures' second HDF5 writer (h5wasm); the machine may have it already.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then packages+=(nodejs npm); fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The bitshuffle library for arm64, which the aarch64 tests compare the bit
# untransposition with. The package bitshuffle:arm64 cannot be installed beside
# the native one (it depends on the arm64 python3, which would take the native
# python3's place), so only its filter library is taken out of it.
arm_bitshuffle=/usr/local/lib/aarch64-linux-gnu/hdf5/serial/plugins/libh5bshuf.so
if [ ! -f "$arm_bitshuffle" ]; then
  echo "installing $arm_bitshuffle from bitshuffle:arm64"
  deb_dir="$(mktemp -d)"
  if [ "$(id -u)" -eq 0 ]; then chown _apt "$deb_dir"; fi  # apt-get download's own user writes there
  (cd "$deb_dir" && apt-get download -qq bitshuffle:arm64 && dpkg-deb -x bitshuffle_*_arm64.deb root)
  $sudo install -D -m 644 "$deb_dir/root/usr/lib/aarch64-linux-gnu/hdf5/serial/plugins/libh5bshuf.so" "$arm_bitshuffle"
  rm -rf "$deb_dir"
fi

# h5wasm and its filter plugins, as scripts/h5wasm/package-lock.json pins them,
# into scripts/h5wasm/node_modules (not part of the repository).
h5wasm="$(cd "$(dirname "$0")" && pwd)/h5wasm"
if [ ! -d "$h5wasm/node_modules/h5wasm" ] || [ ! -d "$h5wasm/node_modules/h5wasm-plugins" ]; then
  echo "installing h5wasm into $h5wasm/node_modules"
  (cd "$h5wasm" && npm ci --no-audit --no-fund --loglevel=error)
fi
