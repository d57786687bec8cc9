#!/usr/bin/env bash
# Builds the Debian 12 root file system the rehearsal boots with
# `systemd-nspawn -b`, or finds it already built:
#   build-root.sh                  builds if needed, then prints its folder
#   build-root.sh --find           prints the folder if it is built already
#   build-root.sh --background LOG builds in the background (output in LOG)
#                                  and returns at once (scripts/test.sh, so
#                                  that it builds beside the programs)
#
# systemd as PID 1, nginx, Prometheus with promtool, Alertmanager and the
# libraries tq-collect links, from Debian's packages only: the container has
# no network, so `apt install ./<package>.deb` finds everything in place.
# Kept in $TQ_REHEARSAL_CACHE (default /var/cache/tq-collect-rehearsal), in a
# folder named by a hash of this script and the candidate versions of the
# packages; a change to either builds a new one and the old ones go once it
# is ready. Concurrent builds wait on a lock; a build cut short leaves none.
# Needs root and debootstrap. The rehearsal never writes to the folder: it
# boots an overlay of it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mirror=${TQ_REHEARSAL_MIRROR:-http://deb.debian.org/debian}
security=${TQ_REHEARSAL_SECURITY_MIRROR:-http://deb.debian.org/debian-security}
suite=bookworm
packages=(systemd systemd-sysv dbus nginx-light prometheus prometheus-alertmanager curl openssl
  ca-certificates iproute2 procps libcurl4 libsqlite3-0 libsodium23 libssl3 libsystemd0)
cache=${TQ_REHEARSAL_CACHE:-/var/cache/tq-collect-rehearsal}

key() {
  {
    sha256sum "$here/build-root.sh" | cut -d' ' -f1
    echo "$mirror $security $suite"
    LC_ALL=C apt-cache policy "${packages[@]}" 2>/dev/null |
      awk '/^[^ ]/ { name = $1 } /Candidate:/ { print name, $2 }'
  } | sha256sum | cut -c1-16
}

case ${1:-} in
--find)
  [ -f "$cache/$(key)/ready" ] && echo "$cache/$(key)/root" && exit 0
  exit 1 ;;
--background)
  log=${2:?--background needs a log file}
  [ "$(id -u)" -eq 0 ] || exit 0
  command -v debootstrap >/dev/null || exit 0
  setsid "$0" </dev/null >"$log" 2>&1 &
  echo "build-root.sh: building or finding the rehearsal's root file system in the background (log: $log)"
  exit 0 ;;
esac

[ "$(id -u)" -eq 0 ] || { echo "build-root.sh: needs root (debootstrap, chroot)" >&2; exit 1; }
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
k=$(key)
if [ -f "$cache/$k/ready" ]; then echo "$cache/$k/root"; exit 0; fi

started=$(date +%s)
step() { echo "build-root.sh: $(( $(date +%s) - started )) s: $*" >&2; }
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
  grep -q " $work/" /proc/mounts && { echo "build-root.sh: $work is still mounted" >&2; exit 1; }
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
for fs in proc sys dev; do
  mount --rbind "/$fs" "$root/$fs"
  mount --make-rslave "$root/$fs"
  mounted+=("$root/$fs")
done

step "systemd, nginx, Prometheus and Alertmanager in the chroot"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"; }
{
  in_root apt-get update -qq &&
    in_root apt-get install -y -qq --no-install-recommends "${packages[@]}" &&
    in_root apt-get clean
} >"$work/install.log" 2>&1 || { tail -30 "$work/install.log" >&2; exit 1; }
in_root dpkg-query -W -f '${Package}:${Architecture} ${Version}\n' | sort >"$work/packages.txt"
unmount_all
rm -f "$root/usr/sbin/policy-rc.d"
echo tq-rehearsal >"$root/etc/hostname"
printf '127.0.0.1 localhost tq-rehearsal\n::1 localhost\n' >"$root/etc/hosts"
# A root with no password: the container has no login but the rehearsal's.
: >"$root/etc/machine-id"
touch "$work/ready"
mv "$work" "$cache/$k"
for old in "$cache"/*; do
  [ "$old" = "$cache/$k" ] || [ ! -d "$old" ] || rm -rf "$old"
done
step "ready in $cache/$k"
echo "$cache/$k/root"
