#!/bin/bash
# Real TLS servers with their private key in the TA, read from the PEM key
# file kmctl writes: nginx, haproxy, stunnel4 and lighttpd, each started by
# this script on a loopback port with OPENSSL_CONF loading the provider, and
# reached by `openssl s_client -verify_return_error` (TLS 1.3 and 1.2) and
# curl; then curl presenting a TA key as a client to `s_server -Verify 1`.
# EC P-256 and RSA-2048 keys; the TA runs in `kmctl serve`, which the
# servers' worker processes reach.
#
#   servers_test.sh KMCTL MODULE_DIR
#
# Exit status 0 all passed, 1 a check failed, 77 skipped (the host's programs
# cannot load this build's module, or nginx or curl is missing).
set -u
kmctl=$1
modules=$2
module=$modules/orvik.so

machine() { readelf -h "$1" 2>/dev/null | sed -n 's/^ *Machine: *//p'; }
if [ "$(machine "$module")" != "$(machine "$(readlink -f "$(command -v openssl)")")" ]; then
    echo "SKIP: $module is built for '$(machine "$module")', not for this machine's programs"
    exit 77
fi
for program in nginx curl; do
    if ! command -v $program >/dev/null && ! [ -x /usr/sbin/$program ]; then
        echo "SKIP: $program is not installed (make test installs it)"
        exit 77
    fi
done
export PATH=$PATH:/usr/sbin
# Servers and curl, uninstrumented, hang with the sanitizer's runtime
# preloaded; the module's own paths (key files, signatures) run under it in
# provider_openssl_test.
if readelf -d "$module" | grep -q 'NEEDED.*libasan'; then
    echo "SKIP: $module is built with AddressSanitizer; the servers cannot load it"
    exit 77
fi

work=$(mktemp -d)
cleanup() {
    for pid in $(jobs -pr); do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1
T=30
failed=0
fail() { echo "FAILED: $*"; failed=1; }
unset ORVIK_STATE KMCTL_SOCKET

# The provider from openssl.cnf alone: the key files name their device.
cat >openssl.cnf <<EOF
openssl_conf = openssl_init
[openssl_init]
providers = provider_sect
[provider_sect]
default = default_sect
orvik = orvik_sect
[default_sect]
activate = 1
[orvik_sect]
module = $module
activate = 1
EOF
export OPENSSL_CONF=$work/openssl.cnf

timeout 600 "$kmctl" --state "$work/state" serve >daemon.log 2>&1 &
for _ in $(seq 100); do [ -S state/kmctl.sock ] && break; sleep 0.1; done
km() { timeout $T "$kmctl" --state "$work/state" "$@" >/dev/null 2>kmctl.log || fail "kmctl $*: $(tail -2 kmctl.log)"; }
for k in ec rsa; do
    km generate -a $k --profile tls-server --pem -o $k.pem
    km generate -a $k --profile tls-client --pem -o client-$k.pem
    for key in $k client-$k; do
        timeout $T openssl req -new -x509 -key $key.pem -subj /CN=localhost -days 2 -out $key.crt ||
            fail "openssl req -x509 -key $key.pem"
    done
done
echo "a page served with a TA key" >index.html

# A loopback port nobody listens on.
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# Waits until something listens on $1.
listening() {
    for _ in $(seq 100); do
        (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

# Writes the configuration of server $1 for key $2 on port $3 (a page at /;
# stunnel4 passes connections on to port $4); prints the command that runs it
# in the foreground.
configure() {
    local server=$1 k=$2 port=$3 backend=$4 root=$work/$1-$2
    mkdir -p "$root/tmp"
    case $server in
        nginx)
            # A root test run keeps the workers' user: they reach the daemon as it.
            cat >"$root/nginx.conf" <<EOF
daemon off;
worker_processes 2;
pid $root/nginx.pid;
error_log $root/error.log info;
$([ "$(id -u)" = 0 ] && echo "user $(id -un);")
events {}
http {
    access_log off;
    client_body_temp_path $root/tmp; proxy_temp_path $root/tmp; fastcgi_temp_path $root/tmp;
    uwsgi_temp_path $root/tmp; scgi_temp_path $root/tmp;
    server {
        listen 127.0.0.1:$port ssl;
        ssl_protocols TLSv1.2 TLSv1.3;
        ssl_certificate $work/$k.crt;
        ssl_certificate_key $work/$k.pem;
        root $work;
    }
}
EOF
            echo "nginx -p $root -c $root/nginx.conf -e $root/error.log" ;;
        haproxy)
            # One file holds the certificate and the key.
            cat "$work/$k.crt" "$work/$k.pem" >"$root/crt.pem"
            cat >"$root/haproxy.cfg" <<EOF
defaults
    mode http
    timeout connect 5s
    timeout client 5s
    timeout server 5s
frontend tls
    bind 127.0.0.1:$port ssl crt $root/crt.pem
    http-request return status 200 content-type text/plain file $work/index.html
EOF
            echo "haproxy -f $root/haproxy.cfg" ;;
        stunnel4)
            cat >"$root/stunnel.conf" <<EOF
foreground = yes
pid =
output = $root/error.log
[tls]
accept = 127.0.0.1:$port
connect = 127.0.0.1:$backend
cert = $work/$k.crt
key = $work/$k.pem
EOF
            echo "stunnel4 $root/stunnel.conf" ;;
        lighttpd)
            cat >"$root/lighttpd.conf" <<EOF
