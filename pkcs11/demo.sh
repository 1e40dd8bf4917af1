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

ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $work/host_key
AuthorizedKeysFile $work/authorized_keys
PidFile none
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
EOF
[ "$(id -u)" = 0 ] && mkdir -p /run/sshd
/usr/sbin/sshd -D -e -f "$work/sshd_config" 2>"$work/sshd.log" &
sshd=$!
for _ in $(seq 50); do grep -q "listening on" "$work/sshd.log" && break; sleep 0.1; done
echo "   an sshd of its own listens on 127.0.0.1:$port with that key in authorized_keys"
out=$(timeout 60 ssh -I "$module" -p "$port" -F /dev/null -o BatchMode=yes -o IdentityAgent=none \
    -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR \
    "$(id -un)@127.0.0.1" 'echo "logged in as $(id -un) on $(hostname)"')
echo "   ssh -I liborvik-pkcs11.so $(id -un)@127.0.0.1: $out"
grep -m1 "Accepted publickey" "$work/sshd.log" | sed 's/^/   sshd: /'
echo "   the signature was made in the TA; the private key never left it"
