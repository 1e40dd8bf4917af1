#!/usr/bin/env bash
# Checks and measures an enclave build of the TA (make ta-enclave):
#  1. no unit of ta/ read a header from outside ta/, platform/, the target's
#     OpenSSL and the cross toolchain's own C and C++ libraries (no host
#     include path: not /usr/include, not host/);
#  2. the size (text, data, bss) of the TA's libraries and of the static
#     footprint image (TA, stub platform, libcrypto, libc);
#  3. the largest stack frames of the TA's functions (-fstack-usage);
#  4. the footprint program: the peak stack of each command, the bounds.
#
#   enclave/report.sh BUILD_DIR TARGET_ROOT TRIPLET
set -euo pipefail
build=$(realpath "$1")
root=$(realpath "$2")
triplet=$3
src=$(realpath "$(dirname "$0")/..")

echo "== headers read by the TA's units"
allowed=("$src/ta/" "$src/platform/" "$root/" "/usr/$triplet/" "/usr/lib/gcc-cross/$triplet/")
bad=0
count=0
while read -r dep; do
  count=$((count + 1))
  path=$(realpath -m "$dep")
  ok=0
  for a in "${allowed[@]}"; do
    case "$path" in "$a"*) ok=1 ;; esac
  done
  if [ $ok = 0 ]; then echo "  outside the allowed paths: $path"; bad=1; fi
done < <(find "$build/ta" -name '*.o.d' -exec cat {} + | tr ' \\' '\n\n' |
         grep -v -e ':$' -e '^$' -e '\.o$' | sort -u)
if [ $bad != 0 ]; then echo "ta/ read headers from outside its own, platform/ and OpenSSL"; exit 1; fi
echo "  $count headers, all from ta/, platform/, the target's OpenSSL or the toolchain"

echo "== size of the TA's libraries (text, data, bss in bytes)"
"$triplet-size" -t "$build"/ta/libkm_*.a "$build"/ta/CMakeFiles/km_log_backend.dir/core/*.o | tail -n 1
echo "== size of the static footprint image (TA, stub platform, libcrypto, libc, libstdc++)"
"$triplet-size" "$build/enclave/ta_footprint" | tail -n 1

echo "== largest stack frames of the TA's functions (bytes, kind)"
find "$build/ta" -name '*.su' -exec cat {} + | awk -F'\t' '{print $2 "\t" $3 "\t" $1}' |
  sort -rn | awk 'NR <= 10' | sed 's|'"$src"'/||; s/^/  /'

echo "== commands on a painted stack"
"$build/enclave/ta_footprint"
