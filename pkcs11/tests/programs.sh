#!/bin/bash
# The PKCS#11 module through the programs people point at a token, each
# started and stopped here on loopback: OpenSSH (ssh -I to an unprivileged
# sshd, ssh-keygen -D, ssh-agent with ssh-add -s and ssh-keygen -Y), GnuTLS
# through p11-kit (p11tool, certtool), OpenSC's pkcs11-tool, NSS (modutil,
# certutil) and Python's PyKCS11. Signatures are checked by the openssl
# command on the public key the token shows.
#
#   programs.sh MODULE KMCTL PYKCS11_SCRIPT
#
# Exit status 0 all passed, 1 a check failed, 77 skipped (the module cannot
# be loaded by this machine's programs: a cross build).
set -u

# p11tool and certtool through p11-kit, in DIR (programs.sh --gnutls MODULE DIR).
gnutls_checks() {
    local module=$1 dir=$2 failed=0 T=60
    fail() {
        echo "FAILED: $*"
        failed=1
    }
    cd "$dir" || return 1
    export HOME=$dir/home ORVIK_STATE=$dir/state ORVIK_PKCS11_LOG=$dir/module.log
    mkdir -p "$HOME/.config/pkcs11/modules"
    echo "module: $module" >"$HOME/.config/pkcs11/modules/orvik.module"
    for k in "EC:prime256v1 --usage-sign --label ec" "rsa:2048 --label rsa"; do
        # shellcheck disable=SC2086
        timeout $T pkcs11-tool --module "$module" --keypairgen --key-type $k >/dev/null 2>&1 ||
            fail "pkcs11-tool --keypairgen $k"
    done
    timeout $T pkcs11-tool --module "$module" --read-object --type pubkey --label ec -o ec.der \
        >/dev/null 2>&1 && openssl pkey -pubin -inform DER -in ec.der -out ec.pub
    urls=$(timeout $T p11tool --list-token-urls 2>&1)
    token=$(grep -m1 'model=Keymaster%20TA' <<<"$urls")
    [ -n "$token" ] || fail "p11tool --list-token-urls does not show the token: $urls"
    timeout $T p11tool --test-sign "$token;object=ec" >sign.log 2>&1 || fail "p11tool --test-sign: $(cat sign.log)"
    timeout $T p11tool --test-sign "$token;object=rsa" >sign.log 2>&1 || fail "p11tool --test-sign rsa: $(cat sign.log)"
    printf 'cn = "token test"\nexpiration_days = 1\nsigning_key\n' >cert.tmpl
    timeout $T certtool --generate-self-signed --load-privkey "$token;object=ec;type=private" \
        --load-pubkey "$token;object=ec;type=public" --template cert.tmpl --outfile cert.pem \
        >certtool.log 2>&1 || fail "certtool --generate-self-signed: $(tail -3 certtool.log)"
    openssl verify -CAfile cert.pem cert.pem >/dev/null 2>&1 || fail "openssl verify of certtool's certificate"
    openssl x509 -in cert.pem -noout -pubkey | cmp -s - ec.pub || fail "the certificate holds another key"
    [ $failed -ne 0 ] && cat "$ORVIK_PKCS11_LOG" 2>/dev/null
    return $failed
}
self=$(readlink -f "$0")
if [ "${1:-}" = --gnutls ]; then
    gnutls_checks "$(readlink -f "$2")" "$3"
    exit
fi
module=$(readlink -f "$1")
kmctl=$(readlink -f "$2")
pyscript=$(readlink -f "$3")

machine() { readelf -h "$1" 2>/dev/null | sed -n 's/^ *Machine: *//p'; }
if [ "$(machine "$module")" != "$(machine "$(readlink -f "$(command -v ssh)")")" ]; then
    echo "SKIP: $module is built for '$(machine "$module")'; this machine's programs cannot load it"
    exit 77
