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
  if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# h5wasm and its filter plugins, as scripts/h5wasm/package-lock.json pins them,
# into scripts/h5wasm/node_modules (not part of the repository).
h5wasm="$(cd "$(dirname "$0")" && pwd)/h5wasm"
if [ ! -d "$h5wasm/node_modules/h5wasm" ] || [ ! -d "$h5wasm/node_modules/h5wasm-plugins" ]; then
  echo "installing h5wasm into $h5wasm/node_modules"
  (cd "$h5wasm" && npm ci --no-audit --no-fund --loglevel=error)
fi
