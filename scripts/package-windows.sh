#!/bin/sh
# Makes the Windows download, tq-submit-<version>-windows-x86.zip, holding
#   tq-submit.exe   the 32-bit console program (build-win32/tq-submit.exe)
#   INSTRUKCJA.txt  the contestants' instructions (packaging/windows/, CRLF)
#   SHA256SUMS      sha256sum's lines for the two files above
# <version> is the one in the top-level CMakeLists.txt's project().
#
#   scripts/package-windows.sh [-DTQ_COLLECTION_URL=...]   builds first (scripts/build-windows.sh)
#   scripts/package-windows.sh --exe FILE                  packages FILE as it is
# --output DIR puts the zip in DIR (default: build-win32). Other arguments go
# to scripts/build-windows.sh. The zip's file times come from SOURCE_DATE_EPOCH,
# else the last commit (else CMakeLists.txt's time), so the same files make the same zip.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
exe=
output=$root/build-win32
while [ $# -gt 0 ]; do
    case $1 in
        --exe) [ $# -ge 2 ] || { echo "$0: --exe needs a file" >&2; exit 2; }; exe=$2; shift 2 ;;
        --exe=*) exe=${1#--exe=}; shift ;;
        --output) [ $# -ge 2 ] || { echo "$0: --output needs a directory" >&2; exit 2; }; output=$2; shift 2 ;;
        --output=*) output=${1#--output=}; shift ;;
        *) break ;;
    esac
done

version=$(sed -n 's/^[[:space:]]*project([[:space:]]*tq-submit[[:space:]].*VERSION[[:space:]]\{1,\}\([0-9][0-9.]*\).*/\1/p' \
    "$root/CMakeLists.txt" | head -n 1)
if [ -z "$version" ]; then
    echo "$0: no VERSION in the project() call of $root/CMakeLists.txt" >&2
    exit 1
fi

if [ -z "$exe" ]; then
    "$root/scripts/build-windows.sh" "$@"
    exe=$root/build-win32/tq-submit.exe
elif [ $# -gt 0 ]; then
    echo "$0: build arguments ($*) make no sense with --exe" >&2
    exit 2
fi
if [ ! -f "$exe" ]; then
    echo "$0: $exe does not exist (scripts/build-windows.sh makes it)" >&2
    exit 1
fi

# Only the 32-bit console program is shipped, never its 64-bit twin.
objdump=$(command -v i686-w64-mingw32-objdump || command -v objdump || true)
if [ -z "$objdump" ]; then
    echo "$0: objdump is needed to check $exe" >&2
    exit 1
fi
headers=$("$objdump" -p "$exe" 2>/dev/null || true)
if ! printf '%s\n' "$headers" | grep -q 'file format pei-i386' ||
    ! printf '%s\n' "$headers" | grep -q '^Subsystem[[:space:]]*00000003'; then
    echo "$0: $exe is not a 32-bit Windows console program" >&2
    exit 1
fi

instructions=$root/packaging/windows/INSTRUKCJA.txt
if LC_ALL=C grep -qv "$(printf '\r')\$" "$instructions"; then
    echo "$0: $instructions has lines without CRLF (git may have converted them)" >&2
    exit 1
fi

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null ||
        stat -c %Y "$root/CMakeLists.txt")
fi

mkdir -p "$output"
output=$(cd "$output" && pwd)
zip_name=tq-submit-$version-windows-x86.zip
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp "$exe" "$stage/tq-submit.exe"
cp "$instructions" "$stage/INSTRUKCJA.txt"
chmod 0644 "$stage/tq-submit.exe" "$stage/INSTRUKCJA.txt"
(cd "$stage" && sha256sum tq-submit.exe INSTRUKCJA.txt >SHA256SUMS)
chmod 0644 "$stage/SHA256SUMS"
touch -d "@$SOURCE_DATE_EPOCH" "$stage/tq-submit.exe" "$stage/INSTRUKCJA.txt" "$stage/SHA256SUMS"
# -X: no Unix extra fields; -D: no directory entries. A new file each time
# (zip would otherwise add to an existing archive).
(cd "$stage" && TZ=UTC zip -q -X -D "$stage/$zip_name" tq-submit.exe INSTRUKCJA.txt SHA256SUMS)
mv -f "$stage/$zip_name" "$output/$zip_name"
echo "$output/$zip_name"
