#!/usr/bin/env bash
# Checks a release that scripts/release.sh wrote into DIR: the files and their
# names, SHA256SUMS, every binary stripped with its debug file beside it, no
# run-time search path (RPATH, RUNPATH) and no name of the build machine's
# folders in any of them, the plugin's four exports, no symbol version above
# GLIBC_2.17 and none of the C++ runtime or libgcc, only glibc's own libraries needed; then each
# platform's plugin and command under glibc 2.17 (scripts/old_glibc.sh).
#
#   scripts/check_release.sh DIR VERSION
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$(realpath "$1")"
version="$2"
# the build machine's folders, which no release file may name: the source
# (and build) folder, and the cache folder of the arm64 libraries
cache="${TARVIC_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tarvic}"
failed=0
fail() { echo "release: $*" >&2; failed=1; }

expected=(SHA256SUMS)
for arch in x86_64 aarch64; do
  for binary in "libtarvic-$version-linux-$arch.so" "tarvic-$version-linux-$arch"; do
    expected+=("$binary" "$binary.debug")
  done
done
[ "$(cd "$dir" && ls | sort)" = "$(printf '%s\n' "${expected[@]}" | sort)" ] ||
  fail "files are $(cd "$dir" && ls | tr '\n' ' '), not ${expected[*]}"
(cd "$dir" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match"
[ "$(wc -l <"$dir/SHA256SUMS")" -eq $((${#expected[@]} - 1)) ] || fail "SHA256SUMS does not list every file"

for arch in x86_64 aarch64; do
  case "$arch" in
    x86_64) loader=ld-linux-x86-64.so.2 machine=X86-64 ;;
    aarch64) loader=ld-linux-aarch64.so.1 machine=AArch64 ;;
  esac
  for binary in "libtarvic-$version-linux-$arch.so" "tarvic-$version-linux-$arch"; do
    file="$dir/$binary"
    readelf -h "$file" | grep -q "Machine:.*$machine" || fail "$binary is not built for $arch"
    sections="$(readelf -SW "$file")"
    if grep -qE '\.symtab|\.debug_' <<<"$sections"; then fail "$binary is not stripped"; fi
    [ "$(readelf -p .gnu_debuglink "$file" | grep -o "$binary.debug")" = "$binary.debug" ] ||
      fail "$binary does not name $binary.debug"
    readelf -SW "$file.debug" 2>/dev/null | grep -q '\.debug_info' || fail "$binary.debug holds no debug information"
    versions="$(readelf -V "$file" 2>/dev/null | sed -n 's/.*Name: \([A-Z]*_[0-9.]*\).*/\1/p' | sort -u)"
    newest="$(grep '^GLIBC_' <<<"$versions" | sort -V | tail -n 1)"
    [ "$(printf '%s\n' "$newest" GLIBC_2.17 | sort -V | tail -n 1)" = GLIBC_2.17 ] ||
      fail "$binary needs $newest"
    if grep -vq '^GLIBC_' <<<"$versions"; then fail "$binary needs $(grep -v '^GLIBC_' <<<"$versions" | tr '\n' ' ')"; fi
    if readelf -dW "$file" | grep -qE '\((RPATH|RUNPATH)\)'; then
      fail "$binary has a run-time search path: $(readelf -dW "$file" | sed -n 's/.*(R[UN]*PATH).*\[\(.*\)\]/\1/p')"
    fi
    for folder in "$root" "$cache"; do
      if grep -qF "$folder" "$file" "$file.debug"; then fail "$binary or its debug file names the build machine's $folder"; fi
    done
    for library in $(readelf -dW "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      case "$library" in
        libc.so.6 | libm.so.6 | libpthread.so.0 | libdl.so.2 | "$loader") ;;
        *) fail "$binary needs $library" ;;
      esac
    done
  done
  exports="$(readelf --dyn-syms -W "$dir/libtarvic-$version-linux-$arch.so" |
    awk '$1 ~ /^[0-9]+:$/ && $5 != "LOCAL" && $7 != "UND" && $8 != "" {print $8}' | sed 's/@.*//' | sort | tr '\n' ' ')"
  [ "$exports" = "plugin_close plugin_get_data plugin_get_header plugin_open " ] ||
    fail "libtarvic-$version-linux-$arch.so exports $exports"
  grep -qx "This is tarvic $version" < <(strings "$dir/libtarvic-$version-linux-$arch.so") ||
    fail "libtarvic-$version-linux-$arch.so does not say it is $version"
  "$root/scripts/old_glibc.sh" "$arch" "$dir/libtarvic-$version-linux-$arch.so" "$dir/tarvic-$version-linux-$arch" \
    >/dev/null || fail "$arch under glibc 2.17 (run scripts/old_glibc.sh to see)"
done
[ "$failed" -eq 0 ] && echo "release $version in $dir: as it must be"
exit "$failed"
