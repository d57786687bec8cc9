#!/usr/bin/env bash
# Installs what the tests need, builds the program (plain and with ASan+UBSan)
# and both Windows executables, and runs the whole suite with ctest.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
"$top/scripts/install-deps.sh" test

# The Windows programs first: the plain build's suite runs the 64-bit twin under Wine.
"$top/scripts/build-windows.sh"
cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTQ_SANITIZE=OFF \
  -DTQ_WINE_BINARY="$top/build-win64/tq-submit.exe" >/dev/null
cmake -S "$top" -B "$top/build-asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTQ_SANITIZE=ON >/dev/null
for dir in build build-asan; do cmake --build "$top/$dir" -j"$jobs"; done

# Most end-to-end cases wait on timers rather than the CPU, so run many at once.
status=0
for dir in build build-asan; do
  echo "== ctest in $dir"
  (cd "$top/$dir" && ctest --output-on-failure -j8) || status=1
done
exit $status