server.document-root = "$work"
server.bind = "127.0.0.1"
server.port = $port
server.modules = ("mod_openssl")
server.errorlog = "$root/error.log"
ssl.engine = "enable"
ssl.pemfile = "$work/$k.crt"
ssl.privkey = "$work/$k.pem"
EOF
            echo "lighttpd -D -f $root/lighttpd.conf" ;;
    esac
}

# The clients: s_client with TLS 1.3 and 1.2, and curl.
check_server() {
    local what=$1 k=$2 port=$3 log=$4 out tls
    for tls in -tls1_3 -tls1_2; do
        out=$(printf 'GET /index.html HTTP/1.0\r\nHost: localhost\r\n\r\n' |
            timeout $T openssl s_client -connect 127.0.0.1:"$port" -servername localhost \
                -CAfile $k.crt -verify_return_error -ign_eof $tls 2>&1)
        grep -q "Verify return code: 0 (ok)" <<<"$out" && grep -q "a page served with a TA key" <<<"$out" ||
            fail "$what $tls: $(grep -m3 -i 'error\|New,' <<<"$out"); the server's log: $(tail -3 "$log")"
    done
    out=$(timeout $T curl -sS --cacert $k.crt "https://localhost:$port/index.html" 2>&1)
    [ "$out" = "a page served with a TA key" ] || fail "$what, curl: $out"
}

for server in ${SERVERS:-nginx haproxy stunnel4 lighttpd}; do
    echo "== $server"
    if ! command -v $server >/dev/null; then
        echo "SKIP: $server is not installed"
        continue
    fi
    for k in ec rsa; do
        port=$(free_port)
        backend=$(free_port)
        if [ $server = stunnel4 ]; then
            # The plain HTTP server behind stunnel, a job of this shell.
            timeout 120 python3 -m http.server "$backend" --bind 127.0.0.1 --directory "$work" \
                >"$work/backend.log" 2>&1 &
            backend_pid=$!
            listening "$backend"
        fi
        command=$(configure $server $k "$port" "$backend")
        # shellcheck disable=SC2086
        timeout 120 $command >"$work/$server-$k/out.log" 2>&1 &
        pid=$!
        if listening "$port"; then
            check_server "$server with $k.pem" $k "$port" "$(ls "$work/$server-$k"/*.log | head -1)"
        else
            fail "$server with $k.pem did not start: $(cat "$work/$server-$k"/*.log | tail -5)"
        fi
        kill $pid 2>/dev/null
        wait $pid 2>/dev/null
        if [ $server = stunnel4 ]; then
            kill $backend_pid 2>/dev/null
            wait $backend_pid 2>/dev/null
        fi
    done
done

echo "== curl --key to s_server -Verify 1"
# curl as a client presenting a TA key (a TLS client's) to a server that
# asks for one.
for k in ec rsa; do
    timeout $T openssl s_server -accept 127.0.0.1:0 -naccept 1 -www -key $k.pem -cert $k.crt \
        -Verify 1 -CAfile client-$k.crt -verify_return_error >s_server.log 2>&1 &
    pid=$!
    port=""
    for _ in $(seq 100); do
        port=$(sed -n 's/^ACCEPT 127.0.0.1:\([0-9]*\)$/\1/p' s_server.log)
        [ -n "$port" ] && break
        sleep 0.1
    done
    out=$(timeout $T curl -sS --cacert $k.crt --cert client-$k.crt --key client-$k.pem \
        "https://localhost:$port/" 2>&1)
    wait $pid
    # The page s_server -www sends shows the certificate the client presented.
    grep -q "^Client certificate" <<<"$out" ||
        fail "curl --key client-$k.pem to s_server -Verify 1: $(tail -3 <<<"$out") $(tail -3 s_server.log)"
done

[ $failed -eq 0 ] && echo "all server checks passed"
exit $failed
