#!/bin/bash
# The provider through the programs people run: the `openssl` command and a
# small C program, with keys generated in the TA by kmctl. Every signature is
# checked by the default provider alone, on the public key kmctl exports.
#
#   openssl_test.sh KMCTL MODULE_DIR API_TEST OOM_TEST
#
# Exit status 0 all passed, 1 a check failed, 77 skipped (the host's openssl
# cannot load this build's module).
set -u
kmctl=$1
modules=$2
api_test=$3
oom_test=$4
module=$modules/orvik.so

# --- Can the host's openssl load this module at all? -------------------------
machine() { readelf -h "$1" 2>/dev/null | sed -n 's/^ *Machine: *//p'; }
openssl_bin=$(command -v openssl)
if [ "$(machine "$module")" != "$(machine "$(readlink -f "$openssl_bin")")" ]; then
    echo "SKIP: $module is built for '$(machine "$module")', the host's openssl for" \
         "'$(machine "$(readlink -f "$openssl_bin")")'; it cannot load the module"
    exit 77
fi
# An ASan-instrumented module needs the sanitizer runtime loaded first.
if readelf -d "$module" | grep -q 'NEEDED.*libasan'; then
    asan=$(${CXX:-g++} -print-file-name=libasan.so)
    if [ ! -e "$asan" ]; then
        echo "SKIP: $module is built with AddressSanitizer and libasan.so is not found"
        exit 77
    fi
    export LD_PRELOAD=$asan
    # openssl itself is not instrumented: its own allocations are not ours.
    export ASAN_OPTIONS=detect_leaks=0
fi

