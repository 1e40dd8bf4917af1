#!/bin/bash
# TLS full handshakes per second (EC P-256) with the server's key in the TA,
# embedded in s_server (named by an orvik: URI, or read from the PEM key file
# kmctl writes) and through the daemon, against the same key in a plain PEM
# file, all in one run: TLS 1.3, and TLS 1.2 with ECDHE-ECDSA.
#
#   bench/tls_handshakes.sh BUILD_DIR [SECONDS] [ROUNDS]
#
# Each round measures every setting once, in turn, with `openssl s_time -new`
# against `openssl s_server` on loopback; the table uses the median rate of
# each setting over the rounds. Fails when the embedded TA, by URI or by key
# file, makes less than 0.7 of the plain PEM rate (the machine is shared, so
# only ratios mean anything).
set -u
build=$1
seconds=${2:-4}
rounds=${3:-3}
kmctl=$build/kmctl/kmctl
modules=$build/provider
target=0.7

work=$(mktemp -d)
server=
daemon=
cleanup() {
    [ -n "$server" ] && kill "$server" 2>/dev/null
    [ -n "$daemon" ] && kill "$daemon" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
state=$work/state
P=(-provider-path "$modules" -provider orvik -provider default)

# One key: made as PEM, imported into the TA, one certificate for both.
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/key.pem" 2>/dev/null
timeout 60 "$kmctl" --embedded --state "$state" import -i "$work/key.pem" -o "$work/key.blob" >/dev/null 2>&1 ||
    { echo "kmctl import failed"; exit 1; }
timeout 60 "$kmctl" --embedded --state "$state" pem -k "$work/key.blob" -o "$work/ta-key.pem" \
    >/dev/null 2>&1 || { echo "kmctl pem failed"; exit 1; }
openssl req -new -x509 -key "$work/key.pem" -subj /CN=localhost -days 2 -out "$work/cert.pem" 2>/dev/null
# The daemon serves a copy of the device (same secret, same counter): a
# state directory a daemon serves would route the embedded case to it.
mkdir -m 700 "$work/daemon-state"
cp -p "$state"/device_secret "$state"/counter-* "$work/daemon-state/"
timeout $((rounds * (seconds + 10) * 3 + 60)) "$kmctl" --state "$work/daemon-state" serve \
    --socket "$work/sock" 2>/dev/null &
daemon=$!
for _ in $(seq 100); do [ -S "$work/sock" ] && break; sleep 0.1; done

# Handshakes per second with the server started by "$@", for the client
# options in $tls.
rate() {
    local log=$work/server.log port=""
    timeout $((seconds + 60)) "$@" -accept 127.0.0.1:0 -www -cert "$work/cert.pem" >"$log" 2>&1 &
    server=$!
    for _ in $(seq 100); do
        port=$(sed -n 's/^ACCEPT 127.0.0.1:\([0-9]*\)$/\1/p' "$log")
        [ -n "$port" ] && break
        sleep 0.1
    done
    local start end n
    start=$(date +%s.%N)
    # shellcheck disable=SC2086
    n=$(timeout $((seconds + 30)) openssl s_time -connect 127.0.0.1:"$port" -new $tls \
        -time "$seconds" 2>/dev/null | sed -n 's/^\([0-9]*\) connections in .* real seconds.*/\1/p')
    end=$(date +%s.%N)
    kill "$server" 2>/dev/null
    wait "$server" 2>/dev/null
    server=
    awk -v n="${n:-0}" -v s="$start" -v e="$end" 'BEGIN { printf "%.1f\n", n / (e - s) }'
}

declare -A rates
settings=(pem embedded keyfile daemon pem12 keyfile12)
for round in $(seq "$rounds"); do
    tls=-tls1_3
    rates[pem]+="$(rate openssl s_server -key "$work/key.pem") "
    rates[embedded]+="$(ORVIK_EMBEDDED=1 ORVIK_STATE=$state rate openssl s_server "${P[@]}" -key "orvik:$work/key.blob") "
    rates[keyfile]+="$(ORVIK_EMBEDDED=1 ORVIK_STATE=$state rate openssl s_server "${P[@]}" -key "$work/ta-key.pem") "
    rates[daemon]+="$(KMCTL_SOCKET=$work/sock rate openssl s_server "${P[@]}" -key "orvik:$work/key.blob") "
    tls="-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256"
    rates[pem12]+="$(rate openssl s_server -key "$work/key.pem") "
    rates[keyfile12]+="$(ORVIK_EMBEDDED=1 ORVIK_STATE=$state rate openssl s_server "${P[@]}" -key "$work/ta-key.pem") "
done
median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
declare -A m
for k in "${settings[@]}"; do m[$k]=$(median <<<"${rates[$k]}"); done

echo
echo "TLS full handshakes per second, EC P-256 (median of $rounds rounds of ${seconds}s)"
printf '%-44s %10s %8s %8s\n' "server key" "per second" "ratio" "target"
# label | setting | its baseline | target
status=0
while IFS='|' read -r label k base t; do
    awk -v r="${m[$k]}" -v p="${m[$base]}" -v t="$t" -v l="$label" 'BEGIN {
        printf "%-44s %10s %8.2f %8s\n", l, r, (p > 0 ? r / p : 0), t
        exit (t == "-" || (p > 0 && r / p >= t)) ? 0 : 1
    }' || { echo "  $label misses its target ratio $t"; status=1; }
done <<EOF
TLS 1.3, PEM file|pem|pem|-
TLS 1.3, TA embedded, orvik: URI|embedded|pem|$target
TLS 1.3, TA embedded, PEM key file|keyfile|pem|$target
TLS 1.3, TA through the daemon, orvik: URI|daemon|pem|-
TLS 1.2 ECDHE-ECDSA, PEM file|pem12|pem12|-
TLS 1.2 ECDHE-ECDSA, TA embedded, key file|keyfile12|pem12|$target
EOF
exit $status
