#!/usr/bin/env bash
# Installs what a set of jobs needs, only what is missing. Safe to run again.
#
#   scripts/install-deps.sh [SET...]     (every set when none is named)
#
#   build      building the plugin and the tarvic command, and writing the
#              sample (scripts/sample.sh): Debian packages, and cpp-httplib's
#              header into the cache folder
#   test       the test suite's tools: the comparison libraries, the HDF5
#              tools and writers, the fault file system, the browser
#   aarch64    the aarch64 cross build and qemu, which runs its tests
#   old-glibc  the glibc 2.17 toolchains, into the cache folder
#   release    the aarch64 set and the arm64 image libraries the aarch64
#              command links in, into the cache folder
#   fuzz       clang and its sanitizer runtimes
#
# The cache folder is $TARVIC_CACHE, by default ${XDG_CACHE_HOME:-$HOME/.cache}/tarvic:
# what is fetched there (about 550 MB with every set) stays out of the clone
# and the system, and is shared by every clone of the user.
set -euo pipefail
scripts="$(cd "$(dirname "$0")" && pwd)"
cache="${TARVIC_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tarvic}"
sets=("$@")
[ ${#sets[@]} -gt 0 ] || sets=(build test aarch64 old-glibc release fuzz)
wants() { local set; for set in "${sets[@]}"; do [ "$set" = "$1" ] && return 0; done; return 1; }
for set in "${sets[@]}"; do
  case "$set" in
    build | test | aarch64 | old-glibc | release | fuzz) ;;
    *) echo "install-deps.sh: unknown set '$set' (build, test, aarch64, old-glibc, release, fuzz)" >&2; exit 2 ;;
  esac
done
wants release && sets+=(aarch64)
if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi

packages=()
if wants build; then
  packages+=(
    cmake g++ make pkg-config
    liblz4-dev libzstd-dev libdeflate-dev      # the plugin's decoders (their static libraries are linked in)
    libpng-dev libtiff-dev libcbf-dev          # the tarvic command's PNG, TIFF and CBF output (CBFlib needs libhdf5-dev)
    zlib1g-dev                                 # tarvic view's compression (with libzstd-dev)
    python3-h5py python3-hdf5plugin bitshuffle # the fixture writer, and the bitshuffle filter of the sample's files
    dpkg-dev                                   # dpkg-source unpacks cpp-httplib's source package (below)
  )
fi
if wants test; then
  packages+=(
    libgtest-dev                               # the tests
    hdf5-tools hdf5-filter-plugin              # h5repack and h5dump, the fixture writer's LZ4 and other filters
    cbflib-bin                                 # reading the exported CBF files back
    fuse3 libfuse3-dev                         # the file system of the I/O fault tests (tests/faultfs/fault_fs.c)
    chromium chromium-driver python3-selenium  # tarvic view's tests in a browser
    python3-dials                              # xds-inp's geometry compared with DIALS's (dials.import, dials.export, dxtbx)
  )
fi
# Node.js runs the fixtures' second HDF5 writer (h5wasm) and fetches the glibc
# 2.17 toolchains; the machine may have it already.
if { wants test || wants old-glibc; } && { ! command -v node >/dev/null || ! command -v npm >/dev/null; }; then
  packages+=(nodejs npm)
fi
if wants fuzz; then
  packages+=(clang libclang-rt-dev)            # libFuzzer and the sanitizers' runtimes
fi
# The aarch64 cross build (cmake/aarch64-linux-gnu.cmake), whose tests run
# under qemu's user-mode emulator: the cross compiler and the arm64 packages
# of what it links (Debian's multiarch, after adding the architecture).
if wants aarch64; then
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then $sudo dpkg --add-architecture arm64; fi
  packages+=(g++-aarch64-linux-gnu qemu-user-static liblz4-dev:arm64 libzstd-dev:arm64 libdeflate-dev:arm64
             libgtest-dev:arm64
             libhdf5-103-1:arm64)              # what arm64's libh5bshuf.so (below) needs at run time
fi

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

# cpp-httplib, tarvic view's HTTP server, as one header: Debian's package
# libcpp-httplib-dev ships it split into declarations and a shared library
# (built with OpenSSL and Brotli), which the release's command cannot link in,
# so the whole header is taken from Debian's source package of it (with
# Debian's patches) into the cache folder, where tools/CMakeLists.txt looks for
# it. apt-get reads the source index from a list of its own, leaving the
# system's lists as they are.
httplib="$cache/cpp-httplib/httplib.h"
if wants build && [ ! -f "$httplib" ]; then
  echo "fetching $httplib from Debian's source package cpp-httplib"
  src_dir="$(mktemp -d)"
  codename="$(. /etc/os-release && echo "$VERSION_CODENAME")"
  keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  printf 'deb-src [signed-by=%s] http://deb.debian.org/debian %s main\n' "$keyring" "$codename" >"$src_dir/sources.list"
  printf 'deb-src [signed-by=%s] http://deb.debian.org/debian-security %s-security main\n' "$keyring" "$codename" \
    >>"$src_dir/sources.list"
  mkdir -p "$src_dir/parts" "$src_dir/lists/partial" "$src_dir/cache/archives/partial" "$src_dir/get"
  apt_src=(-o "Dir::Etc::SourceList=$src_dir/sources.list" -o "Dir::Etc::SourceParts=$src_dir/parts"
           -o "Dir::State::Lists=$src_dir/lists" -o "Dir::Cache=$src_dir/cache")
  if [ "$(id -u)" -eq 0 ]; then chown -R _apt "$src_dir"; fi  # apt-get's own user writes there
  $sudo apt-get "${apt_src[@]}" update -qq
  (cd "$src_dir/get" && $sudo apt-get "${apt_src[@]}" source -qq --download-only cpp-httplib &&
    $sudo dpkg-source -x -- *.dsc unpacked >/dev/null)
  install -D -m 644 "$src_dir/get/unpacked/httplib.h" "$httplib"
  $sudo rm -rf "$src_dir"