work=$(mktemp -d)
pids=()
cleanup() {
    # Only the background jobs still running: a pid of one that ended may
    # already belong to another process (another test's daemon).
    for pid in $(jobs -pr); do kill "$pid" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1
export ORVIK_STATE=$work/state
unset KMCTL_SOCKET
P=(-provider-path "$modules" -provider orvik -provider default)
T=60  # seconds any one command may take on a busy machine

failed=0
fail() { echo "FAILED: $*"; failed=1; }
km() { timeout $T "$kmctl" --state "$ORVIK_STATE" "$@" >/dev/null || fail "kmctl $*"; }
ossl() { timeout $T openssl "$@"; }
# Expects the command to fail with `text` in its output.
refused() {
    local text=$1
    shift
    local out
    if out=$(ossl "$@" 2>&1); then
        fail "accepted: openssl $*"
    elif ! grep -qF -- "$text" <<<"$out"; then
        fail "openssl $*: expected '$text' in: $out"
    fi
}

# --- Keys ---------------------------------------------------------------------
echo "data to sign" >msg
km generate -a ec -o ec.blob
km generate -a ec --digest none -o ec-none.blob
km generate -a ec --digest sha256 -o ec-sha256.blob
km generate -a ec --purpose verify -o ec-verify.blob
km generate -a ec --user-secure-id 7 -o ec-auth.blob
km generate -a ec --user-secure-id 8 --auth-timeout 300 -o ec-auth-timed.blob
km generate -a rsa --purpose sign,verify --padding none,pss,pkcs1-sign --digest none,sha256 -o rsa.blob
km generate -a rsa --purpose sign --padding pss --digest sha256 -o rsa-pss.blob
km generate -a rsa --purpose encrypt,decrypt --padding oaep,pkcs1-encrypt --digest sha1,sha256 -o rsa-enc.blob
for k in ec ec-none ec-auth ec-auth-timed rsa rsa-pss rsa-enc; do km export -k $k.blob -o $k.pub; done

# The public part, as OpenSSL reads it through the store, is what kmctl exports.
for in in "-in orvik:$work/rsa.blob" "-pubin -in orvik:$work/ec.blob"; do
    k=$([[ $in == *rsa* ]] && echo rsa || echo ec)
    # shellcheck disable=SC2086
    ossl pkey "${P[@]}" $in -pubout -out $k.store.pub && cmp -s $k.pub $k.store.pub ||
        fail "openssl pkey $in -pubout differs from kmctl export"
done
# Printing the key shows its public part and says where the private part
# is; what would write the private key fails saying why, never silently.
for key in ec rsa; do
    out=$(ossl pkey "${P[@]}" -in "orvik:$work/$key.blob" -text -noout 2>&1)
    grep -q "key held by the Orvik keymaster TA; its private part never leaves the TA" <<<"$out" &&
        ! grep -qiE "^priv|privateExponent|prime1" <<<"$out" ||
        fail "openssl pkey -in orvik:$key.blob -text shows more than the public part: $out"
    refused "use -pubout" pkey "${P[@]}" -in "orvik:$work/$key.blob" -out $key.private.pem
    [ -s $key.private.pem ] && fail "pkey -out wrote a private key file for $key"
done
ossl pkey "${P[@]}" -in "orvik:$work/ec.blob" -text_pub -noout | grep -q "^Public-Key: (256 bit)" ||
    fail "pkey -text_pub prints the public key"

# --- pkeyutl: signatures, made in the TA, verified by the default provider ----
# key | signing options | what it exercises
while IFS='|' read -r key opts what; do
    [ -z "$key" ] && continue
    # shellcheck disable=SC2086
    if ossl pkeyutl "${P[@]}" -sign -inkey "orvik:$work/$key.blob" -rawin -digest sha256 $opts \
            -in msg -out sig 2>err; then
        # shellcheck disable=SC2086
        ossl pkeyutl -verify -pubin -inkey $key.pub -rawin -digest sha256 $opts -in msg \
            -sigfile sig >/dev/null || fail "pkeyutl $what: the signature does not verify"
    else
        fail "pkeyutl $what: $(cat err)"
    fi
done <<'EOF'
ec||ECDSA, the digest in the TA
rsa|-pkeyopt rsa_padding_mode:pkcs1|RSA PKCS#1 v1.5
rsa|-pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:max|PSS with the TA's longest salt
rsa|-pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:digest|PSS with a digest-long salt, encoded here
EOF

# A named key, by label and by the explicit label= form.
km generate -a ec --label web
km export -k web -o web.pub
for uri in orvik:web orvik:label=web; do
    ossl pkeyutl "${P[@]}" -sign -inkey "$uri" -rawin -digest sha256 -in msg -out sig 2>err &&
        ossl pkeyutl -verify -pubin -inkey web.pub -rawin -digest sha256 -in msg -sigfile sig \
            >/dev/null || fail "pkeyutl with $uri: $(cat err)"
done
refused "no key labelled absent in $ORVIK_STATE/keys" pkeyutl "${P[@]}" -sign -inkey orvik:absent \
    -rawin -digest sha256 -in msg
refused "names no key blob file and no valid key label" pkeyutl "${P[@]}" -sign \
    -inkey orvik:label=../x -rawin -digest sha256 -in msg

# Sign of a digest made outside (EVP_PKEY_sign with a signature digest).
openssl dgst -sha256 -binary msg >msg.sha256
for opts in "-pkeyopt rsa_padding_mode:pkcs1" "-pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:digest"; do
    # shellcheck disable=SC2086
    ossl pkeyutl "${P[@]}" -sign -inkey "orvik:$work/rsa.blob" -pkeyopt digest:sha256 $opts \
        -in msg.sha256 -out sig &&
        ossl pkeyutl -verify -pubin -inkey rsa.pub -pkeyopt digest:sha256 $opts -in msg.sha256 \
            -sigfile sig >/dev/null || fail "pkeyutl sign of a digest ($opts)"
done
ossl pkeyutl "${P[@]}" -sign -inkey "orvik:$work/ec-none.blob" -in msg.sha256 -out sig &&
    ossl pkeyutl -verify -pubin -inkey ec-none.pub -in msg.sha256 -sigfile sig >/dev/null ||
    fail "pkeyutl ECDSA sign of a digest"
# Digest-sign with a digest the key lacks: hashed here, signed with digest NONE.
ossl dgst "${P[@]}" -sha384 -sign "orvik:$work/ec-none.blob" -out sig384 msg &&
    ossl dgst -sha384 -verify ec-none.pub -signature sig384 msg >/dev/null ||
    fail "dgst -sha384 -sign with a key that allows digest NONE"

# Verification through the provider's key accepts the right signature only.
ossl pkeyutl "${P[@]}" -verify -inkey "orvik:$work/ec-none.blob" -in msg.sha256 -sigfile sig >/dev/null ||
    fail "pkeyutl -verify with the TA key"
printf 'other' | openssl dgst -sha256 -binary >other.sha256
refused "Signature Verification Failure" pkeyutl "${P[@]}" -verify -inkey "orvik:$work/ec-none.blob" \
    -in other.sha256 -sigfile sig

# --- pkeyutl: decryption in the TA -----------------------------------------------
while IFS='|' read -r opts; do
    [ -z "$opts" ] && continue
    # shellcheck disable=SC2086
    openssl pkeyutl -encrypt -pubin -inkey rsa-enc.pub $opts -in msg -out ct &&
        ossl pkeyutl "${P[@]}" -decrypt -inkey "orvik:$work/rsa-enc.blob" $opts -in ct -out pt &&
        cmp -s msg pt || fail "pkeyutl -decrypt $opts"
done <<'EOF'
-pkeyopt rsa_padding_mode:pkcs1
-pkeyopt rsa_padding_mode:oaep
-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha1
EOF
# Encryption with the TA key itself runs on its public part.
ossl pkeyutl "${P[@]}" -encrypt -inkey "orvik:$work/rsa-enc.blob" -pkeyopt rsa_padding_mode:oaep \
    -in msg -out ct &&
    ossl pkeyutl "${P[@]}" -decrypt -inkey "orvik:$work/rsa-enc.blob" \
        -pkeyopt rsa_padding_mode:oaep -in ct -out pt && cmp -s msg pt ||
    fail "pkeyutl -encrypt with the TA key"
# OAEP whose MGF1 is not SHA-1 would need the TA to decode another padding.
openssl pkeyutl -encrypt -pubin -inkey rsa-enc.pub -pkeyopt rsa_padding_mode:oaep \
    -pkeyopt rsa_oaep_md:sha256 -in msg -out ct
refused "KM_ERROR_INCOMPATIBLE_PADDING_MODE" pkeyutl "${P[@]}" -decrypt \
    -inkey "orvik:$work/rsa-enc.blob" -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -in ct

# --- The key's authorizations rule ----------------------------------------------
mkfifo fifo.blob  # never waited on: refused at once
# table: expected text | openssl arguments
while IFS='|' read -r text args; do
    [ -z "$text" ] && continue
    # shellcheck disable=SC2086
    refused "$text" $args
done <<EOF
KM_ERROR_INCOMPATIBLE_PURPOSE|dgst ${P[*]} -sha256 -sign orvik:$work/ec-verify.blob msg
KM_ERROR_INCOMPATIBLE_DIGEST|dgst ${P[*]} -sha384 -sign orvik:$work/ec-sha256.blob msg
KM_ERROR_KEY_USER_NOT_AUTHENTICATED|dgst ${P[*]} -sha256 -sign orvik:$work/ec-auth.blob msg
KM_ERROR_INCOMPATIBLE_PADDING_MODE|dgst ${P[*]} -sha256 -sign orvik:$work/rsa-pss.blob msg
cannot open the key blob $work/missing.blob|dgst ${P[*]} -sha256 -sign orvik:$work/missing.blob msg
$work/fifo.blob is not a key blob|dgst ${P[*]} -sha256 -sign orvik:$work/fifo.blob msg
EOF

# --- dgst, certificates, CMS ---------------------------------------------------
ossl dgst "${P[@]}" -sha256 -sign "orvik:$work/ec.blob" -out sig msg &&
    ossl dgst -sha256 -verify ec.pub -signature sig msg >/dev/null || fail "dgst -sign"
# Input past what the provider holds back streams to the TA in updates.
head -c 3000000 /dev/urandom >big
ossl dgst "${P[@]}" -sha256 -sign "orvik:$work/ec.blob" -out sig big &&
    ossl dgst -sha256 -verify ec.pub -signature sig big >/dev/null || fail "dgst -sign of 3 MB"
ossl req "${P[@]}" -new -x509 -key "orvik:$work/ec.blob" -subj /CN=localhost -days 2 -out ec.crt &&
    openssl verify -CAfile ec.crt ec.crt >/dev/null || fail "req -x509 with an EC key"
ossl req "${P[@]}" -new -x509 -key "orvik:$work/rsa.blob" -subj /CN=localhost -days 2 -out rsa.crt &&
    openssl verify -CAfile rsa.crt rsa.crt >/dev/null || fail "req -x509 with an RSA key"
ossl req "${P[@]}" -new -key "orvik:$work/rsa.blob" -subj /CN=csr -sigopt rsa_padding_mode:pss \
    -sigopt rsa_pss_saltlen:digest -out rsa.csr &&
    openssl req -in rsa.csr -verify -noout 2>/dev/null || fail "CSR signed with RSA-PSS"
ossl cms "${P[@]}" -sign -binary -nodetach -in msg -signer ec.crt -inkey "orvik:$work/ec.blob" -out msg.cms &&
    openssl cms -verify -binary -in msg.cms -CAfile ec.crt -out cms.out 2>/dev/null && cmp -s msg cms.out ||
    fail "cms -sign"

# --- TLS on loopback ---------------------------------------------------------
# The providers as $order loads them: orvik-first or default-first on the
# command line, or cnf (an openssl.cnf listing orvik first, written below).
order=orvik-first
PD=(-provider-path "$modules" -provider default -provider orvik)
in_order() {
    local sub=$1
    shift
    case $order in
        orvik-first) timeout $T openssl "$sub" "${P[@]}" "$@" ;;
        default-first) timeout $T openssl "$sub" "${PD[@]}" "$@" ;;
        cnf) OPENSSL_CONF=$work/orvik-first.cnf timeout $T openssl "$sub" "$@" ;;
    esac
}
# Starts s_server with `key` (a PEM file or an orvik: URI) on a free port for
# `accepts` connections; sets $port and $server_log (empty port when it did
# not start). Extra arguments go to s_server.
serve() {
    local key=$1 crt=$2 accepts=$3
    shift 3
    server_log=server.$RANDOM
    port=""
    in_order s_server -accept 127.0.0.1:0 -naccept "$accepts" -www -key "$key" -cert "$crt" "$@" \
        >"$server_log" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do
        port=$(sed -n 's/^ACCEPT 127.0.0.1:\([0-9]*\)$/\1/p' "$server_log")
        [ -n "$port" ] && return
        sleep 0.2
    done
}
# A client that verifies the server against `crt`; prints its transcript.
connect() {
    local crt=$1
    shift
    printf 'GET / HTTP/1.0\r\n\r\n' | in_order s_client -connect 127.0.0.1:"$port" \
        -CAfile "$crt" -verify_return_error -ign_eof "$@" 2>&1
}
# One connection; prints the client's transcript, then the server's.
handshake() {
    local key=$1 crt=$2
    shift 2
    serve "$key" "$crt" 1
    [ -n "$port" ] || { echo "no server: $(cat "$server_log")"; return; }
    connect "$crt" "$@"
    wait "${pids[-1]}" 2>/dev/null
    cat "$server_log"
}
# Fails unless every ;-separated line of `expect` is in `out`.
expect_lines() {
    local what=$1 expect=$2 out=$3 line
    IFS=';' read -ra lines <<<"$expect"
    for line in "${lines[@]}"; do
        grep -qF -- "$line" <<<"$out" || { fail "$what: no '$line' in: $out"; return; }
    done
}
# key | certificate | client options | expected lines
while IFS='|' read -r key crt opts expect; do
    [ -z "$key" ] && continue
    # shellcheck disable=SC2086
    expect_lines "TLS $key $opts" "$expect" "$(handshake "orvik:$work/$key" "$crt" $opts)"
