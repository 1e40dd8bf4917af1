#!/bin/sh
# Builds the client library's example program from the README against an
# installed tree, once with the shared library and once with the static
# archive, and runs both on a fresh state directory.
# Usage: client_readme_example.sh BUILD_DIR README C_COMPILER [EXTRA_CFLAGS]
set -eu
build=$1 readme=$2 cc=$3 extra=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" --component client >/dev/null
awk '/<!-- okm-example begin -->/ {on = 1; next} /<!-- okm-example end -->/ {on = 0} on' \
    "$readme" | sed '1d;$d' >"$work/sign_verify.c"
grep -q 'okm_device_open' "$work/sign_verify.c" || { echo "no example found in $readme"; exit 1; }

PKG_CONFIG_PATH=$(dirname "$(find "$work/prefix" -name okm-client.pc)")
export PKG_CONFIG_PATH
for kind in okm-client okm-client-static; do
    # shellcheck disable=SC2046,SC2086  # word splitting of flag lists
    "$cc" -std=c11 -Wall -Wextra -Wpedantic -Werror $extra "$work/sign_verify.c" \
        $(pkg-config --cflags --libs "$kind") -o "$work/$kind"
    mkdir "$work/state-$kind"
    # KM_TEST_EMULATOR: the emulator that runs target programs in a cross build.
    # shellcheck disable=SC2086
    LD_LIBRARY_PATH=$(pkg-config --variable=libdir okm-client) \
        ${KM_TEST_EMULATOR:-} "$work/$kind" "$work/state-$kind" >"$work/out" 2>"$work/err" ||
        { echo "$kind: example failed"; cat "$work/out" "$work/err"; exit 1; }
    cat "$work/out"
    grep -q '^the TA verified it$' "$work/out"
    grep -q '^changed message: KM_ERROR_VERIFICATION_FAILED$' "$work/out"
done
# The static program carries the library inside.
! ldd "$work/okm-client-static" | grep -q okm_client
