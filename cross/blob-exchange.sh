#!/usr/bin/env bash
# Key blobs and the state directory move between builds of another byte
# order: two kmctl programs, one little-endian and one big-endian, take turns
# on one state directory (device secret and counter files) and each uses the
# blobs the other made: AES-GCM encryption one way and decryption the other,
# ECDSA signatures both ways, the characteristics each reads from the other's
# blob, and delete-all by one invalidating the other's blobs.
#
#   cross/blob-exchange.sh KMCTL_A KMCTL_B
# Each KMCTL is a command (a program, or a wrapper that runs one under an
# emulator). Exit status 0 when every step agrees.
set -euo pipefail
a=$1
b=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
state=$work/state
mkdir -m 700 "$state"
head -c 3000 /dev/urandom > "$work/msg"

step() { echo "blob-exchange: $*"; }
km() { local k=$1; shift; "$k" --state "$state" "$@"; }

for pair in "$a $b" "$b $a"; do
  set -- $pair
  maker=$1 user=$2
  step "$maker makes the keys, $user uses them"
  km "$maker" generate -a aes --size 256 --purpose encrypt decrypt --block-mode gcm \
    --padding none --min-mac-length 128 --no-auth-required -o "$work/aes.blob" --force
  km "$maker" generate -a ec --size 256 --purpose sign verify --digest sha256 \
    --no-auth-required -o "$work/ec.blob" --force
  km "$maker" encrypt -k "$work/aes.blob" -i "$work/msg" -o "$work/ct" --force
  km "$user" decrypt -k "$work/aes.blob" -i "$work/ct" -o "$work/pt" --force
  cmp "$work/msg" "$work/pt"
  km "$user" encrypt -k "$work/aes.blob" -i "$work/msg" -o "$work/ct" --force
  km "$maker" decrypt -k "$work/aes.blob" -i "$work/ct" -o "$work/pt" --force
  cmp "$work/msg" "$work/pt"
  km "$user" sign -k "$work/ec.blob" -i "$work/msg" -o "$work/sig" --force
  km "$maker" verify -k "$work/ec.blob" -i "$work/msg" -s "$work/sig"
  km "$maker" sign -k "$work/ec.blob" -i "$work/msg" -o "$work/sig" --force
  km "$user" verify -k "$work/ec.blob" -i "$work/msg" -s "$work/sig"
  km "$maker" --json show -k "$work/ec.blob" > "$work/show.maker"
  km "$user" --json show -k "$work/ec.blob" > "$work/show.user"
  cmp "$work/show.maker" "$work/show.user"
  step "$user deletes all keys: $maker no longer opens their blobs"
  km "$user" delete-all --yes
  if km "$maker" sign -k "$work/ec.blob" -i "$work/msg" -o "$work/sig" --force 2>/dev/null; then
    echo "blob-exchange: a blob made before delete-all still works"; exit 1
  fi
done
step "every step agreed"
