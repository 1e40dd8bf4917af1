# An sshd of its own on a free loopback port, for the PKCS#11 tests and the
# demo (sourced). start_sshd DIR starts it with DIR/authorized_keys as its
# only authorized keys, a fresh host key, its log in DIR/sshd.log; it sets
# sshd_port and sshd_pid, and ssh_opts for an ssh that uses nothing of the
# user's own (no configuration, agent or known hosts).
start_sshd() {
    local dir=$1
    ssh-keygen -q -t ed25519 -N '' -f "$dir/host_key"
    sshd_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    cat >"$dir/sshd_config" <<CONFIG
Port $sshd_port
ListenAddress 127.0.0.1
HostKey $dir/host_key
AuthorizedKeysFile $dir/authorized_keys
PidFile none
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin prohibit-password
CONFIG
    # As root sshd wants its privilege separation directory, as its service makes.
    [ "$(id -u)" = 0 ] && mkdir -p /run/sshd
    /usr/sbin/sshd -D -e -f "$dir/sshd_config" 2>"$dir/sshd.log" &
    sshd_pid=$!
    for _ in $(seq 50); do grep -q "listening on" "$dir/sshd.log" && break; sleep 0.1; done
    ssh_opts=(-p "$sshd_port" -F /dev/null -o BatchMode=yes -o IdentityAgent=none
              -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o ConnectTimeout=20
              -o LogLevel=ERROR)
}
