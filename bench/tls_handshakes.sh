#!/bin/bash
# Full TLS handshakes per second (EC P-256 server key) with the key in the
# TA, embedded in s_server (named by an orvik: URI, or read from the PEM key
# file kmctl writes) and through the daemon, against the same key in a plain
# PEM file, all in one run:
#
#   bench/tls_handshakes.sh BUILD_DIR [SECONDS] [ROUNDS]
#
# Each setting is measured with one key-exchange group pinned on the server
# (-groups), so that every server negotiates the same one whatever the
# system configuration lists first: TLS 1.3 with X25519, TLS 1.3 with P-256,
# and TLS 1.2 ECDHE-ECDSA with X25519. A probe with s_client checks the
# group each server negotiated. Each round measures every server once, in
# turn, with `openssl s_time -new` against `openssl s_server` on loopback;
# the table uses the median rate of each over the rounds, and the daemon's
# CPU time per handshake (all its threads) over its rounds. Fails when the
# embedded TA, by URI or by key file, makes less than 0.7 of the PEM rate,
# the daemon less than 0.9
# (TLS 1.3, P-256), or the daemon spends more than 150 us of CPU per
# handshake (the machine is shared, so only ratios mean anything).
set -u
build=$1
seconds=${2:-4}
rounds=${3:-3}
kmctl=$build/kmctl/kmctl
modules=$build/provider
embedded_target=0.7
daemon_target=0.9
daemon_cpu_target_us=150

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
timeout $((rounds * (seconds + 10) * 12 + 120)) "$kmctl" --state "$work/daemon-state" serve \
    --socket "$work/sock" 2>/dev/null &
daemon=$!
for _ in $(seq 100); do [ -S "$work/sock" ] && break; sleep 0.1; done
# The daemon itself, under timeout.
daemon_pid=$(cat /proc/"$daemon"/task/"$daemon"/children 2>/dev/null | awk '{ print $1 }')

# CPU time of the daemon's threads so far, in microseconds.
daemon_cpu_us() {
    local total=0 ns
    for f in /proc/"${daemon_pid:-0}"/task/*/schedstat; do
        read -r ns _ <"$f" 2>/dev/null && total=$((total + ns / 1000))
    done
    echo "$total"
}

# "RATE COUNT GROUP" for the server started by "$@" with protocol $proto,
# group $group and s_time options $client.
rate() {
    local log=$work/server.log port="" got
    timeout $((seconds + 60)) "$@" -accept 127.0.0.1:0 -www -cert "$work/cert.pem" \
        -groups "$group" >"$log" 2>&1 &
    server=$!
    for _ in $(seq 100); do
        port=$(sed -n 's/^ACCEPT 127.0.0.1:\([0-9]*\)$/\1/p' "$log")
        [ -n "$port" ] && break
        sleep 0.1
    done
    got=$(timeout 30 openssl s_client -connect 127.0.0.1:"$port" "-$proto" $client \
        </dev/null 2>/dev/null | sed -n 's/^Server Temp Key: \([^,]*\).*/\1/p')
    local start end n
    start=$(date +%s.%N)
    n=$(timeout $((seconds + 30)) openssl s_time -connect 127.0.0.1:"$port" -new "-$proto" \
        $client -time "$seconds" 2>/dev/null |
        sed -n 's/^\([0-9]*\) connections in .* real seconds.*/\1/p')
    end=$(date +%s.%N)
    kill "$server" 2>/dev/null
    wait "$server" 2>/dev/null
    server=
    awk -v n="${n:-0}" -v s="$start" -v e="$end" -v g="${got:-none}" \
        'BEGIN { printf "%.1f %d %s\n", n / (e - s), n, g }'
}

median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

status=0
# protocol, group, s_time options, the name OpenSSL gives the group
settings=("tls1_3 X25519 - X25519" "tls1_3 P-256 - ECDH" "tls1_2 X25519 -cipher=ECDHE-ECDSA-AES128-GCM-SHA256 X25519")
printf '\n%-34s %-22s %10s %8s %8s\n' "setting" "server key" "per second" "ratio" "target"
for setting in "${settings[@]}"; do
    read -r proto group client expect <<<"$setting"
    [ "$client" = - ] && client= || client=${client/=/ }
    declare -A rates=()
    groups_seen=
    cpu_us=0
    handshakes=0
    for _ in $(seq "$rounds"); do
        read -r r n g < <(rate openssl s_server -key "$work/key.pem")
        rates[pem]+="$r "; groups_seen+="$g "
        read -r r n g < <(ORVIK_EMBEDDED=1 ORVIK_STATE=$state rate openssl s_server "${P[@]}" -key "orvik:$work/key.blob")
        rates[embedded]+="$r "; groups_seen+="$g "
        read -r r n g < <(ORVIK_EMBEDDED=1 ORVIK_STATE=$state rate openssl s_server "${P[@]}" -key "$work/ta-key.pem")
        rates[keyfile]+="$r "; groups_seen+="$g "
        before=$(daemon_cpu_us)
        read -r r n g < <(KMCTL_SOCKET=$work/sock rate openssl s_server "${P[@]}" -key "orvik:$work/key.blob")
        cpu_us=$((cpu_us + $(daemon_cpu_us) - before))
        handshakes=$((handshakes + n))
        rates[daemon]+="$r "; groups_seen+="$g "
    done
    name="${proto/tls1_/TLS 1.} $group"
    [ "$proto" = tls1_2 ] && name="$name ECDHE-ECDSA"
    for g in $groups_seen; do
        if [ "$g" != "$expect" ]; then
            echo "$name: a server negotiated $g, not $expect"
            status=1
        fi
    done
    pem=$(median <<<"${rates[pem]}")
    daemon_target_here=-
    [ "$proto $group" = "tls1_3 P-256" ] && daemon_target_here=$daemon_target
    awk -v name="$name" -v p="$pem" -v e="$(median <<<"${rates[embedded]}")" \
        -v f="$(median <<<"${rates[keyfile]}")" \
        -v d="$(median <<<"${rates[daemon]}")" -v et="$embedded_target" -v dt="$daemon_target_here" \
        -v cpu="$cpu_us" -v hs="$handshakes" -v ct="$daemon_cpu_target_us" 'BEGIN {
        printf "%-34s %-22s %10s %8s %8s\n", name, "PEM file", p, "1.00", "-"
        printf "%-34s %-22s %10s %8.2f %8s\n", "", "TA, embedded", e, (p > 0 ? e / p : 0), et
        printf "%-34s %-22s %10s %8.2f %8s\n", "", "TA, embedded, key file", f, (p > 0 ? f / p : 0), et
        printf "%-34s %-22s %10s %8.2f %8s\n", "", "TA, through the daemon", d, (p > 0 ? d / p : 0), dt
        per = hs > 0 ? cpu / hs : 0
        printf "%-34s %-22s %10.0f %8s %8s\n", "", "daemon CPU us/handshake", per, "-", ct
        bad = p <= 0 || e / p < et || f / p < et || (dt != "-" && d / p < dt) || per > ct
        exit bad ? 1 : 0
    }' || status=1
done
[ "$status" = 0 ] || echo "a TLS setting misses its target (see the table)"
exit "$status"