done <<'EOF'
ec.blob|ec.crt|-tls1_3|New, TLSv1.3;Peer signature type: ECDSA;Verify return code: 0 (ok);HTTP/1.0 200 ok
rsa.blob|rsa.crt|-tls1_3|New, TLSv1.3;Peer signature type: RSA-PSS;Verify return code: 0 (ok);HTTP/1.0 200 ok
rsa.blob|rsa.crt|-tls1_2 -sigalgs RSA+SHA256|New, TLSv1.2;Peer signature type: RSA;Verify return code: 0 (ok);HTTP/1.0 200 ok
EOF
# TLS 1.3 with a key that cannot give a digest-long PSS salt fails, saying so.
ossl req "${P[@]}" -new -x509 -key "orvik:$work/rsa-pss.blob" -subj /CN=localhost \
    -sigopt rsa_padding_mode:pss -out rsa-pss.crt || fail "req -x509 with a PSS-only key"
out=$(handshake "orvik:$work/rsa-pss.blob" rsa-pss.crt -tls1_3)
grep -q "KM_ERROR_INCOMPATIBLE_PADDING_MODE.*needs a key that allows padding NONE with digest NONE" \
    <<<"$out" || fail "TLS 1.3 with a PSS-only RSA key: no clear refusal in: $out"

