#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that
# are missing. Safe to run again.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  liblz4-dev libzstd-dev libdeflate-dev      # the plugin's decoders (their static libraries are linked in)
  bitshuffle                                 # what the tests compare the bit untransposition with
  libgtest-dev                               # tests
  clang libclang-rt-dev                      # fuzz targets (libFuzzer and the sanitizers' runtimes)
  libhdf5-dev hdf5-tools python3-h5py python3-hdf5plugin hdf5-filter-plugin  # fixture files
  libpng-dev libtiff-dev libcbf-dev cbflib-bin  # the tarvic command's PNG, TIFF and CBF output
  fuse3 libfuse3-dev                         # the file system of the I/O fault tests (tests/support/fault_fs.c)
  zlib1g-dev libzstd-dev dpkg-dev               # tarvic view's compression; dpkg-source unpacks its HTTP server
  chromium chromium-driver python3-selenium     # tarvic view's tests in a browser
)
packages+=("$@")
if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi

# The aarch64 cross build (cmake/aarch64-linux-gnu.cmake), whose tests run
# under qemu's user-mode emulator: the cross compiler and the arm64 packages
# of what it links (Debian's multiarch, after adding the architecture).
if ! dpkg --print-foreign-architectures | grep -qx arm64; then $sudo dpkg --add-architecture arm64; fi
packages+=(g++-aarch64-linux-gnu qemu-user-static liblz4-dev:arm64 libzstd-dev:arm64 libdeflate-dev:arm64
           libgtest-dev:arm64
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

# Toolchains with a glibc 2.17 sysroot (x86-64 and aarch64), as
# scripts/glibc217/package-lock.json pins them, unpacked into
# scripts/glibc217/toolchains (not part of the repository): scripts/old_glibc.sh
# builds its host with them and runs it on their C libraries.
glibc217="$(cd "$(dirname "$0")" && pwd)/glibc217"
for arch in x86_64 aarch64; do
  if [ ! -x "$glibc217/toolchains/$arch/bin/$arch-unknown-linux-gnu-gcc" ]; then
    if [ ! -f "$glibc217/node_modules/@napi-rs/cross-toolchain-x64-target-$arch/$arch-unknown-linux-gnu.tar.xz" ]; then
      echo "installing the glibc 2.17 toolchains into $glibc217/node_modules"
      (cd "$glibc217" && npm ci --no-audit --no-fund --loglevel=error)
    fi
    echo "unpacking the $arch glibc 2.17 toolchain into $glibc217/toolchains/$arch"
    rm -rf "$glibc217/toolchains/$arch" "$glibc217/toolchains/$arch.part"
    mkdir -p "$glibc217/toolchains/$arch.part"
    tar -xJf "$glibc217/node_modules/@napi-rs/cross-toolchain-x64-target-$arch/$arch-unknown-linux-gnu.tar.xz" \
      -C "$glibc217/toolchains/$arch.part"
    mv "$glibc217/toolchains/$arch.part" "$glibc217/toolchains/$arch"
  fi
done

# The arm64 static archives and headers the aarch64 release's tarvic command
# links in (scripts/release.sh), taken out of Debian's arm64 -dev packages
# into scripts/arm64-static (not part of the repository): libcbf-dev:arm64
# cannot be installed beside the native HDF5 development files.
arm_static="$(cd "$(dirname "$0")" && pwd)/arm64-static"
arm_static_packages=(libpng-dev libtiff-dev libcbf-dev zlib1g-dev libjpeg62-turbo-dev libzstd-dev liblzma-dev
                     libdeflate-dev libjbig-dev liblerc-dev libwebp-dev)
if [ ! -f "$arm_static/usr/lib/aarch64-linux-gnu/libcbf.a" ]; then
  echo "unpacking the arm64 image libraries into $arm_static"
  deb_dir="$(mktemp -d)"
  if [ "$(id -u)" -eq 0 ]; then chown _apt "$deb_dir"; fi
  (cd "$deb_dir" && apt-get download -qq "${arm_static_packages[@]/%/:arm64}" &&
    for deb in *.deb; do dpkg-deb -x "$deb" root; done)
  rm -rf "$arm_static"
  mv "$deb_dir/root" "$arm_static"
  rm -rf "$deb_dir"
fi

# cpp-httplib, tarvic view's HTTP server, as one header: Debian's package
# libcpp-httplib-dev ships it split into declarations and a shared library
# (built with OpenSSL and Brotli), which the release's command cannot link in,
# so the whole header is taken from Debian's source package of it (with
# Debian's patches) into /usr/local/include/cpp-httplib. apt-get reads the
# source index from a list of its own, leaving the system's lists as they are.
httplib=/usr/local/include/cpp-httplib/httplib.h
if [ ! -f "$httplib" ]; then
  echo "installing $httplib from Debian's source package cpp-httplib"
  src_dir="$(mktemp -d)"
  codename="$(. /etc/os-release && echo "$VERSION_CODENAME")"
  keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  printf 'deb-src [signed-by=%s] http://deb.debian.org/debian %s main\n' "$keyring" "$codename" >"$src_dir/sources.list"
  printf 'deb-src [signed-by=%s] http://deb.debian.org/debian-security %s-security main\n' "$keyring" "$codename" \
    >>"$src_dir/sources.list"
  mkdir -p "$src_dir/parts" "$src_dir/lists/partial" "$src_dir/cache/archives/partial" "$src_dir/get"
  apt_src=(-o "Dir::Etc::SourceList=$src_dir/sources.list" -o "Dir::Etc::SourceParts=$src_dir/parts"
           -o "Dir::State::Lists=$src_dir/lists" -o "Dir::Cache=$src_dir/cache")
  if [ "$(id -u)" -eq 0 ]; then chown -R _apt "$src_dir"; fi
  $sudo apt-get "${apt_src[@]}" update -qq
  (cd "$src_dir/get" && $sudo apt-get "${apt_src[@]}" source -qq --download-only cpp-httplib &&
    $sudo dpkg-source -x -- *.dsc unpacked >/dev/null)
  $sudo install -D -m 644 "$src_dir/get/unpacked/httplib.h" "$httplib"
  $sudo rm -rf "$src_dir"
fi
