#!/bin/bash
# The PKCS#11 step of `make demo`: an ssh login with a key the TA holds.
#   pkcs11/demo.sh BUILD_DIR STATE_DIR
set -eu
build=$1
state=$2
module=$(readlink -f "$build/pkcs11/liborvik-pkcs11.so")
kmctl=$build/kmctl/kmctl
work=$(mktemp -d)
sshd=
trap '[ -n "$sshd" ] && kill "$sshd" 2>/dev/null; rm -rf "$work"' EXIT
chmod 700 "$work"

echo
echo "== ssh with a TA key (the PKCS#11 module liborvik-pkcs11.so)"
if [ ! -x /usr/sbin/sshd ]; then
    echo "   (skipped: no /usr/sbin/sshd; apt-get install openssh-server)"
    exit 0
fi
"$kmctl" --state "$state" generate -a ec --digest none,sha256 --label demo-ssh \
    >/dev/null 2>&1
echo "   kmctl generate --label demo-ssh: an EC P-256 key named in the device's key directory"
export ORVIK_STATE=$state
ssh-keygen -D "$module" | grep ' demo-ssh$' >"$work/authorized_keys"
echo "   ssh-keygen -D liborvik-pkcs11.so lists its public key:"
cut -c1-60 "$work/authorized_keys" | sed 's/^/     /; s/$/.../'

. "$(dirname "$0")/sshd_loopback.sh"
start_sshd "$work"
sshd=$sshd_pid
port=$sshd_port
echo "   an sshd of its own listens on 127.0.0.1:$port with that key in authorized_keys"
out=$(timeout 60 ssh -I "$module" "${ssh_opts[@]}" "$(id -un)@127.0.0.1" \
    'echo "logged in as $(id -un) on $(hostname)"')
echo "   ssh -I liborvik-pkcs11.so $(id -un)@127.0.0.1: $out"
grep -m1 "Accepted publickey" "$work/sshd.log" | sed 's/^/   sshd: /'
echo "   the signature was made in the TA; the private key never left it"