# --- Loaded and set up through openssl.cnf alone -------------------------------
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
state = $ORVIK_STATE
activate = 1
EOF
env -u ORVIK_STATE OPENSSL_CONF="$work/openssl.cnf" timeout $T openssl dgst -sha256 \
    -sign "orvik:$work/ec.blob" -out sig msg &&
    ossl dgst -sha256 -verify ec.pub -signature sig msg >/dev/null || fail "provider from openssl.cnf"

# --- Other providers' keys, whatever the order --------------------------------
# Loaded first or last, per command or from openssl.cnf, the provider leaves
# every other key working: generation, key agreement, and TLS with the NIST
# groups, for servers with a plain PEM key and with a TA key, and for a
# client restricted to one group (both ends load the providers alike).
sed -e '/^default = default_sect$/d' -e 's/^orvik = orvik_sect$/orvik = orvik_sect\ndefault = default_sect/' \
    openssl.cnf >orvik-first.cnf
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out plain-ec.pem 2>/dev/null
openssl req -new -x509 -key plain-ec.pem -subj /CN=localhost -days 2 -out plain-ec.crt 2>/dev/null
openssl genpkey -algorithm X25519 -out peer-x25519.pem 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out peer-ec.pem 2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out plain-rsa.pem 2>/dev/null
openssl pkey -in peer-ec.pem -pubout -out peer-ec.pub
openssl pkey -in peer-x25519.pem -pubout -out peer-x25519.pub
openssl pkeyutl -encrypt -pubin -inkey <(openssl pkey -in plain-rsa.pem -pubout) -in msg -out plain.ct
for order in orvik-first default-first cnf; do
    for alg in "EC -pkeyopt ec_paramgen_curve:P-384" "RSA -pkeyopt rsa_keygen_bits:1024" X25519; do
        # shellcheck disable=SC2086
        in_order genpkey -algorithm $alg -out gen.pem 2>err && openssl pkey -in gen.pem -noout ||
            fail "$order: genpkey -algorithm $alg: $(cat err)"
    done
    for peer in ec x25519; do
        key=$([ $peer = ec ] && echo plain-ec.pem || echo gen.pem)
        in_order pkeyutl -derive -inkey $key -peerkey peer-$peer.pub -out secret 2>err &&
            openssl pkeyutl -derive -inkey peer-$peer.pem -peerkey <(openssl pkey -in $key -pubout) \
                -out secret.peer && cmp -s secret secret.peer ||
            fail "$order: pkeyutl -derive with $peer keys: $(cat err)"
    done
    in_order dgst -sha256 -sign plain-ec.pem -out sig msg &&
        openssl dgst -sha256 -prverify plain-ec.pem -signature sig msg >/dev/null ||
        fail "$order: dgst -sign with a PEM key"
    in_order pkeyutl -decrypt -inkey plain-rsa.pem -in plain.ct -out pt && cmp -s msg pt ||
        fail "$order: pkeyutl -decrypt with a PEM key"
    # server key | certificate | client options | expected lines
    while IFS='|' read -r key crt opts expect; do
        [ -z "$key" ] && continue
        key=${key//WORK/$work}
        # shellcheck disable=SC2086
        expect_lines "$order: TLS $key $opts" "$expect" "$(handshake "$key" "$crt" $opts)"
    done <<'EOF'
plain-ec.pem|plain-ec.crt|-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256|New, TLSv1.2, Cipher is ECDHE-ECDSA-AES128-GCM-SHA256;Verify return code: 0 (ok)
orvik:WORK/ec.blob|ec.crt|-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256|New, TLSv1.2, Cipher is ECDHE-ECDSA-AES128-GCM-SHA256;Verify return code: 0 (ok)
plain-ec.pem|plain-ec.crt|-tls1_3 -groups P-256|New, TLSv1.3;Server Temp Key: ECDH, prime256v1;Verify return code: 0 (ok)
orvik:WORK/ec.blob|ec.crt|-tls1_3 -groups P-256|New, TLSv1.3;Server Temp Key: ECDH, prime256v1;Verify return code: 0 (ok)
plain-ec.pem|plain-ec.crt|-tls1_3 -groups P-384|New, TLSv1.3;Server Temp Key: ECDH, secp384r1;Verify return code: 0 (ok)
orvik:WORK/ec.blob|ec.crt|-tls1_3 -groups P-521|New, TLSv1.3;Server Temp Key: ECDH, secp521r1;Verify return code: 0 (ok)
EOF
done
order=orvik-first

# --- Keys made for a job work with its programs on the first try -----------------
# Without options an RSA or EC key is a TLS server's: a certificate, TLS 1.3
# and 1.2, and (EC) a signature of a hash made elsewhere.
km generate -a rsa -o default-rsa.blob
km generate -a ec -o default-ec.blob
for k in default-rsa default-ec; do
    km export -k $k.blob -o $k.pub
    ossl req "${P[@]}" -new -x509 -key "orvik:$work/$k.blob" -subj /CN=localhost -days 2 -out $k.crt &&
        openssl verify -CAfile $k.crt $k.crt >/dev/null || fail "req -x509 with $k.blob"
    for tls in -tls1_3 -tls1_2; do
        expect_lines "TLS $tls with $k.blob" "Verify return code: 0 (ok);HTTP/1.0 200 ok" \
            "$(handshake "orvik:$work/$k.blob" $k.crt $tls)"
    done
done
ossl pkeyutl "${P[@]}" -sign -inkey "orvik:$work/default-ec.blob" -in msg.sha256 -out sig &&
    openssl pkeyutl -verify -pubin -inkey default-ec.pub -in msg.sha256 -sigfile sig >/dev/null ||
    fail "the default EC key signs a hash made elsewhere"
openssl dgst -sha512 -binary msg >msg.sha512
# profile | algorithm | what it is for, as openssl arguments ("KEY" and "PUB" stand for the
# key and its public part) | the check of the result
while IFS='|' read -r profile alg use check; do
    [ -z "$profile" ] && continue
    km generate -a $alg --profile $profile --force -o p.blob
    km export -k p.blob -o p.pub
    use=${use//KEY/orvik:$work/p.blob}
    use=${use//MODULES/$modules}
    check=${check//PUB/p.pub}
    [ "$profile" = encryption ] && openssl pkeyutl -encrypt -pubin -inkey p.pub \
        -pkeyopt rsa_padding_mode:oaep -in msg -out oaep.ct
    # shellcheck disable=SC2086
    ossl $use >/dev/null 2>err && eval "$check" >/dev/null 2>&1 ||
        fail "--profile $profile -a $alg: openssl $use: $(cat err)"
done <<'EOF'
ssh|rsa|pkeyutl -provider-path MODULES -provider orvik -provider default -sign -inkey KEY -pkeyopt digest:sha512 -in msg.sha512 -out sig|openssl pkeyutl -verify -pubin -inkey PUB -pkeyopt digest:sha512 -in msg.sha512 -sigfile sig
ssh|ec|pkeyutl -provider-path MODULES -provider orvik -provider default -sign -inkey KEY -in msg.sha256 -out sig|openssl pkeyutl -verify -pubin -inkey PUB -in msg.sha256 -sigfile sig
code-signing|rsa|dgst -provider-path MODULES -provider orvik -provider default -sha384 -sign KEY -out sig msg|openssl dgst -sha384 -verify PUB -signature sig msg
code-signing|ec|pkeyutl -provider-path MODULES -provider orvik -provider default -sign -inkey KEY -in msg.sha256 -out sig|openssl pkeyutl -verify -pubin -inkey PUB -in msg.sha256 -sigfile sig
encryption|rsa|pkeyutl -provider-path MODULES -provider orvik -provider default -decrypt -inkey KEY -pkeyopt rsa_padding_mode:oaep -in oaep.ct -out pt|cmp msg pt
EOF
# --- PEM key files --------------------------------------------------------------
# kmctl's PEM key file loads wherever the provider is active, from PEM and
# DER, and shows only the public part of its key.
km generate -a ec --pem -o ec-key.pem
km import -i plain-ec.pem --pem -o imported.pem
km pem -k rsa.blob -o rsa-key.pem
sed -n '/BEGIN/,/END/p' ec-key.pem | grep -v -- ----- | base64 -d >ec-key.der
for k in ec-key.pem imported.pem rsa-key.pem; do
    out=$(ossl pkey "${P[@]}" -in $k -text -noout 2>&1)
    grep -q "key held by the Orvik keymaster TA; its private part never leaves the TA" <<<"$out" &&
        ! grep -qiE "^priv|privateExponent|prime1" <<<"$out" ||
        fail "openssl pkey -in $k -text shows more than the public part: $out"
done
ossl pkey "${P[@]}" -in rsa-key.pem -pubout -out rsa-key.pub && cmp -s rsa.pub rsa-key.pub ||
    fail "openssl pkey -in rsa-key.pem -pubout differs from kmctl export"
openssl pkey -in plain-ec.pem -pubout -out plain-ec.pub
ossl pkey "${P[@]}" -in imported.pem -pubout | cmp -s - plain-ec.pub ||
    fail "an imported key's PEM key file holds another public key"
ossl pkey "${P[@]}" -inform DER -in ec-key.der -pubout -out ec-key.pub &&
    ossl dgst "${P[@]}" -sha256 -sign ec-key.pem -out sig msg &&
    openssl dgst -sha256 -verify ec-key.pub -signature sig msg >/dev/null ||
    fail "dgst -sign with a PEM key file, verified with its DER file's public key"
# With no device set, each key file names its own: two on one state directory
# serve one process, and one of another directory is refused, naming both.
timeout $T "$kmctl" --embedded --state "$work/other" generate -a ec --pem -o other.pem >/dev/null 2>&1
ossl req "${P[@]}" -new -x509 -key ec-key.pem -subj /CN=ca -out ca.crt
files() { env -u ORVIK_STATE ORVIK_EMBEDDED=1 timeout $T openssl "$@"; }
files req "${P[@]}" -new -x509 -key imported.pem -CA ca.crt -CAkey ec-key.pem -subj /CN=leaf \
    -out leaf.crt 2>err && openssl verify -CAfile ca.crt leaf.crt >/dev/null ||
    fail "two key files of one state directory in one process: $(cat err)"
files req "${P[@]}" -new -x509 -key "orvik:$work/other.pem" -CA ca.crt -CAkey "orvik:$work/ec-key.pem" \
    -subj /CN=leaf -out leaf.crt >out 2>&1 && fail "key files of two state directories in one process"
grep -q "the key file names the state directory $ORVIK_STATE, and this process already uses the device of state directory $work/other" out ||
    fail "key files of two state directories: $(cat out)"
# A key file of the default state directory and a blob on the default
# device are one device.
mkdir -m 700 home
home() { env -u ORVIK_STATE -u XDG_STATE_HOME HOME=$work/home ORVIK_EMBEDDED=1 "$@"; }
home timeout $T "$kmctl" --embedded generate -a ec -o home.blob >/dev/null 2>&1
home timeout $T "$kmctl" --embedded pem -k home.blob -o home.pem >/dev/null 2>&1
home timeout $T openssl req "${P[@]}" -new -x509 -key "orvik:$work/home.blob" -subj /CN=ca -out home-ca.crt &&
    home timeout $T openssl req "${P[@]}" -new -x509 -key home.pem -CA home-ca.crt \
        -CAkey "orvik:$work/home.blob" -subj /CN=leaf -out leaf.crt 2>err ||
    fail "a key file of the default state directory with a blob of the default device: $(cat err)"
# kmctl takes the PEM key file wherever it takes a blob.
timeout $T "$kmctl" --state "$ORVIK_STATE" sign -k ec-key.pem -i msg -o sig 2>/dev/null &&
    openssl dgst -sha256 -verify ec-key.pub -signature sig msg >/dev/null || fail "kmctl sign -k ec-key.pem"
# A damaged file is an error naming it, and a symmetric key has no PEM key file.
sed '2s/^./#/' ec-key.pem >damaged.pem
refused "the ORVIK KEY BLOB block of the key file does not decode" pkey "${P[@]}" -in damaged.pem -noout
km generate -a aes -o aes.blob
timeout $T "$kmctl" --state "$ORVIK_STATE" pem -k aes.blob -o aes.pem 2>err &&
    fail "kmctl pem of an AES key"
grep -q "a PEM key file holds an RSA or EC key, not aes" err || fail "kmctl pem of an AES key: $(cat err)"

# --- The C API program -------------------------------------------------------
# (Built with the rest: under the sanitizers its leaks are checked too.)
for key in "orvik:$work/ec.blob" "$work/ec-key.pem" "$work/ec-key.der"; do
    ASAN_OPTIONS=detect_leaks=1 timeout $T "$api_test" "$modules" "$key" ||
        fail "provider_api_test $key"
done
# Out of memory in every allocation of the callbacks, one after the other.
oom() { timeout 300 "$oom_test" "$modules" "orvik:$work/ec.blob" "orvik:$work/rsa-enc.blob"; }
oom >/dev/null || fail "provider_oom_test with the embedded TA"

# --- Through the daemon --------------------------------------------------------
start_daemon() {
    rm -f "$work/sock"
    timeout $T "$kmctl" --state "$ORVIK_STATE" serve --socket "$work/sock" "$@" 2>/dev/null &
    daemon=$!
    pids+=($daemon)
    for _ in $(seq 100); do [ -S "$work/sock" ] && break; sleep 0.1; done
}
start_daemon
KMCTL_SOCKET=$work/sock ossl dgst "${P[@]}" -sha256 -sign "orvik:$work/ec.blob" -out sig msg &&
    ossl dgst -sha256 -verify ec.pub -signature sig msg >/dev/null ||
    fail "dgst -sign through the daemon"
KMCTL_SOCKET=$work/sock oom >/dev/null || fail "provider_oom_test through the daemon"
# A forked child of a program using the daemon gets a connection of its own:
# parent and child sign at once, and every signature of both verifies.
KMCTL_SOCKET=$work/sock timeout $T "$api_test" "$modules" "orvik:$work/ec.blob" daemon ||
    fail "provider_api_test through the daemon"
# So does one whose provider names the state directory the daemon serves (a
# pre-forking server's workers, with the state directory in openssl.cnf).
timeout $T "$api_test" "$modules" "orvik:$work/ec.blob" served ||
    fail "provider_api_test on the state directory the daemon serves"
# A server using the daemon goes on working when the daemon restarts.
KMCTL_SOCKET=$work/sock serve "orvik:$work/ec.blob" ec.crt 2
connect ec.crt | grep -q "HTTP/1.0 200 ok" || fail "TLS through the daemon"
kill "$daemon"
wait "$daemon" 2>/dev/null
start_daemon
connect ec.crt | grep -q "HTTP/1.0 200 ok" ||
    fail "TLS through a restarted daemon: $(cat "$server_log")"
# Keys bound to user authentication: a daemon without a simulated Gatekeeper
# mints no token, and the refusal says where one comes from.
KMCTL_SOCKET=$work/sock refused "start it with --simulate-gatekeeper" \
    dgst "${P[@]}" -sha256 -sign "orvik:$work/ec-auth.blob" msg
kill "$daemon"
wait "$daemon" 2>/dev/null
# With one, the provider has it vouch for the key's user: per operation, and
# once at begin for a key with an auth timeout.
start_daemon --simulate-gatekeeper
for k in ec-auth ec-auth-timed; do
    KMCTL_SOCKET=$work/sock ossl dgst "${P[@]}" -sha256 -sign "orvik:$work/$k.blob" -out sig msg &&
        ossl dgst -sha256 -verify $k.pub -signature sig msg >/dev/null ||
        fail "dgst -sign with $k.blob through a simulated-Gatekeeper daemon"
done
KMCTL_SOCKET=$work/missing-sock refused "cannot reach the daemon at $work/missing-sock" \
    dgst "${P[@]}" -sha256 -sign "orvik:$work/ec.blob" msg

[ $failed -eq 0 ] && echo "all provider checks passed"
exit $failed
