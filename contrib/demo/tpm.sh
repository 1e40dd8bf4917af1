#!/bin/bash
# The TPM step of `make demo`: a device sealed by a simulated TPM (swtpm)
# signs; a copy of its state directory on another TPM opens none of its
# blobs, and a restored backup does not bring back what delete-all revoked.
#   contrib/demo/tpm.sh BUILD_DIR
set -eu
build=$1
kmctl=$build/kmctl/kmctl
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT

echo
echo "== A device sealed by a TPM (two simulated TPMs, swtpm)"
if ! command -v swtpm >/dev/null; then
    echo "   skipped: swtpm is not installed (apt-get install swtpm)"
    exit 0
fi
# A simulator on a private Unix socket; echoes its TCTI.
start_tpm() {
    local dir=$work/$1
    mkdir -p "$dir/state"
    swtpm socket --tpm2 --tpmstate dir="$dir/state" --server type=unixio,path="$dir/sock" \
        --ctrl type=unixio,path="$dir/sock.ctrl" --flags not-need-init,startup-clear \
        >"$dir/log" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do [ -S "$dir/sock" ] && [ -S "$dir/sock.ctrl" ] && break; sleep 0.05; done
}
start_tpm tpm-a
start_tpm tpm-b
tpm_a=swtpm:path=$work/tpm-a/sock
tpm_b=swtpm:path=$work/tpm-b/sock
state=$work/state
mkdir -m 700 "$state"
printf 'a message' >"$work/message"

if ! out=$("$kmctl" --state "$state" init --backend tpm --tcti "$tpm_a" 2>&1); then
    echo "   skipped: $out"
    exit 0
fi
echo "   kmctl init --backend tpm --tcti swtpm:path=.../tpm-a/sock"
"$kmctl" --state "$state" info | sed -n 's/^device: /   kmctl info: device: /p'
"$kmctl" --state "$state" generate -a ec --purpose sign --digest sha256 --no-auth-required \
    -o "$work/key.blob" >/dev/null 2>&1
"$kmctl" --state "$state" sign -k "$work/key.blob" -i "$work/message" -o "$work/sig" 2>/dev/null
echo "   an EC key made and used: $(stat -c %s "$work/sig")-byte signature; the state directory holds:"
ls "$state" | grep device | sed 's/^/     /'

cp -a "$state" "$work/copied"
echo "   the state directory copied, as a backup or another machine would have it, on TPM B:"
if "$kmctl" --state "$work/copied" --tcti "$tpm_b" sign -k "$work/key.blob" -i "$work/message" \
    -o "$work/sig2" 2>"$work/err"; then
    echo "   FAILED: the copy signed"
    exit 1
fi
fold -s -w 90 "$work/err" | sed 's/^/     /'

cp -a "$state" "$work/backup"
"$kmctl" --state "$state" delete-all -y >/dev/null 2>&1
rm -rf "$state" && cp -a "$work/backup" "$state"
echo "   delete-all, then the old state directory put back over it:"
if "$kmctl" --state "$state" sign -k "$work/key.blob" -i "$work/message" -o "$work/sig3" \
    2>/dev/null; then
    echo "   FAILED: the revoked blob signed"
    exit 1
fi
echo "     the revoked blob still does not open: the counter is the TPM's"
