#!/usr/bin/env bash
# make image: builds the OCI image vorn:<version> from the Containerfile
# with podman, then checks it without starting a container (these machines
# cannot start one): it exports the image's file system and runs `vorn -h`,
# `vorn-cli genkey` and the relay itself (on loopback) in it under chroot, and checks that it holds no
# shell, compiler, headers or package caches. Prints the image's size.
#
# The base of the build stage is a local Debian 12 image made with
# mmdebstrap from Debian's packages (no image registry is reachable),
# kept as localhost/vorn-base:debian12 and made again only when absent.
# Podman uses the vfs storage driver and chroot isolation for the build's
# RUN steps, which need neither overlay mounts nor cgroups.
set -euo pipefail
cd "$(dirname "$0")/.."

version=$(sed -n 's/.*kVersion = "v\([0-9][0-9.]*\)".*/\1/p' src/common/version.h)
image=localhost/vorn:$version
base=${BASE_IMAGE:-localhost/vorn-base:debian12}
podman=(podman --storage-driver=vfs)
work=build/image
mkdir -p "$work"

if ! "${podman[@]}" image exists "$base"; then
  echo "making the Debian 12 base image $base with mmdebstrap"
  rm -f "$work/base.tar"
  mmdebstrap --quiet --variant=minbase --mode=root \
    --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-exclude=/usr/share/man/*' \
    --dpkgopt='path-exclude=/usr/share/locale/*' --aptopt='APT::Install-Recommends "false"' \
    bookworm "$work/base.tar" http://deb.debian.org/debian
  "${podman[@]}" import --quiet --change 'CMD ["/bin/bash"]' "$work/base.tar" "$base" >/dev/null
  rm -f "$work/base.tar"
fi

"${podman[@]}" build --isolation=chroot --build-arg BASE_IMAGE="$base" \
  -f Containerfile -t "$image" .

# The check: the image's file system, unpacked, under chroot.
root=$work/rootfs
rm -rf "$root"
mkdir -p "$root"
ctr=$("${podman[@]}" create "$image")
trap '"${podman[@]}" rm -f "$ctr" >/dev/null' EXIT
"${podman[@]}" export "$ctr" | tar -x -C "$root"

fail() { echo "image check failed: $*" >&2; exit 1; }
help=$(chroot --userspec=65532:65532 "$root" /usr/bin/vorn -h 2>&1) || fail "vorn -h: $help"
grep -q -- '-addr' <<<"$help" || fail "vorn -h printed no usage: $help"
key=$(chroot --userspec=65532:65532 "$root" /usr/bin/vorn-cli genkey) || fail "vorn-cli genkey failed"
[[ "$key" =~ ^[A-Za-z0-9+/]{43}=$ ]] || fail "vorn-cli genkey printed $key"
# The relay itself starts, listens on loopback and stops on SIGTERM.
log=$work/relay.log
chroot --userspec=65532:65532 "$root" /usr/bin/vorn --addr=127.0.0.1:0 --stun-listen=127.0.0.1:0 \
  --metrics-addr= >"$log" 2>&1 &
relay=$!
for _ in $(seq 100); do grep -q 'listening on' "$log" && break; sleep 0.1; done
kill -TERM "$relay" 2>/dev/null || true
wait "$relay" || fail "the relay exited with status $?: $(cat "$log")"
grep -q 'vorn: stopped' "$log" || fail "the relay did not start and stop: $(cat "$log")"
for path in bin/sh usr/bin/sh usr/bin/bash usr/bin/apt-get usr/bin/dpkg usr/bin/gcc usr/bin/g++ usr/bin/cc \
            usr/include var/cache/apt var/lib/apt var/lib/dpkg; do
  if [ -e "$root/$path" ]; then fail "the image holds /$path"; fi
done
user=$("${podman[@]}" image inspect --format '{{.Config.User}}' "$image")
[ "$user" = "65532:65532" ] || fail "the image runs as '$user'"
entry=$("${podman[@]}" image inspect --format '{{json .Config.Entrypoint}}' "$image")
[ "$entry" = '["/usr/bin/vorn"]' ] || fail "entry point $entry"

size=$("${podman[@]}" image inspect --format '{{.Size}}' "$image")
echo "image $image: $((size / 1024)) KiB ($(du -sk "$root" | cut -f1) KiB unpacked); vorn -h, vorn-cli genkey and the relay ran under chroot"
