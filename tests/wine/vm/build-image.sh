#!/usr/bin/env bash
# Builds the emulated machine the wine.* cases run in when this machine's
# kernel runs no 32-bit code, or finds it already built:
#   build-image.sh            builds if needed, then prints the image's folder
#   build-image.sh --key      prints the key alone (what the cache is keyed by)
#   build-image.sh --find     prints the image's folder if it is built already
#   build-image.sh --background LOG
#                             only where the wine.* cases will run in the
#                             machine (this machine's kernel runs no 32-bit
#                             code, or TQ_WINE_ROUTE=emulated; never with
#                             TQ_WINE_ROUTE=host): builds in the background
#                             (output in LOG) and returns at once
#                             (scripts/test.sh, so that the build runs beside
#                             the programs' builds)
#
# The machine is Debian 12 (amd64, Debian's own kernel with IA-32 emulation
# on) with 32-bit Wine and what the network cases' peers need, made by
# debootstrap from Debian's packages only, and a 32-bit Wine prefix made once
# by `wineboot -i` inside it. It is kept in $TQ_WINE_VM_CACHE (default
# /var/cache/tq-submit-wine-vm, or ~/.cache/tq-submit-wine-vm where that
# cannot be written), in a folder named by a hash of this script, the guest's
# init and the candidate versions of the packages: a change to either builds
# a new image, and the old ones are removed once it is ready. Concurrent
# builds wait for each other on a lock; a build cut short leaves no image.
# Needs root (debootstrap and chroot), qemu-system-x86, debootstrap and
# e2fsprogs; the folder holds vmlinuz, initrd.img, root.img and packages.txt.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mirror=${TQ_WINE_VM_MIRROR:-http://deb.debian.org/debian}
security=${TQ_WINE_VM_SECURITY_MIRROR:-http://deb.debian.org/debian-security}
suite=bookworm
# Everything the guest runs: the kernel, 32-bit Wine (and the 64-bit half the
# wine package brings), and for the cases: Python, the peers (nginx,
# tinyproxy, openssl), time zones and iproute2. (No libfaketime: the cases'
# clock there is the machine's own, set by bin/faketime.)
packages=(linux-image-amd64 wine wine64 wine32:i386 libwine:i386 python3 nginx-light tinyproxy
  openssl iproute2 tzdata procps kmod util-linux)

cache=${TQ_WINE_VM_CACHE:-}
if [ -z "$cache" ]; then
  cache=/var/cache/tq-submit-wine-vm
  if ! mkdir -p "$cache" 2>/dev/null || [ ! -w "$cache" ]; then
    cache=${XDG_CACHE_HOME:-$HOME/.cache}/tq-submit-wine-vm
  fi
fi

key() {
  {
    sha256sum "$here/build-image.sh" "$here/guest-init" | cut -d' ' -f1
    echo "$mirror $security $suite"
    # The versions Debian's mirror has now, as this machine's apt lists say
    # (scripts/install-deps.sh test updates them, with i386 added).
    LC_ALL=C apt-cache policy "${packages[@]}" 2>/dev/null |
      awk '/^[^ ]/ { name = $1 } /Candidate:/ { print name, $2 }'
  } | sha256sum | cut -c1-16
}

if [ "${1:-}" = --key ]; then key; exit 0; fi
if [ "${1:-}" = --find ]; then
  # The image's folder if it is built, without building it.
  [ -f "$cache/$(key)/ready" ] && echo "$cache/$(key)" && exit 0
  exit 1
fi
if [ "${1:-}" = --background ]; then
  log=${2:?--background needs a log file}
  # The same choice as tests/wine/run_wine.py's: exit status 126 means the
  # kernel refused to run the i386 Wine loader.
  case ${TQ_WINE_ROUTE:-} in
  host) exit 0 ;;
  emulated) ;;
  *)
    if [ -x /usr/lib/wine/wine ] && { /usr/lib/wine/wine --version >/dev/null 2>&1; [ $? -ne 126 ]; }; then
      exit 0
    fi ;;
  esac
  command -v qemu-system-x86_64 >/dev/null || exit 0
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo -n)
  setsid "${sudo[@]}" "$0" </dev/null >"$log" 2>&1 &
  echo "build-image.sh: building or finding the emulated machine for the wine.* cases in the background (log: $log)"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  # Another user's build may be under way: wait for it, then take its image.
  if [ -e "$cache/.lock" ]; then exec 9<"$cache/.lock"; flock 9; fi
  [ -f "$cache/$(key)/ready" ] && echo "$cache/$(key)" && exit 0
  echo "build-image.sh: needs root (debootstrap, chroot)" >&2
  exit 1
fi
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
k=$(key)
image=$cache/$k
if [ -f "$image/ready" ]; then echo "$image"; exit 0; fi

