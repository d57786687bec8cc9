#!/usr/bin/env bash
# Installs what the tests need, builds the program (plain and with ASan+UBSan)
# and both Windows executables, and runs the whole suite with ctest.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
"$top/scripts/install-deps.sh" test

for variant in build:OFF build-asan:ON; do
  dir=${variant%%:*}
  cmake -S "$top" -B "$top/$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTQ_SANITIZE="${variant##*:}" >/dev/null
  cmake --build "$top/$dir" -j"$jobs"
done
if [ -x "$top/scripts/build-windows.sh" ]; then "$top/scripts/build-windows.sh"; fi

# Most end-to-end cases wait on timers rather than the CPU, so run many at once.
status=0
for dir in build build-asan; do
  echo "== ctest in $dir"
  (cd "$top/$dir" && ctest --output-on-failure -j8) || status=1
done
exit $status
