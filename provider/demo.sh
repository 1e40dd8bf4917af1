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

echo
echo "== nginx serving a page with a TA key (a PEM key file)"
nginx=$(command -v nginx || echo /usr/sbin/nginx)
if [ ! -x "$nginx" ]; then
    echo "   nginx is not installed (apt-get install nginx); skipped"
    exit 0
fi
"$build/kmctl/kmctl" --state "$state" pem -k "$work/server.blob" -o "$work/server.pem" >/dev/null 2>&1
echo "   kmctl pem wrapped the blob in a key file nginx reads:"
head -1 "$work/server.pem" | sed 's/^/     /'
cat >"$work/openssl.cnf" <<CNF
openssl_conf = openssl_init
[openssl_init]
providers = provider_sect
[provider_sect]
default = default_sect
orvik = orvik_sect
[default_sect]
activate = 1
[orvik_sect]
module = $(cd "$build/provider" && pwd)/orvik.so
activate = 1
CNF
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx"
echo "Hello from nginx; its TLS key never left the TA." >"$work/index.html"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
$([ "$(id -u)" = 0 ] && echo "user $(id -un);")
events {}
http {
    access_log off;
    client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
    uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
    server {
        listen 127.0.0.1:$port ssl;
        ssl_protocols TLSv1.2 TLSv1.3;
        ssl_certificate $work/server.crt;
        ssl_certificate_key $work/server.pem;
        root $work;
    }
}
CONF
echo "   nginx.conf: ssl_certificate_key $work/server.pem;  (OPENSSL_CONF loads the provider)"
# The key file names the daemon it was made through, which nginx's worker
# processes reach (a TA inside the master would not serve them).
env -u ORVIK_STATE OPENSSL_CONF="$work/openssl.cnf" timeout 60 "$nginx" -p "$work/nginx" \
    -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
server=$!
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null && break; sleep 0.1; done
echo "   curl --cacert server.crt https://localhost:$port/ :"
timeout 30 curl -sS --cacert "$work/server.crt" "https://localhost:$port/index.html" | sed 's/^/     /'
kill "$server" 2>/dev/null
wait "$server" 2>/dev/null || true
server=
