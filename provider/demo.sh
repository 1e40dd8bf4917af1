#!/bin/bash
# The provider step of `make demo`: OpenSSL programs using a key the TA holds.
#   provider/demo.sh BUILD_DIR STATE_DIR
set -eu
build=$1
state=$2
work=$(mktemp -d)
server=
# The first command starts the state directory's daemon on demand; it ends
# with the demo.
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; "$build/kmctl/kmctl" --state "$state" stop \
    >/dev/null 2>&1; rm -rf "$work"' EXIT
export ORVIK_STATE=$state
P=(-provider-path "$build/provider" -provider orvik -provider default)

echo
echo "== OpenSSL programs with a TA key (the orvik provider)"
"$build/kmctl/kmctl" --state "$state" generate -a ec -o "$work/server.blob" 2>&1 |
    sed -n 's/^kmctl: started a daemon for .*/   no daemon served the state directory: kmctl started one (kmctl stop ends it)/p'
echo "   EC P-256 key generated in the TA: $work/server.blob"
timeout 60 openssl req "${P[@]}" -new -x509 -key "orvik:$work/server.blob" -subj /CN=localhost \
    -days 1 -out "$work/server.crt"
echo "   openssl req -x509 -key orvik:server.blob made a self-signed certificate:"
openssl x509 -in "$work/server.crt" -noout -subject | sed 's/^/     /'
openssl x509 -in "$work/server.crt" -noout -text | grep -m1 'Signature Algorithm' | sed 's/^ */     /'
openssl verify -CAfile "$work/server.crt" "$work/server.crt" | sed 's/^/   openssl verify: /'

timeout 60 openssl s_server "${P[@]}" -accept 127.0.0.1:0 -naccept 1 -www \
    -key "orvik:$work/server.blob" -cert "$work/server.crt" >"$work/server.log" 2>&1 &
server=$!
port=
for _ in $(seq 100); do
    port=$(sed -n 's/^ACCEPT 127.0.0.1:\([0-9]*\)$/\1/p' "$work/server.log")
    [ -n "$port" ] && break
    sleep 0.1
done
printf 'GET / HTTP/1.0\r\n\r\n' | timeout 60 openssl s_client -connect "127.0.0.1:$port" \
    -CAfile "$work/server.crt" -verify_return_error -tls1_3 -ign_eof 2>&1 |
    grep -E '^(New|Peer signature type|Verify return code)' | sort -u | sed 's/^/   s_client: /'
wait "$server" 2>/dev/null || true
server=
echo "   a TLS 1.3 handshake with s_server -key orvik:server.blob: the key never left the TA"