started=$(date +%s)
step() { echo "build-image.sh: $(( $(date +%s) - started )) s: $*" >&2; }
work=$cache/$k.part
root=$work/root
mounted=()
unmount_all() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" 2>/dev/null || true; done
  mounted=()
}
trap unmount_all EXIT
if [ -d "$work" ]; then
  # A build cut short: nothing of it may still be mounted before it goes.
  grep -q " $work/" /proc/mounts && { echo "build-image.sh: $work is still mounted" >&2; exit 1; }
  rm -rf "$work"
fi
mkdir -p "$work"

step "debootstrap $suite (minbase) from $mirror"
debootstrap --variant=minbase --arch=amd64 "$suite" "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
  { tail -30 "$work/debootstrap.log" >&2; exit 1; }

cat >"$root/etc/apt/sources.list" <<SOURCES
deb $mirror $suite main
deb $mirror $suite-updates main
deb $security $suite-security main
SOURCES
# No service starts in the chroot.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod +x "$root/usr/sbin/policy-rc.d"
printf 'path-exclude=/usr/share/doc/*\npath-exclude=/usr/share/man/*\npath-exclude=/usr/share/locale/*\n' \
  >"$root/etc/dpkg/dpkg.cfg.d/01-tq-no-docs"
for fs in proc sys dev; do
  mount --rbind "/$fs" "$root/$fs"
  mount --make-rslave "$root/$fs"
  mounted+=("$root/$fs")
done

step "the kernel, Wine and the peers in the chroot"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"; }
{
  in_root dpkg --add-architecture i386 &&
    in_root apt-get update -qq &&
    in_root apt-get install -y -qq --no-install-recommends initramfs-tools &&
    # The root file system is on a virtio disk: the initramfs holds just what
    # mounts it (quick to make and to load); 9p comes after, by modprobe.
    printf 'virtio_pci\nvirtio_blk\next4\n' >>"$root/etc/initramfs-tools/modules" &&
    printf 'MODULES=list\nCOMPRESS=gzip\n' >"$root/etc/initramfs-tools/conf.d/tq-vm" &&
    in_root apt-get install -y -qq --no-install-recommends "${packages[@]}" &&
    in_root apt-get clean
} >"$work/install.log" 2>&1 || { tail -30 "$work/install.log" >&2; exit 1; }
in_root dpkg-query -W -f '${Package}:${Architecture} ${Version}\n' | sort >"$work/packages.txt"
unmount_all
rm -f "$root/usr/sbin/policy-rc.d"
rm -rf "$root"/var/lib/apt/lists/* "$root"/var/cache/apt/*.bin
install -m 0755 "$here/guest-init" "$root/sbin/tq-vm-init"
echo tq-vm >"$root/etc/hostname"
printf '127.0.0.1 localhost tq-vm\n::1 localhost\n' >"$root/etc/hosts"
cp -L "$root/vmlinuz" "$work/vmlinuz"
cp -L "$root/initrd.img" "$work/initrd.img"
chmod 0644 "$work/vmlinuz" "$work/initrd.img"

step "mkfs.ext4 -d"
truncate -s 6G "$work/root.img"
mkfs.ext4 -q -F -L tq-root -d "$root" "$work/root.img"
rm -rf "$root"

step "WINEARCH=win32 wineboot -i inside the machine"
setup=$work/setup
mkdir -p "$setup"
cat >"$setup/boot" <<'BOOT'
set -e
export WINEPREFIX=/root/.wine-tq WINEARCH=win32 WINEDEBUG=-all LANG=C.UTF-8 HOME=/root
rm -rf "$WINEPREFIX"
/usr/lib/wine/wine wineboot -i >/run/tqx/wineboot.log 2>&1
/usr/lib/wine/wineserver -w
# Wine would otherwise rebuild the prefix whenever a faked clock makes it
# look out of date.
echo disable >"$WINEPREFIX/.update-timestamp"
test -f "$WINEPREFIX/system.reg"
uname -r >/run/tqx/kernel
echo ok >/run/tqx/done
BOOT
python3 "$here/vm.py" run --image "$work" --exchange "$setup" --writable --timeout 3600 \
  >"$work/setup.log" 2>&1 || true
if [ ! -f "$setup/done" ]; then
  echo "build-image.sh: wineboot inside the machine failed; its console:" >&2
  tail -40 "$work/setup.log" >&2
  cat "$setup/wineboot.log" >&2 2>/dev/null || true
  exit 1
fi
cat "$setup/kernel" >"$work/kernel-release"
rm -rf "$setup"
touch "$work/ready"
mv "$work" "$image"
for old in "$cache"/*; do
  [ "$old" = "$image" ] || [ ! -d "$old" ] || rm -rf "$old"
done
step "ready in $image"
echo "$image"
