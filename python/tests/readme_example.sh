#!/bin/sh
# Installs the Python package and the client library from a build into a
# fresh prefix, then runs the README's Python example against that install
# on a fresh default state directory.
# Usage: readme_example.sh BUILD_DIR README PYTHON3
set -eu
build=$1 readme=$2 python=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for component in client python; do
    cmake --install "$build" --prefix "$work/prefix" --component "$component" >/dev/null
done
awk '/<!-- python-example begin -->/ {on = 1; next} /<!-- python-example end -->/ {on = 0} on' \
    "$readme" | sed '1d;$d' >"$work/example.py"
grep -q 'okm.Device' "$work/example.py" || { echo "no example found in $readme"; exit 1; }

site=$(dirname "$(find "$work/prefix" -name orvik_keymaster -type d)")
mkdir -m 700 "$work/home" "$work/run"
cd "$work/run"
env -u KMCTL_SOCKET -u ORVIK_STATE -u ORVIK_CLIENT_LIBRARY XDG_STATE_HOME="$work/home" \
    PYTHONPATH="$site" PYTHONDONTWRITEBYTECODE=1 "$python" "$work/example.py" >"$work/out" 2>&1 ||
    { echo "example failed"; cat "$work/out"; exit 1; }
cat "$work/out"
grep -q '^CSR signed in the TA: True$' "$work/out"
grep -q '^refused: KM_ERROR_INVALID_KEY_BLOB$' "$work/out"