fi
for tool in ssh sshd ssh-keygen ssh-agent ssh-add p11tool certtool pkcs11-tool modutil certutil \
            openssl; do
    if ! command -v "$tool" >/dev/null && [ ! -x "/usr/sbin/$tool" ]; then
        echo "FAILED: $tool is missing: make test installs it (see the Makefile's package list)"
        exit 1
    fi
done
# An ASan-instrumented module needs the sanitizer runtime loaded first; the
# programs themselves are not instrumented, so their leaks are not ours.
if readelf -d "$module" | grep -q 'NEEDED.*libasan'; then
    asan=$(${CXX:-g++} -print-file-name=libasan.so)
    [ -e "$asan" ] || { echo "SKIP: $module needs libasan.so, not found"; exit 77; }
    # The C++ runtime too, so that the runtime's exception interceptor finds
    # it in programs that load C++ code late (PyKCS11's extension).
    export LD_PRELOAD="$asan $(${CXX:-g++} -print-file-name=libstdc++.so.6)"
    export ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0
fi

work=$(mktemp -d)
cleanup() {
    for pid in $(jobs -pr); do kill "$pid" 2>/dev/null; done
    [ -n "${SSH_AGENT_PID:-}" ] && kill "$SSH_AGENT_PID" 2>/dev/null
    [ -n "${daemon_pid:-}" ] && kill "$daemon_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1
chmod 700 "$work"
export HOME=$work/home ORVIK_STATE=$work/state ORVIK_PKCS11_LOG=$work/module.log
unset KMCTL_SOCKET ORVIK_KEY_DIR SSH_AUTH_SOCK
mkdir -p "$HOME/.config/pkcs11/modules"
T=60  # seconds any one program may take on a busy machine

failed=0
fail() {
    echo "FAILED: $*"
    failed=1
}
p11() { timeout $T pkcs11-tool --module "$module" "$@"; }
km() { timeout $T "$kmctl" --state "$ORVIK_STATE" "$@"; }

# --- Keys, made by pkcs11-tool through the module -----------------------------
p11 --keypairgen --key-type EC:prime256v1 --usage-sign --label ec >/dev/null 2>&1 ||
    fail "pkcs11-tool --keypairgen EC"
p11 --keypairgen --key-type rsa:2048 --label rsa >/dev/null 2>&1 ||
    fail "pkcs11-tool --keypairgen RSA"
# What the TA cannot do is refused: pkcs11-tool asks for derivation on EC
# keys unless told the usage.
if p11 --keypairgen --key-type EC:prime256v1 --label derive >/dev/null 2>&1; then
    fail "an EC key allowing derivation was made"
fi
# Listing reads the key directory only: it works with no device to reach.
listing=$(KMCTL_SOCKET=$work/no-daemon p11 --list-objects 2>&1)
for want in "label:      ec" "label:      rsa" "sensitive, always sensitive, never extractable, local"; do
    grep -qF "$want" <<<"$listing" || fail "pkcs11-tool --list-objects lacks '$want': $listing"
done
# pkcs11-tool picks the key of --sign and --decrypt by CKA_ID: the SHA-1 of
# the public key (SubjectPublicKeyInfo DER), the same id the key directory
# records.
# The public keys as kmctl exports them from the key directory (OpenSC
# 0.23's --read-object of an EC key reads freed memory: AddressSanitizer
# stops it in the sanitizer build).
for k in ec rsa; do
    km export -k label=$k --der -o $k.der >/dev/null 2>&1 &&
        openssl pkey -pubin -inform DER -in $k.der -out $k.pub 2>/dev/null ||
        fail "reading the public key of $k"
    declare "id_$k=$(openssl dgst -sha1 -r $k.der | cut -d' ' -f1)"
    grep -qF "ID:         $(eval echo \$id_$k)" <<<"$listing" || fail "the id of $k is not the SHA-1 of its public key"
done

# --- pkcs11-tool: signatures checked by openssl, decryption, --test -----------
echo "data to sign" >msg
p11 --sign --id $id_ec -m ECDSA-SHA256 --signature-format openssl -i msg -o ec.sig >/dev/null 2>&1 &&
    openssl dgst -sha256 -verify ec.pub -signature ec.sig msg >/dev/null ||
    fail "ECDSA-SHA256 signature"
openssl dgst -sha256 -binary msg >msg.sha256
p11 --sign --id $id_ec -m ECDSA --signature-format openssl -i msg.sha256 -o ec-raw.sig >/dev/null 2>&1 &&
    openssl dgst -sha256 -verify ec.pub -signature ec-raw.sig msg >/dev/null ||
    fail "ECDSA over a hash made outside"
p11 --sign --id $id_rsa -m SHA256-RSA-PKCS -i msg -o rsa.sig >/dev/null 2>&1 &&
    openssl dgst -sha256 -verify rsa.pub -signature rsa.sig msg >/dev/null ||
    fail "SHA256-RSA-PKCS signature"
p11 --sign --id $id_rsa -m SHA256-RSA-PKCS-PSS --mgf MGF1-SHA256 \
    --salt-len 32 -i msg -o pss.sig >/dev/null 2>&1 &&
    openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -verify rsa.pub \
        -signature pss.sig msg >/dev/null ||
    fail "SHA256-RSA-PKCS-PSS signature with a 32-byte salt"
head -c 32 /dev/urandom >secret
openssl pkeyutl -encrypt -pubin -inkey rsa.pub -in secret -out secret.enc &&
    p11 --decrypt --id $id_rsa -m RSA-PKCS -i secret.enc -o secret.dec >/dev/null 2>&1 &&
    cmp -s secret secret.dec || fail "RSA-PKCS decryption of openssl pkeyutl -encrypt output"
openssl pkeyutl -encrypt -pubin -inkey rsa.pub -pkeyopt rsa_padding_mode:oaep -in secret \
    -out secret.oaep &&
    p11 --decrypt --id $id_rsa -m RSA-PKCS-OAEP --hash-algorithm SHA-1 --mgf MGF1-SHA1 -i secret.oaep \
        -o secret.dec2 >/dev/null 2>&1 &&
    cmp -s secret secret.dec2 || fail "RSA-PKCS-OAEP decryption"
test_out=$(p11 --test 2>&1) && grep -q "No errors" <<<"$test_out" || fail "pkcs11-tool --test: $test_out"

# --- OpenSSH ------------------------------------------------------------------
timeout $T ssh-keygen -D "$module" >token.keys 2>/dev/null || fail "ssh-keygen -D"
for k in ec rsa; do
    want=$(ssh-keygen -i -m PKCS8 -f $k.pub | cut -d' ' -f1,2)
    grep -qF "$want" token.keys || fail "ssh-keygen -D lacks the $k key: $(cat token.keys)"
done
# shellcheck source=../sshd_loopback.sh
. "$(dirname "$self")/../sshd_loopback.sh"
start_sshd "$work"
port=$sshd_port
# One key at a time in authorized_keys: each login proves that key signed.
for k in ec rsa; do
    ssh-keygen -i -m PKCS8 -f $k.pub >authorized_keys
    out=$(timeout $T ssh -I "$module" "${ssh_opts[@]}" "$(id -un)@127.0.0.1" echo "logged in" 2>&1)
    [ "$out" = "logged in" ] || fail "ssh -I with the $k key: $out"
    out=$(timeout $T ssh -o PKCS11Provider="$module" "${ssh_opts[@]}" "$(id -un)@127.0.0.1" \
              echo "logged in" 2>&1)
    [ "$out" = "logged in" ] || fail "ssh -o PKCS11Provider with the $k key: $out"
done

# ssh-agent holds the token's keys; ssh-keygen -Y signs through it.
# With the sanitizer runtime preloaded, ssh-agent's ssh-pkcs11-helper cannot
# resolve the state directory (realpath fails there with EINVAL), so a
# sanitizer build skips the agent.
if [ -n "${LD_PRELOAD:-}" ]; then
    echo "SKIP (sanitizer build): ssh-agent's helper cannot resolve paths with libasan preloaded"
else
    eval "$(ssh-agent -s -a "$work/agent.sock" -P "$(dirname "$module")/*")" >/dev/null
    printf '#!/bin/sh\necho\n' >askpass && chmod +x askpass
    SSH_ASKPASS=$work/askpass SSH_ASKPASS_REQUIRE=force DISPLAY=none timeout $T \
        ssh-add -s "$module" </dev/null >/dev/null 2>&1 || fail "ssh-add -s"
    ssh-add -L 2>/dev/null | grep -qF "$(ssh-keygen -i -m PKCS8 -f ec.pub | cut -d' ' -f2)" ||
        fail "ssh-agent does not hold the ec key"
    ssh-keygen -i -m PKCS8 -f ec.pub >ec.ssh.pub
    echo "signer@example $(cat ec.ssh.pub)" >allowed_signers
    timeout $T ssh-keygen -Y sign -f ec.ssh.pub -n file msg >/dev/null 2>&1 ||
        fail "ssh-keygen -Y sign through the agent"
    timeout $T ssh-keygen -Y verify -f allowed_signers -I signer@example -n file -s msg.sig <msg \
        >/dev/null 2>&1 || fail "ssh-keygen -Y verify"
    kill "$SSH_AGENT_PID" 2>/dev/null
    unset SSH_AGENT_PID SSH_AUTH_SOCK
fi

# --- GnuTLS through p11-kit: found with no --provider -------------------------
# p11-kit reads no user configuration in a program run as root, so there the
# checks run as nobody, on a state directory of nobody's own. With the
# sanitizer runtime preloaded GnuTLS's programs hang in their start-up (with
# no module of ours configured too), so a sanitizer build skips them.
if [ -n "${LD_PRELOAD:-}" ]; then
    echo "SKIP (sanitizer build): p11tool and certtool hang with libasan preloaded"
elif [ "$(id -u)" = 0 ]; then
    chmod 711 "$work"
    mkdir -p "$work/nobody" && chown 65534:65534 "$work/nobody"
    setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH="$PATH" \
        LD_PRELOAD="${LD_PRELOAD:-}" ASAN_OPTIONS="${ASAN_OPTIONS:-}" \
        ORVIK_EMBEDDED="${ORVIK_EMBEDDED:-}" ORVIK_KMCTL="$kmctl" \
        bash "$self" --gnutls "$module" "$work/nobody" || fail "the GnuTLS checks (as nobody)"
else
    mkdir -p "$work/gnutls" && bash "$self" --gnutls "$module" "$work/gnutls" || fail "the GnuTLS checks"
fi

# --- NSS ----------------------------------------------------------------------
mkdir nss
certutil -N -d sql:nss --empty-password >/dev/null 2>&1 || fail "certutil -N"
timeout $T modutil -dbdir sql:nss -add orvik -libfile "$module" -force >/dev/null 2>&1 ||
    fail "modutil -add"
keys=$(timeout $T certutil -K -d sql:nss -h all 2>&1)
grep -q "ec$" <<<"$keys" && grep -q "rsa$" <<<"$keys" || fail "certutil -K does not list the keys: $keys"

# --- Python -------------------------------------------------------------------
timeout $T /usr/bin/python3 "$pyscript" "$module" ec || fail "the PyKCS11 script"

# --- Keys kmctl names: the same public key, user authentication, app binding --
id_of() {
    km --json keys | python3 -c "import json, sys
print([k['id'] for k in json.load(sys.stdin)['keys'] if k['label'] == '$1'][0])"
}
km generate -a ec --digest none,sha256 --label kmec >/dev/null 2>&1 || fail "kmctl generate --label"
km export -k label=kmec -o kmec.pub >/dev/null 2>&1 || fail "kmctl export -k label=kmec"
want=$(ssh-keygen -i -m PKCS8 -f kmec.pub | cut -d' ' -f1,2)
timeout $T ssh-keygen -D "$module" 2>/dev/null | grep -qF "$want" ||
    fail "ssh-keygen -D does not print the key kmctl export shows"
# Bound to an application id: listed, refused, and the log says why.
km generate -a ec --digest none,sha256 --app-id someapp --label appkey >/dev/null 2>&1 ||
    fail "kmctl generate --app-id"
p11 --list-objects 2>&1 | grep -q "label:      appkey" || fail "the app-bound key is not listed"
p11 --sign --id "$(id_of appkey)" -m ECDSA-SHA256 -i msg -o app.sig >/dev/null 2>&1 &&
    fail "a key bound to an application id signed"
grep -q "appkey is bound to an application id" "$ORVIK_PKCS11_LOG" ||
    fail "the log does not say why the app-bound key was refused"
# Bound to user authentication: signs through a daemon with the simulated
# Gatekeeper, and without one is refused.
"$kmctl" --state "$ORVIK_STATE" serve --socket "$work/gk.sock" --simulate-gatekeeper 2>/dev/null &
daemon_pid=$!
for _ in $(seq 100); do [ -S "$work/gk.sock" ] && break; sleep 0.05; done
KMCTL_SOCKET=$work/gk.sock km generate -a ec --digest none,sha256 --user-secure-id 7 \
    --label authkey >/dev/null 2>&1 || fail "kmctl generate --user-secure-id"
km export -k label=authkey -o authkey.pub >/dev/null 2>&1
auth_id=$(id_of authkey)
KMCTL_SOCKET=$work/gk.sock p11 --sign --id "$auth_id" -m ECDSA-SHA256 --signature-format openssl \
    -i msg -o auth.sig >/dev/null 2>&1 &&
    openssl dgst -sha256 -verify authkey.pub -signature auth.sig msg >/dev/null ||
    fail "a key bound to user authentication through the simulated Gatekeeper"
kill "$daemon_pid" 2>/dev/null
wait "$daemon_pid" 2>/dev/null
daemon_pid=
out=$(p11 --sign --id "$auth_id" -m ECDSA-SHA256 -i msg -o auth2.sig 2>&1) &&
    fail "a key bound to user authentication signed without a token"
grep -q "CKR_USER_NOT_LOGGED_IN" <<<"$out" || fail "no token, but not CKR_USER_NOT_LOGGED_IN: $out"

# --- Two programs at once, no daemon started by hand --------------------------
# Without ORVIK_EMBEDDED (the suite sets it) the first program starts a
# daemon on the state directory and both go through it; kmctl stop ends it.
(
    unset ORVIK_EMBEDDED
    export ORVIK_KMCTL=$kmctl
    p11 --sign --id $id_ec -m ECDSA-SHA256 --signature-format openssl -i msg -o a.sig >/dev/null 2>&1 &
    first=$!
    p11 --sign --id $id_ec -m ECDSA-SHA256 --signature-format openssl -i msg -o b.sig >/dev/null 2>&1 ||
        fail "the second of two programs"
    wait "$first" || fail "the first of two programs"
    grep -q "^role serve" "$ORVIK_STATE/instance" 2>/dev/null ||
        fail "no daemon was started on demand"
    timeout $T "$kmctl" --state "$ORVIK_STATE" stop >/dev/null 2>&1 || fail "kmctl stop"
    exit $failed
) || failed=1
for f in a.sig b.sig; do
    openssl dgst -sha256 -verify ec.pub -signature $f msg >/dev/null 2>&1 ||
        fail "a signature of the two programs does not verify"
done

# --- Destroying an object removes the named key -------------------------------
p11 --delete-object --type privkey --label rsa >/dev/null 2>&1 || fail "pkcs11-tool --delete-object"
p11 --list-objects 2>&1 | grep -q "label:      rsa" && fail "the rsa key is still listed"

if [ $failed -ne 0 ]; then
    echo "--- module log"; cat "$ORVIK_PKCS11_LOG" 2>/dev/null
    echo "--- sshd log"; tail -20 sshd.log
fi
[ $failed -eq 0 ] && echo "all PKCS#11 program checks passed"
exit $failed