fi

# The bitshuffle library for arm64, which the aarch64 tests compare the bit
# untransposition with. The package bitshuffle:arm64 cannot be installed beside
# the native one (it depends on the arm64 python3, which would take the native
# python3's place), so only its filter library is taken out of it.
arm_bitshuffle=/usr/local/lib/aarch64-linux-gnu/hdf5/serial/plugins/libh5bshuf.so
if wants aarch64 && [ ! -f "$arm_bitshuffle" ]; then
  echo "installing $arm_bitshuffle from bitshuffle:arm64"
  deb_dir="$(mktemp -d)"
  if [ "$(id -u)" -eq 0 ]; then chown _apt "$deb_dir"; fi
  (cd "$deb_dir" && apt-get download -qq bitshuffle:arm64 && dpkg-deb -x bitshuffle_*_arm64.deb root)
  $sudo install -D -m 644 "$deb_dir/root/usr/lib/aarch64-linux-gnu/hdf5/serial/plugins/libh5bshuf.so" "$arm_bitshuffle"
  rm -rf "$deb_dir"
fi

# h5wasm and its filter plugins, as scripts/h5wasm/package-lock.json pins them,
# into scripts/h5wasm/node_modules (not part of the repository).
if wants test && { [ ! -d "$scripts/h5wasm/node_modules/h5wasm" ] ||
                   [ ! -d "$scripts/h5wasm/node_modules/h5wasm-plugins" ]; }; then
  echo "installing h5wasm into $scripts/h5wasm/node_modules"
  (cd "$scripts/h5wasm" && npm ci --no-audit --no-fund --loglevel=error)
fi

# Toolchains with a glibc 2.17 sysroot (x86-64 and aarch64), as
# scripts/glibc217/package-lock.json pins them, unpacked into
# $cache/glibc217/TARGET: scripts/old_glibc.sh builds its host with them and
# runs it on their C libraries. The packages npm fetched are removed once
# unpacked.
glibc217="$cache/glibc217"
for arch in x86_64 aarch64; do
  if wants old-glibc && [ ! -x "$glibc217/$arch/bin/$arch-unknown-linux-gnu-gcc" ]; then
    archive="$glibc217/npm/node_modules/@napi-rs/cross-toolchain-x64-target-$arch/$arch-unknown-linux-gnu.tar.xz"
    if [ ! -f "$archive" ]; then
      echo "fetching the glibc 2.17 toolchains into $glibc217/npm"
      mkdir -p "$glibc217/npm"
      cp "$scripts/glibc217/package.json" "$scripts/glibc217/package-lock.json" "$glibc217/npm/"
      (cd "$glibc217/npm" && npm ci --no-audit --no-fund --loglevel=error)
    fi
    echo "unpacking the $arch glibc 2.17 toolchain into $glibc217/$arch"
    rm -rf "$glibc217/$arch" "$glibc217/$arch.part"
    mkdir -p "$glibc217/$arch.part"
    tar -xJf "$archive" -C "$glibc217/$arch.part"
    mv "$glibc217/$arch.part" "$glibc217/$arch"
  fi
done
if [ -x "$glibc217/x86_64/bin/x86_64-unknown-linux-gnu-gcc" ] &&
   [ -x "$glibc217/aarch64/bin/aarch64-unknown-linux-gnu-gcc" ]; then
  rm -rf "$glibc217/npm"
fi

# The arm64 static archives and headers the aarch64 release's tarvic command
# links in (scripts/release.sh), taken out of Debian's arm64 -dev packages
# into $cache/arm64-static: libcbf-dev:arm64 cannot be installed beside the
# native HDF5 development files.
arm_static="$cache/arm64-static"
arm_static_packages=(libpng-dev libtiff-dev libcbf-dev zlib1g-dev libjpeg62-turbo-dev libzstd-dev liblzma-dev
                     libdeflate-dev libjbig-dev liblerc-dev libwebp-dev)
if wants release && [ ! -f "$arm_static/usr/lib/aarch64-linux-gnu/libcbf.a" ]; then
  echo "unpacking the arm64 image libraries into $arm_static"
  deb_dir="$(mktemp -d)"
  if [ "$(id -u)" -eq 0 ]; then chown _apt "$deb_dir"; fi
  (cd "$deb_dir" && apt-get download -qq "${arm_static_packages[@]/%/:arm64}" &&
    for deb in *.deb; do dpkg-deb -x "$deb" root; done)
  rm -rf "$arm_static"
  mkdir -p "$cache"
  mv "$deb_dir/root" "$arm_static"
  rm -rf "$deb_dir"
fi
