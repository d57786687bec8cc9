#!/usr/bin/env bash
# Installs what the tests need, builds the program (plain and with ASan+UBSan)
# and both Windows executables, and runs the whole suite with ctest.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
"$top/scripts/install-deps.sh" test

# The Windows programs first: the plain build's suite runs the 64-bit twin under Wine.
"$top/scripts/build-windows.sh"
# Warnings fail the build here, so that the program stays free of them.
common=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON)
cmake -S "$top" -B "$top/build" "${common[@]}" -DTQ_SANITIZE=OFF \
  -DTQ_WINE_BINARY="$top/build-win64/tq-submit.exe" >/dev/null
cmake -S "$top" -B "$top/build-asan" "${common[@]}" -DTQ_SANITIZE=ON >/dev/null
for dir in build build-asan; do cmake --build "$top/$dir" -j"$jobs"; done

# Most end-to-end cases wait on timers rather than the CPU, so run many at once.
status=0
for dir in build build-asan; do
  echo "== ctest in $dir"
  (cd "$top/$dir" && ctest --output-on-failure -j8) || status=1
done
exit $status
