#!/usr/bin/env bash
# Installs Debian packages: "build" for the program, "test" for the whole suite.
set -euo pipefail
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

build_packages=(build-essential cmake pkg-config libssl-dev libcurl4-openssl-dev nlohmann-json3-dev
  libboost-dev libsqlite3-dev libsodium-dev libsystemd-dev dpkg-dev)
test_packages=("${build_packages[@]}" libgtest-dev libgmock-dev python3 faketime openssl curl
  nginx-light tinyproxy iproute2 util-linux tzdata hyperfine clang-format sqlite3 wrk systemd strace
  chromium chromium-driver python3-selenium python3-prometheus-client prometheus python3-yaml lintian zip unzip dpkg-dev man-db groff-base
  clang-16 libclang-rt-16-dev llvm-16 golang-go golang-golang-x-mod-dev
  diffoscope-minimal ninja-build g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-i686 wine64 file
  wine32:i386
  # The faked clock that the wine.* cases preload into 32-bit Wine (tests/wine/wine_clock.c).
  gcc-multilib
  # The emulated machine for 32-bit Wine where the kernel runs no 32-bit code (tests/wine/vm).
  qemu-system-x86 debootstrap e2fsprogs
  # The README's rehearsal under systemd (tests/rehearsal): systemd-nspawn.
  systemd-container)

case "${1:-}" in
  build) packages=("${build_packages[@]}") ;;
  test)
    packages=("${test_packages[@]}")
    # 32-bit Wine runs the shipped i686 tq-submit.exe; Debian installs it by multiarch.
    as_root dpkg --add-architecture i386 ;;
  *) echo "usage: $0 build|test" >&2; exit 2 ;;
esac
# Only what is missing: with everything installed, nothing is fetched, not
# even the package lists.
missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$package")
done
[ ${#missing[@]} -gt 0 ] || exit 0
as_root apt-get update -qq
as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
