#!/usr/bin/env bash
# Builds the fuzz targets with Clang and runs each for SECONDS from its seeds
# in fuzz/corpus/<target>, which stay untouched: new inputs go to a temporary
# directory. Fails when a target finds a crash, a leak, a timeout or a broken
# property; the input that did it is kept in BUILD_DIR/findings/.
#
#   fuzz/run.sh BUILD_DIR SECONDS [TARGET...]   build, then run (all targets by default)
#   fuzz/run.sh --build BUILD_DIR               build only
#   fuzz/run.sh --run BUILD_DIR SECONDS TARGET  run one target already built
#
# TQ_FUZZ_CXX names the compiler (clang++-16 by default).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

usage() {
  sed -n '7,9p' "$0" | sed 's/^# *//' >&2
  exit 2
}

build() {
  cmake -S "$here" -B "$1" -DCMAKE_CXX_COMPILER="${TQ_FUZZ_CXX:-clang++-16}" >/dev/null
  cmake --build "$1" -j2
}

all_targets() {
  for source in "$here"/*_fuzz.cc; do
    source=${source##*/}
    echo "${source%_fuzz.cc}"
  done
}

# The longest input worth trying: a few times the largest seed.
max_len() {
  case $1 in
    console_text) echo 16384 ;;  # a console read holds up to 4096 units
    note | tlog_proof | checkpoint | merkle) echo 8192 ;;
    bundle) echo 16384 ;;  # past a full hash tile's 8192 bytes
    *) echo 4096 ;;
  esac
}

# Readable stack traces in the reports.
if symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer); then
  export ASAN_SYMBOLIZER_PATH=$symbolizer
fi
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

run() {  # build dir, seconds, target
  local dir=$1 seconds=$2 target=$3
  local binary=$dir/fuzz_$target seeds=$here/corpus/$target
  [ -x "$binary" ] || { echo "no fuzz target $binary" >&2; return 1; }
  [ -d "$seeds" ] || { echo "no seeds in $seeds" >&2; return 1; }
  local work
  work=$(mktemp -d)
  mkdir -p "$dir/findings"
  echo "== fuzz_$target for ${seconds}s"
  local status=0
  # The first directory receives new inputs, the seeds are only read.
  "$binary" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
    -max_len="$(max_len "$target")" -print_final_stats=1 \
    -artifact_prefix="$dir/findings/$target-" "$work" "$seeds" >"$work.log" 2>&1 || status=$?
  grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|Done )' "$work.log" || true
  if [ "$status" -ne 0 ]; then
    # The report and the input that caused it, in hex so that any bytes show.
    grep -v -E '^#[0-9]+ +(NEW|REDUCE|pulse|INITED)' "$work.log" | tail -n 60
    sed -n 's/.*Test unit written to //p' "$work.log" | while read -r finding; do
      echo "input ($finding):"
      od -An -c "$finding" | head -n 40
    done
  fi
  rm -rf "$work" "$work.log"
  return "$status"
}

case ${1:-} in
  --build)
    [ $# -eq 2 ] || usage
    build "$2"
    ;;
  --run)
    [ $# -eq 4 ] || usage
    run "$2" "$3" "$4"
    ;;
  -* | "") usage ;;
  *)
    [ $# -ge 2 ] || usage
    dir=$1 seconds=$2
    shift 2
    build "$dir"
    targets=("$@")
    [ ${#targets[@]} -gt 0 ] || mapfile -t targets < <(all_targets)
    failed=()
    for target in "${targets[@]}"; do run "$dir" "$seconds" "$target" || failed+=("$target"); done
    echo "$((${#targets[@]} - ${#failed[@]})) passed, ${#failed[@]} failed"
    if [ ${#failed[@]} -gt 0 ]; then
      echo "fuzzing found faults in: ${failed[*]}" >&2
      exit 1
    fi
    ;;
esac
