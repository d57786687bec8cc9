#!/bin/sh
# Makes a release from the committed tree, with the collection server's URL built in:
#   tq-submit_<version>_<arch>.deb, tq-collect_<version>_<arch>.deb (the
#   server's program), tq-collect-{log,witness,mirror}_<version>_all.deb (a
#   package per role), tq-submit-<version>-windows-x86.zip and SHA256SUMS over them,
# in DIR (default: release/ in the tree). Prints the .exe's SHA-256 last.
#
#   scripts/release.sh --url https://HOST/ [--out DIR] [--linux-only]
#
# --linux-only makes the Debian packages alone (and SHA256SUMS over them):
# it needs only the build packages (scripts/install-deps.sh build, with
# dpkg-dev), not the Windows toolchain.
#
# The same commit and URL give the same bytes wherever and whenever they are
# built: the build works on an exported copy of HEAD, times come from the
# commit (SOURCE_DATE_EPOCH), build paths are mapped away, and the archives
# hold sorted members with fixed owners and no time of their own.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
url= out=$root/release linux_only=
usage() { echo "usage: $0 --url https://HOST/ [--out DIR] [--linux-only]" >&2; exit 2; }
while [ $# -gt 0 ]; do
    case $1 in
        --url) [ $# -ge 2 ] || usage; url=$2; shift 2 ;;
        --url=*) url=${1#--url=}; shift ;;
        --out) [ $# -ge 2 ] || usage; out=$2; shift 2 ;;
        --out=*) out=${1#--out=}; shift ;;
        --linux-only) linux_only=1; shift ;;
        *) usage ;;
    esac
done
case $url in
    https://?*) ;;
    *) echo "$0: --url must be the collection server's https:// address" >&2; exit 2 ;;
esac

cd "$root"
if [ -n "$(git status --porcelain --untracked-files=normal)" ]; then
    echo "$0: the tree has uncommitted or untracked files; a release is made only from a commit:" >&2
    git status --short >&2
    exit 1
fi
commit=$(git rev-parse HEAD)
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct HEAD)
export SOURCE_DATE_EPOCH
# Nothing of the builder's locale, time zone or umask may reach the artefacts.
export TZ=UTC LC_ALL=C.UTF-8
umask 022

work=$(mktemp -d "${TMPDIR:-/tmp}/tq-release.XXXXXX")
trap 'rm -rf "$work"' EXIT
src=$work/src
mkdir "$src"
git archive --format=tar HEAD | tar -x -C "$src"
# The scripts of the exported copy build the release, so it is the commit's own recipe.

# Build paths differ between machines; compilers see them only as these names.
prefix_maps() { echo "-ffile-prefix-map=$src=/usr/src/tq-submit -ffile-prefix-map=$1=."; }

mkdir -p "$work/out"
zip=
windows=$work/build-win32
[ -n "$linux_only" ] || {
CXXFLAGS="$(prefix_maps "$windows")" LDFLAGS="-Wl,--no-insert-timestamp" \
    cmake -S "$src" -B "$windows" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64.cmake" -DTQ_WINDOWS_ARCH=i686 \
        -DTQ_TESTS=OFF -DTQ_COLLECTION_URL="$url" >"$work/windows.log"
cmake --build "$windows" >>"$work/windows.log" 2>&1 ||
    { tail -n 40 "$work/windows.log" >&2; exit 1; }
zip=$("$src/scripts/package-windows.sh" --exe "$windows/tq-submit.exe" --output "$work/out")
}

# The Debian packages: Debian's hardening flags, as a Debian build uses them.
debs=$work/build-deb
# Ninja where it is installed (the test packages bring it); make otherwise.
if command -v ninja >/dev/null; then deb_generator=Ninja; else deb_generator="Unix Makefiles"; fi
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
# Without -g: the packages are stripped (CPACK_STRIP_FILES), so the debug
# information would be compiled only to be thrown away (a quarter of the
# compiler's time on the server's largest files). The code is the same.
export DEB_CXXFLAGS_MAINT_STRIP=-g
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS) $(prefix_maps "$debs")" \
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
    cmake -S "$src" -B "$debs" -G "$deb_generator" -DCMAKE_BUILD_TYPE=Release -DTQ_TESTS=OFF \
        -DTQ_COLLECTION_URL="$url" >"$work/deb.log"
{ cmake --build "$debs" && (cd "$debs" && cpack -G DEB); } >>"$work/deb.log" 2>&1 ||
    { tail -n 40 "$work/deb.log" >&2; exit 1; }
cp "$debs"/*.deb "$work/out/"

(cd "$work/out" && sha256sum -- *.deb ${zip:+"$(basename "$zip")"} >SHA256SUMS)
mkdir -p "$out"
for artefact in "$work/out"/*; do
    cp -f "$artefact" "$out/"
done
echo "release of $commit for $url in $(cd "$out" && pwd):"
sed 's/^/  /' "$out/SHA256SUMS"
[ -z "$zip" ] || echo "tq-submit.exe SHA-256: $(sha256sum "$windows/tq-submit.exe" | cut -d' ' -f1)"
