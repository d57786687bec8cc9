#!/usr/bin/env bash
# Installs what the tests need, builds both programs (plain and with
# ASan+UBSan) and both Windows executables, and runs the whole suite with ctest.
# The suite has build directories of its own and sets every option it relies
# on, so whatever was built before (scripts/run.sh's build/, an organiser's
# release URL) cannot change what is tested.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
"$top/scripts/install-deps.sh" test
# Where the kernel runs no 32-bit code, the wine.* cases run in an emulated
# machine: its image is built (or found in its cache) in the background while
# the programs build, and ctest's wine.prefix waits for it.
"$top/tests/wine/vm/build-image.sh" --background "${TMPDIR:-/tmp}/tq-wine-vm-image.log"
# Likewise the Debian 12 root file system the README's rehearsal boots
# (ctest's rehearsal.systemd waits for it).
"$top/tests/rehearsal/build-root.sh" --background "${TMPDIR:-/tmp}/tq-rehearsal-root.log"

test_url=https://zgloszenia.tq.example/
# The Windows programs first: the plain build's suite runs the shipped 32-bit
# program under 32-bit Wine, and the 64-bit twin where 32-bit Wine cannot.
"$top/scripts/build-windows.sh" -DTQ_COLLECTION_URL="$test_url"
# Warnings fail the build here, so that the programs stay free of them.
common=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DTQ_TESTS=ON
  -DTQ_COLLECTION_URL="$test_url")
cmake -S "$top" -B "$top/build-test" "${common[@]}" -DTQ_SANITIZE=OFF \
  -DTQ_WINE_BINARY="$top/build-win32/tq-submit.exe" \
  -DTQ_WINE_TWIN_BINARY="$top/build-win64/tq-submit.exe" >/dev/null
cmake -S "$top" -B "$top/build-asan" "${common[@]}" -DTQ_SANITIZE=ON -DTQ_WINE_BINARY= \
  -DTQ_WINE_TWIN_BINARY= >/dev/null
for dir in build-test build-asan; do cmake --build "$top/$dir" -j"$jobs"; done

# Most end-to-end cases wait on timers rather than the CPU, so run many at once.
status=0
for dir in build-test build-asan; do
  echo "== ctest in $dir"
  (cd "$top/$dir" && ctest --output-on-failure --no-tests=error -j8) || status=1
done
exit $status
