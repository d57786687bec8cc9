#!/usr/bin/env bash
# Whole-process timings: the checksum of a 200000-byte file against sha256sum,
# and one submission to a local HTTPS peer against the curl command.
# Usage: scripts/benchmark.sh [BUILD_DIR]   (default: build)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
binary=$(cd "${1:-$top/build}" && pwd)/tq-submit
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c 200000 /dev/urandom >"$work/solution.bin"
export work binary

# Past the contest cut-off the program first asks to confirm the contest; one
# "t" answers that, and the end of input answers the other questions with no.
hyperfine --warmup 20 --runs 300 -N --export-json "$work/checksum.json" \
  "sh -c 'printf \"t\\n\" | $binary $work/solution.bin >/dev/null'" \
  "sh -c 'printf \"t\\n\" | sha256sum $work/solution.bin >/dev/null'"
python3 - "$work/checksum.json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
program, reference = (r["mean"] for r in results)
print(f"checksum run: tq-submit {program*1000:.2f} ms, sha256sum {reference*1000:.2f} ms, "
      f"ratio {program/reference:.2f}")
PY

if [ -f "$top/tests/net/bench_submit.py" ]; then
  python3 "$top/tests/net/bench_submit.py" --binary "$binary"
fi
