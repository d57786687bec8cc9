#!/usr/bin/env bash
# Installs what the build needs, builds in Release and runs the program on FILE.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 FILE" >&2; exit 2; }
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh" build
cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=Release -DTQ_TESTS=OFF >/dev/null
cmake --build "$top/build" --target tq-submit -j"$(nproc)" >/dev/null
exec "$top/build/tq-submit" "$1"
