#!/usr/bin/env bash
# Unpacks the target-architecture run-time libraries (glibc, libstdc++) and
# what a cross build links (OpenSSL, GoogleTest) into a directory of their
# own, from Debian's archive, without touching the machine's installed
# packages: apt runs with a private package list for that architecture and an
# empty status, downloads the .deb files and dpkg -x unpacks them. The
# programs of the build run on this root's glibc and loader only.
#
#   cross/target-root.sh DEB_ARCH DIR [EXTRA_PACKAGE...]
#   e.g. cross/target-root.sh i386 build-i386/root libc6-dbg
#
# DIR/.complete marks a finished root; a finished root is reused as it is.
set -euo pipefail
arch=$1
root=$2
shift 2
packages=(libc6 libgcc-s1 libstdc++6 libssl3 libssl-dev libgtest-dev libgmock-dev "$@")

if [ -f "$root/.complete" ]; then exit 0; fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/debs"
# The _apt sandbox user cannot write into a root-owned mktemp directory.
chmod 755 "$work" "$work/lists" "$work/lists/partial" "$work/cache" "$work/debs"
opts=(-q -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache"
      -o "Dir::State::status=/dev/null" -o "APT::Architecture=$arch"
      -o "APT::Architectures::=$arch" -o "APT::Sandbox::User=root")
echo "target-root: fetching ${packages[*]} for $arch"
apt-get "${opts[@]}" update >/dev/null
(cd "$work/debs" && apt-get "${opts[@]}" download "${packages[@]}" >/dev/null)
rm -rf "$root"
mkdir -p "$root"
for deb in "$work"/debs/*.deb; do dpkg -x "$deb" "$root"; done
# Debian's debug links name a file by its build id without the id's first
# two digits, which valgrind looks for in a .debug directory beside the
# library: glibc's symbols (libc6-dbg) are found there, so memcheck can
# redirect the loader's functions it must.
if [ -d "$root/usr/lib/debug/.build-id" ]; then
  for dir in "$root"/lib/*-linux-gnu*; do
    mkdir -p "$dir/.debug"
    for f in "$root"/usr/lib/debug/.build-id/??/*.debug; do
      ln -sf "../../../usr/lib/debug/.build-id/$(basename "$(dirname "$f")")/$(basename "$f")" \
        "$dir/.debug/$(basename "$f")"
    done
  done
fi
touch "$root/.complete"
echo "target-root: $root ready"
