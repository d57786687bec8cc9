#!/usr/bin/env bash
# Load benchmark of tq-collect, on loopback only, with throw-away keys and data.
#
# Usage: scripts/bench-collect.sh [options] [BUILD_DIR]     (default: build)
#   --million          also build a log of 1,000,000 entries and time proofs,
#                      audit and verify on it (adds several minutes)
#   --duration S       seconds of each measured wrk run (default 15)
#   --warmup S         seconds of the warm-up before each measured run (default 3)
#   --connections N    wrk connections (default 64)
#   --threads N        wrk threads (default 2)
#   --rounds N         run the three TLS configurations N times each, one after
#   (or --pairs N)     another in a rotating order, and sum them: steadier on a
#                      machine with other work (default 1)
#   --perf             profile tq-collect (perf record, DWARF call graphs) in
#                      one more TLS run through to it (not counted in the
#                      figures), in the keep-alive run and in the audit's first
#                      20 s, and print where the time went, by thread and function
#   --out DIR          keep the raw outputs (wrk, logs, perf, configuration) in DIR
#   --nginx-conf FILE  front configuration to test instead of the shipped
#                      deploy/nginx/tq-collect.conf (same layout: an upstream
#                      block and one TLS server block with a `location /`)
#
# What it measures:
#   1. A new TLS connection per submission (Connection: close), as tq-submit's
#      runs make them, through nginx (deploy/nginx/tq-collect.conf, TLS 1.3,
#      self-signed certificate, per-address limits taken out) in three
#      configurations, each with the same TLS server block:
#        (1) nginx answering `return 200` itself,
#        (2) nginx proxying, with the registrations' location and upstream
#            settings, to a do-nothing upstream (an nginx server block
#            answering 200 on another loopback port),
#        (3) nginx proxying to tq-collect.
#      Rates and p50/p99 of each; for (3) tq-collect's CPU per registration,
#      bytes it wrote per entry and entries per commit; the goals met or missed.
#      Any measured run with more than 1 answer in 1,000 not a 200 stops the
#      benchmark: it would not be measuring registrations.
#   2. Keep-alive straight to tq-collect: rate, p50/p99, and committed batches
#      (rows added to `checkpoints`) per second.
#   3. (--million) the log grown to 1,000,000 entries, 1,000 of them checksums
#      of real files: database size, GET /proof and GET /checkpoint times,
#      restart time, `tq-collect audit` and `tq-collect verify` on 1,000 files.
# Every checksum sent is new (see scripts/bench/post-distinct.lua), so each
# POST adds an entry. Needs wrk, nginx (nginx-light), openssl, sqlite3, curl,
# python3 and GNU time: apt-get install wrk nginx-light openssl sqlite3 curl time
# Figures depend on the machine and on whatever else runs on it: the load
# average and the CPU left idle just before the runs are printed with them.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
bench="$top/scripts/bench"
duration=15 warmup=3 connections=64 threads=2 rounds=1 million=0 perf=0 out="" build="" nginx_conf=""
while (($#)); do
  case "$1" in
    --million) million=1 ;;
    --perf) perf=1 ;;
    --duration) duration=$2; shift ;;
    --warmup) warmup=$2; shift ;;
    --connections) connections=$2; shift ;;
    --threads) threads=$2; shift ;;
    --rounds|--pairs) rounds=$2; shift ;;
    --out) out=$2; shift ;;
    --nginx-conf) nginx_conf=$2; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) echo "bench-collect: unknown option $1 (see --help)" >&2; exit 2 ;;
    *) build=$1 ;;
  esac
  shift
done
build=${build:-$top/build}
collect="$(cd "$build" 2>/dev/null && pwd || echo "$build")/tq-collect"
[[ -x "$collect" ]] || { echo "bench-collect: no tq-collect in $build (cmake --build $build --target tq-collect)" >&2; exit 2; }
missing=()
for tool in wrk nginx openssl sqlite3 curl python3; do
  command -v "$tool" >/dev/null || [[ -x /usr/sbin/$tool ]] || missing+=("$tool")
done
[[ -x /usr/bin/time ]] || missing+=("time")
((perf == 0)) || command -v perf >/dev/null || { echo "bench-collect: --perf needs perf (apt-get install linux-perf)" >&2; exit 2; }
if ((${#missing[@]})); then
  echo "bench-collect: missing ${missing[*]}; apt-get install wrk nginx-light openssl sqlite3 curl python3 time" >&2
  exit 2
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d "${TMPDIR:-/tmp}/bench-collect.XXXXXX")
started_pids=()
collect_pid=""

stop_pid() {  # stop_pid PID: TERM, up to 15 s, then KILL
  local pid=$1 i
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 150; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local status=$? i
  trap - EXIT INT TERM
  for ((i = ${#started_pids[@]} - 1; i >= 0; i--)); do stop_pid "${started_pids[i]}"; done
  if [[ -n "$out" ]]; then
    mkdir -p "$out"
    cp -r "$work"/*.txt "$work"/*.log "$work"/*.data "$work"/nginx/*.conf "$work"/nginx/error.log "$out"/ 2>/dev/null || true
    echo "bench-collect: raw outputs kept in $out" >&2
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say() { printf '\n== %s\n' "$*"; }
fail() { echo "bench-collect: $*" >&2; exit 1; }
field() { sed -n "s/.*[[:space:]]$2=\([^[:space:]]*\).*/\1/p" "$1" | tail -n 1; }
calc() { python3 -c "print($1)"; }
tag() { od -An -N4 -tx1 /dev/urandom | tr -d ' \n'; }

wait_for_port() {  # wait_for_port PORT SECONDS
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# ---------------------------------------------------------------- the server

"$collect" keygen --origin bench.tq.example/log --key "$work/log.key" >"$work/log.vkey"
db="$work/log.db"
"$collect" init --db "$db" --key "$work/log.key"

starts=0
start_collect() {  # start_collect BOUND_SECONDS: starts tq-collect, sets collect_pid and port
  local log i
  starts=$((starts + 1))
  log="$work/tq-collect-$starts.log"
  "$collect" serve --db "$db" --key "$work/log.key" --listen 127.0.0.1:0 \
    --closes 2099-01-01T00:00:00Z 2>>"$log" &
  collect_pid=$!
  started_pids+=("$collect_pid")
  for ((i = 0; i < $1 * 20; i++)); do
    port=$(sed -n 's/.*przyjmuje zgłoszenia na 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log")
    [[ -n "$port" ]] && return 0
    kill -0 "$collect_pid" 2>/dev/null || { cat "$log" >&2; fail "tq-collect serve exited"; }
    sleep 0.05
  done
  cat "$log" >&2
  fail "tq-collect did not listen within $1 s"
}

stop_collect() { stop_pid "$collect_pid"; }

rows() { sqlite3 "$db" "SELECT count(*) FROM $1"; }
# Bytes tq-collect has caused to be written to storage (database, WAL).
written() { sed -n 's/^write_bytes: //p' "/proc/$collect_pid/io" 2>/dev/null || echo 0; }

# snapshot UPSTREAM_PORT SINCE: the counters a run is measured by (helper.py snapshot).
nginx_pid=""
snapshot() { python3 "$bench/helper.py" snapshot "$db" "$collect_pid" "${nginx_pid:-0}" "$1" "$2"; }

settle() {  # until the log's size holds still for 0.2 s (at most 5 s)
  local last=-1 now i
  for ((i = 0; i < 25; i++)); do
    now=$(sqlite3 -cmd ".timeout 5000" "$db" "SELECT coalesce(max(size), 0) FROM checkpoints")
    [[ $now == "$last" ]] && return 0
    last=$now
    sleep 0.2
  done
}

# run_wrk NAME URL close|keep SECONDS [UPSTREAM_PORT]: one wrk run with fresh
# checksums. $work/wrk-NAME.txt gets wrk's output and BENCH line, the counters
# before and after the run (BEFORE, AFTER) and wrk's own CPU time (WRK_CPU).
# More than 1 answer in 1,000 other than 200 stops the benchmark.
run_wrk() {
  local name=$1 url=$2 mode=$3 seconds=$4 file="$work/wrk-$1.txt" before started requests non200
  before=$(snapshot "${5:-0}" 0) started=$(date +%s.%N)
  /usr/bin/time -f '%U %S' -o "$work/time-wrk-$name.txt" \
    wrk -t"$threads" -c"$connections" -d"${seconds}s" --timeout 10s --latency \
    -s "$bench/post-distinct.lua" "$url" -- "$(tag)" "$mode" >"$file" 2>&1 ||
    { cat "$file" >&2; fail "wrk failed ($name)"; }
  settle  # the requests in flight when wrk stopped reach their commit
  printf 'BEFORE %s\nAFTER %s\nWRK_CPU %s\n' "$before" \
    "$(snapshot "${5:-0}" "$(calc "$(date +%s.%N) - $started")")" \
    "$(cat "$work/time-wrk-$name.txt")" >>"$file"
  grep -q '^BENCH ' "$file" || { cat "$file" >&2; fail "wrk printed no result ($name)"; }
  requests=$(field "$file" requests) non200=$(field "$file" non200)
  ((non200 * 1000 <= requests)) || fail "run $name: $non200 of $requests answers were not 200" \
    "(status x count: $(field "$file" codes)), so it did not measure registrations; --out DIR keeps the raw outputs"
}

describe() { python3 "$bench/helper.py" describe "$@"; }
summed() { python3 "$bench/helper.py" wrk-sum "$@"; }
value() { sed -n "s/.*\b$2=\([^ ]*\).*/\1/p" <<<"$1"; }

perf_start() {  # perf_start NAME SECONDS
  ((perf)) || return 0
  perf record -F 499 --call-graph dwarf,16384 -p "$collect_pid" -o "$work/perf-$1.data" \
    -- sleep "$(($2 + 1))" >"$work/perf-$1.log" 2>&1 &
  perf_pid=$!
  started_pids+=("$perf_pid")
  sleep 0.5  # perf attaches to every thread before the run starts
}

perf_report() {  # perf_report NAME: each thread's share and top functions
  ((perf)) || return 0
  wait "$perf_pid" 2>/dev/null || true
  perf report -i "$work/perf-$1.data" --stdio --children --sort pid,dso,sym -g none 2>/dev/null |
    python3 "$bench/helper.py" perf-threads 8 >"$work/perf-$1.txt" || true
  echo "    profile (perf; each share is of all the samples of the process):"
  sed 's/^/      /' "$work/perf-$1.txt"
}

# ---------------------------------------------------------------- environment

say "machine"
echo "    $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
echo "    load average at start: $(cut -d' ' -f1-3 /proc/loadavg) (other work on the machine skews every figure)"
echo "    tq-collect: $collect ($("$collect" --version))"
echo "    tree: $(git -C "$top" rev-parse --short HEAD 2>/dev/null || echo '?')$(git -C "$top" status --porcelain -- server 2>/dev/null | grep -q . && echo ', server/ has uncommitted changes' || true)"
echo "    $(wrk -v 2>&1 | head -n 1 | cut -d' ' -f1-2), $("$nginx_bin" -v 2>&1), $(openssl version | cut -d' ' -f1-2), sqlite3 $(sqlite3 --version | cut -d' ' -f1)"
idle_share() {  # idle_share SECONDS: the share of CPU time left idle meanwhile, in %
  python3 - "$1" <<'PY'
import sys, time
def sample():
    fields = [int(v) for v in open("/proc/stat").readline().split()[1:]]
    return fields[3] + fields[4], sum(fields)
idle0, total0 = sample(); time.sleep(float(sys.argv[1])); idle1, total1 = sample()
print(round(100 * (idle1 - idle0) / max(1, total1 - total0)))
PY
}
idle_before=$(idle_share 3)
echo "    CPU idle over 3 s before the runs: $idle_before% (anything below ~95% means other work competes)"
python3 - "$work" <<'PY'
import os, sys, time
path = os.path.join(sys.argv[1], "fsync-probe")
fd = os.open(path, os.O_WRONLY | os.O_CREAT)
times = []
for _ in range(50):
    os.write(fd, b"x" * 4096)
    t = time.perf_counter(); os.fsync(fd); times.append(time.perf_counter() - t)
os.close(fd); os.unlink(path)
times.sort()
print(f"    fsync of 4 KiB in the work directory: median {times[25]*1e3:.2f} ms, max {times[-1]*1e3:.2f} ms")
PY

start_collect 15
echo "    tq-collect listens on 127.0.0.1:$port, database $db"

# ---------------------------------------------------------------- 1: TLS per submission

say "1. a new TLS connection per submission, through nginx"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=zgloszenia.tq.example \
  -addext "subjectAltName=DNS:zgloszenia.tq.example,IP:127.0.0.1" \
  -keyout "$work/tls.key" -out "$work/tls.pem" 2>/dev/null
mkdir -p "$work/nginx/tmp"
{ read -r tls_port; read -r noop_port; } < <(python3 "$bench/helper.py" free-ports 2)
shipped="$top/deploy/nginx/tq-collect.conf"
if [[ -n "$nginx_conf" ]]; then
  [[ -f "$nginx_conf" ]] || fail "no file $nginx_conf"
  source_conf=$nginx_conf
  echo "    nginx configuration: $nginx_conf (given; listen, certificate and upstream port rewritten)"
elif [[ -f "$shipped" ]]; then
  source_conf=$shipped
  echo "    nginx configuration: the shipped $shipped (listen, certificate and upstream"
  echo "    port rewritten for loopback; the port-80 redirect block left out)"
else
  source_conf="$bench/nginx-minimal.conf"
  echo "    nginx configuration: $shipped is missing; using the minimal stand-in $source_conf"
fi
baseline_path=/bench-nginx-only noop_path=/bench-noop-upstream
python3 "$bench/nginx-conf.py" "$source_conf" "$work/nginx/tq-collect.conf" \
  --tls-port "$tls_port" --upstream-port "$port" --cert "$work/tls.pem" --key "$work/tls.key" \
  --baseline-path "$baseline_path" --noop-port "$noop_port" --noop-path "$noop_path" \
  >"$work/nginx/removed.txt"
limits_removed=$(grep -c '^removed: ' "$work/nginx/removed.txt" || true)
if ((limits_removed)); then
  echo "    PER-ADDRESS LIMITS REMOVED for this run (every benchmark client is 127.0.0.1):"
  sed 's/^removed: /      /' "$work/nginx/removed.txt"
fi
{
  [[ $(id -u) == 0 ]] && echo "user root;"
  cat <<CONF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    access_log $work/nginx/access.log;
    client_body_temp_path $work/nginx/tmp/body;
    proxy_temp_path $work/nginx/tmp/proxy;
    include $work/nginx/tq-collect.conf;
}
CONF
} >"$work/nginx/nginx.conf"
"$nginx_bin" -t -q -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/test.log" ||
  { cat "$work/nginx/test.log" >&2; fail "nginx rejects the configuration"; }
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' 2>>"$work/nginx/error.log" &
nginx_pid=$!
started_pids+=("$nginx_pid")
wait_for_port "$tls_port" 10 && wait_for_port "$noop_port" 10 ||
  { cat "$work/nginx/error.log" >&2; fail "nginx did not listen"; }
echo "    nginx $(nproc) workers (auto) on 127.0.0.1:$tls_port, do-nothing upstream on" \
  "127.0.0.1:$noop_port; certificate: self-signed ECDSA P-256"
protocol=$(openssl s_client -connect "127.0.0.1:$tls_port" -servername zgloszenia.tq.example -brief \
  </dev/null 2>&1 | sed -n 's/^Protocol version: //p')
echo "    negotiated: ${protocol:-?} (wrk uses the same OpenSSL defaults)"

configs=(nginx noop collect)
declare -A label=([nginx]="(1) nginx answers return 200" [noop]="(2) nginx -> do-nothing upstream"
  [collect]="(3) nginx -> tq-collect")
declare -A url=([nginx]="https://127.0.0.1:$tls_port$baseline_path"
  [noop]="https://127.0.0.1:$tls_port$noop_path" [collect]="https://127.0.0.1:$tls_port/")
declare -A upstream_port=([nginx]=0 [noop]=$noop_port [collect]=$port)
for config in "${configs[@]}"; do
  code=$(curl -sk -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' \
    --data "{\"sha256\":\"$(printf '%064x' 1)\"}" "${url[$config]}")
  [[ $code == 200 ]] || fail "probe of ${label[$config]}: answer $code"
done
tls_run() { run_wrk "$2" "${url[$1]}" close "$3" "${upstream_port[$1]}"; }  # CONFIG NAME SECONDS
rate_ratio() { calc "round($(field "$1" rps) / $(field "$2" rps), 3)"; }     # FILE FILE

echo "    warm-up ${warmup} s each, then $rounds round(s) of the three, ${duration} s each, in a rotating order"
for config in "${configs[@]}"; do tls_run "$config" "tls-warm-$config" "$warmup"; done
round_ratios=""
for ((round = 1; round <= rounds; round++)); do
  for ((i = 0; i < 3; i++)); do
    config=${configs[(round - 1 + i) % 3]}
    sleep 1
    tls_run "$config" "tls-$config-$round" "$duration"
    echo "    round $round, ${label[$config]}: $(describe "$work/wrk-tls-$config-$round.txt")"
  done
  ratio=$(rate_ratio "$work/wrk-tls-collect-$round.txt" "$work/wrk-tls-noop-$round.txt")
  round_ratios+="${round_ratios:+ }$ratio"
  echo "    round $round: (3)/(2) rate $ratio"
done
if ((perf)); then
  sleep 1
  perf_start tls "$duration"
  tls_run collect tls-profiled "$duration"
  echo "    one more run of (3) under perf, not counted: $(describe "$work/wrk-tls-profiled.txt")"
  perf_report tls
fi
upstream_errors=$(grep -c -E 'upstream|connect\(\) failed' "$work/nginx/error.log" || true)
echo "    nginx error log lines about the upstreams: $upstream_errors"
declare -A sum
for config in "${configs[@]}"; do sum[$config]=$(summed "$work"/wrk-tls-"$config"-[0-9]*.txt); done

# ---------------------------------------------------------------- 2: keep-alive

say "2. keep-alive straight to tq-collect"
run_wrk keep-warm "http://127.0.0.1:$port/" keep "$warmup"
perf_start keep "$duration"
run_wrk keep "http://127.0.0.1:$port/" keep "$duration"
echo "    $(describe "$work/wrk-keep.txt")"
perf_report keep
sum_keep=$(summed "$work/wrk-keep.txt")
batches=$(value "$sum_keep" commits)
batch_rate=$(calc "round($batches / $(value "$sum_keep" seconds), 1)")
batch_size=$(value "$sum_keep" entries_per_commit)
keep_written=$(value "$sum_keep" bytes_per_entry)
echo "    checkpoints rows: +$batches ($batch_rate batches/s); entries: +$(value "$sum_keep" entries)" \
  "($batch_size per batch); written to storage by tq-collect: $keep_written bytes per entry"

# ---------------------------------------------------------------- 3: a million entries

if ((million)); then
  say "3. a log of 1,000,000 entries"
  target=1000000
  mkdir -p "$work/files"
  python3 - "$work/files" <<'PY'
import hashlib, os, sys
folder = sys.argv[1]
token = os.urandom(8).hex()
with open(os.path.join(folder, "..", "files.sha256"), "w") as sums:
    for i in range(1000):
        data = (f"// rozwiązanie {i} ({token})\n#include <cstdio>\n"
                f"int main() {{ std::puts(\"{i}\"); }}\n").encode()
        with open(os.path.join(folder, f"solution-{i:04d}.cpp"), "wb") as f:
            f.write(data)
        sums.write(hashlib.sha256(data).hexdigest() + "\n")
PY
  registered=$(python3 "$bench/helper.py" register "$work/files.sha256" "http://127.0.0.1:$port/" --connections 16) ||
    fail "registering the 1,000 files: $registered"
  echo "    1,000 files registered first: $registered"

  fill_start=$(date +%s.%N)
  fill_start_count=$(python3 "$bench/helper.py" count "http://127.0.0.1:$port/")
  fill_written=$(written)
  echo "$fill_start $fill_start_count $fill_written" >"$work/fill-progress.txt"
  for round in 1 2 3 4 5; do
    have=$(python3 "$bench/helper.py" count "http://127.0.0.1:$port/")
    ((have < target)) || break
    missing_entries=$((target - have))
    echo "    round $round: $have entries, sending $missing_entries more (keep-alive, $connections connections)"
    wrk -t"$threads" -c"$connections" -d3600s --timeout 10s --latency -s "$bench/post-distinct.lua" \
      "http://127.0.0.1:$port/" -- "$(tag)" keep "$missing_entries" "$threads" >"$work/wrk-fill-$round.txt" 2>&1 &
    wrk_pid=$!
    started_pids+=("$wrk_pid")
    # wrk waits out its whole duration even when every thread has stopped:
    # interrupt it (it then reports) once the log is full or stops growing.
    last=-1 still=0
    while kill -0 "$wrk_pid" 2>/dev/null; do
      sleep 2
      now=$(python3 "$bench/helper.py" count "http://127.0.0.1:$port/" || echo "$last")
      echo "$(date +%s.%N) $now $(written)" >>"$work/fill-progress.txt"
      if ((now >= target)); then break; fi
      if ((now == last)); then still=$((still + 1)); else still=0; fi
      ((still < 15)) || { echo "    the log stopped growing at $now" >&2; break; }
      last=$now
    done
    kill -INT "$wrk_pid" 2>/dev/null || true
    wait "$wrk_pid" 2>/dev/null || true
    echo "      $(grep '^BENCH' "$work/wrk-fill-$round.txt" | cut -d' ' -f2-10)"
  done
  fill_end=$(date +%s.%N)
  final_count=$(python3 "$bench/helper.py" count "http://127.0.0.1:$port/")
  final_rows=$(rows entries)
  fill_seconds=$(calc "round($fill_end - $fill_start, 1)")
  fill_rate=$(calc "round(($final_count - $fill_start_count) / ($fill_end - $fill_start))")
  fill_bytes=$(calc "round(($(written) - $fill_written) / max(1, $final_count - $fill_start_count))")
  # The rate and the bytes written per entry as the log grows, per 100,000 entries.
  python3 - "$work/fill-progress.txt" <<'PY' | sed 's/^/    /'
import sys
points = [tuple(float(v) for v in line.split()) for line in open(sys.argv[1]) if line.strip()]
print("fill by size: entries from-to    entries/s  bytes written/entry")
mark = 0
while mark < len(points):
    t0, n0, w0 = points[mark]
    end = next((i for i in range(mark + 1, len(points)) if points[i][1] >= (n0 // 100000 + 1) * 100000), None)
    if end is None:
        break
    t1, n1, w1 = points[end]
    if t1 > t0 and n1 > n0:
        print(f"  {int(n0):>7} - {int(n1):>7}  {(n1 - n0) / (t1 - t0):>9.0f}  {(w1 - w0) / (n1 - n0):>10.0f}")
    mark = end
PY
  echo "    GET /checkpoint size: $final_count; entries rows: $final_rows; filled in $fill_seconds s ($fill_rate entries/s, $fill_bytes bytes written per entry)"
  ((final_count >= target)) || fail "the log has only $final_count entries"

  size_of() { [[ -f "$1" ]] && stat -c %s "$1" || echo 0; }
  mib() { calc "round($1 / 1048576, 1)"; }
  db_bytes=$(size_of "$db") wal_bytes=$(size_of "$db-wal") shm_bytes=$(size_of "$db-shm")
  echo "    database while serving: db $(mib "$db_bytes") MiB + wal $(mib "$wal_bytes") MiB + shm $(mib "$shm_bytes") MiB"
  sqlite3 "$db" "SELECT 'rows: entries ' || (SELECT count(*) FROM entries) || ', nodes ' ||
    (SELECT count(*) FROM nodes) || ', checkpoints ' || (SELECT count(*) FROM checkpoints)" | sed 's/^/    /'

  # Proofs of 20 entries spread over the whole log, each on a new connection.
  sqlite3 "$db" "SELECT lower(hex(sha256)) FROM entries WHERE idx IN ($(python3 -c \
    "print(','.join(str(i * ($final_rows - 1) // 19) for i in range(20)))")) ORDER BY idx" >"$work/proof-sums.txt"
  : >"$work/proof-times.txt"
  bad_proofs=0
  while read -r sum; do
    result=$(curl -s -o "$work/proof.txt" -w '%{http_code} %{time_total}' "http://127.0.0.1:$port/proof/$sum")
    [[ ${result% *} == 200 ]] || bad_proofs=$((bad_proofs + 1))
    echo "${result#* }" >>"$work/proof-times.txt"
  done <"$work/proof-sums.txt"
  proof_stats=$(python3 "$bench/helper.py" stats "$work/proof-times.txt")
  echo "    GET /proof/<sha256> x20 (one per connection, curl time_total): $proof_stats; non-200: $bad_proofs"
  : >"$work/checkpoint-times.txt"
  for _ in $(seq 20); do
    curl -s -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$port/checkpoint" >>"$work/checkpoint-times.txt"
  done
  checkpoint_stats=$(python3 "$bench/helper.py" stats "$work/checkpoint-times.txt")
  echo "    GET /checkpoint x20: $checkpoint_stats"
  # One proof of a registered file, checked offline against the file itself.
  first_file="$work/files/solution-0000.cpp"
  curl -s -o "$work/file-proof.txt" "http://127.0.0.1:$port/proof/$(head -n 1 "$work/files.sha256")"
  check_line=$("$collect" check "$work/file-proof.txt" --vkey "$work/log.vkey" "$first_file") ||
    fail "tq-collect check: $check_line"
  echo "    tq-collect check of one file's proof: ${check_line:0:60}..."

  stop_start=$(date +%s.%N)
  stop_collect
  stop_seconds=$(calc "round($(date +%s.%N) - $stop_start, 2)")
  db_closed=$(size_of "$db") wal_closed=$(size_of "$db-wal")
  echo "    SIGTERM to exit: $stop_seconds s; after it: db $(mib "$db_closed") MiB + wal $(mib "$wal_closed") MiB ($(du -k "$db" | cut -f1) KiB allocated)"
  restart_start=$(date +%s.%N)
  start_collect 120
  restart_seconds=$(calc "round($(date +%s.%N) - $restart_start, 2)")
  echo "    restart on the million-entry database, until it listens: $restart_seconds s"
  stop_collect

  timed() {  # timed NAME COMMAND...: GNU time's figures into $work/time-NAME.txt
    local name=$1; shift
    local status=0
    /usr/bin/time -v -o "$work/time-$name.txt" "$@" >"$work/$name.log" 2>&1 || status=$?
    echo "$status"
  }
  time_field() { sed -n "s/^[[:space:]]*$2: //p" "$work/time-$1.txt"; }
  if ((perf)); then  # 20 s of the audit's profile, from its start
    ( sleep 0.5; audit_pid=$(pgrep -n -f "tq-collect audit --db $db" || true)
      [[ -n "$audit_pid" ]] && perf record -F 199 --call-graph dwarf,16384 -p "$audit_pid" \
        -o "$work/perf-audit.data" -- sleep 20 >"$work/perf-audit.log" 2>&1 ) &
    perf_pid=$!
    started_pids+=("$perf_pid")
  fi
  audit_status=$(timed audit "$collect" audit --db "$db" --vkey "$work/log.vkey")
  echo "    audit: exit $audit_status, wall $(time_field audit 'Elapsed (wall clock) time (h:mm:ss or m:ss)'), user $(time_field audit 'User time (seconds)') s, sys $(time_field audit 'System time (seconds)') s, peak RSS $(time_field audit 'Maximum resident set size (kbytes)') KiB"
  echo "      $(tail -n 1 "$work/audit.log")"
  if ((perf)); then
    wait "$perf_pid" 2>/dev/null || true
    if [[ -s "$work/perf-audit.data" ]]; then echo "    profile of the audit's first 20 s:"; perf_report audit; fi
  fi
  verify_status=$(timed verify "$collect" verify --db "$db" --vkey "$work/log.vkey" --closes 2099-01-01T00:00:00Z "$work"/files/solution-*.cpp)
  verified=$(grep -c 'zgłoszono w terminie' "$work/verify.log" || true)
  echo "    verify of 1,000 files: exit $verify_status, $verified in time, wall $(time_field verify 'Elapsed (wall clock) time (h:mm:ss or m:ss)'), user $(time_field verify 'User time (seconds)') s, peak RSS $(time_field verify 'Maximum resident set size (kbytes)') KiB"
fi

# ---------------------------------------------------------------- summary

say "summary ($(nproc) cores; CPU idle before the runs $idle_before%; load average at the end $(cut -d' ' -f1-3 /proc/loadavg))"
row() { printf '  %-58s %s\n' "$1" "$2"; }
row "measure" "value"
row "----------------------------------------------------------" "------------------------------"
((limits_removed == 0)) || row "nginx: per-address limits removed for the run" "$limits_removed directives (listed in section 1)"
for config in "${configs[@]}"; do
  s=${sum[$config]}
  row "${label[$config]}: requests/s" "$(value "$s" rps)  ($(value "$s" requests) in $(value "$s" seconds) s, $(value "$s" runs) runs)"
  row "  p50 / p99 latency" "$(value "$s" p50_ms) / $(value "$s" p99_ms) ms"
  row "  non-200 / socket errors" "$(value "$s" non200) / $(value "$s" socket_errors)"
  row "  CPU us/request wrk, nginx, tq-collect" "$(value "$s" wrk_us), $(value "$s" nginx_us), $(value "$s" collect_us) (machine idle $(value "$s" idle_pct)%)"
done
s=${sum[collect]}
cpu_per_entry=$(value "$s" collect_us_per_entry) bytes_per_entry=$(value "$s" bytes_per_entry)
row "(3) tq-collect CPU per registration (user+sys)" "${cpu_per_entry:-?} us  ($(value "$s" collect_cpu) s over $(value "$s" entries) entries added)"
row "(3) written to storage per entry (write_bytes)" "${bytes_per_entry:-?} bytes  ($(value "$s" written) bytes in all)"
row "(3) entries per commit" "$(value "$s" entries_per_commit)  (+$(value "$s" commits) checkpoints rows)"
row "(2) / (3) upstream connections nginx closed" "$(value "${sum[noop]}" waits) / $(value "$s" waits)  (TIME-WAIT sockets begun in the runs)"
ratio_collect_noop=$(calc "round($(value "$s" rps) / $(value "${sum[noop]}" rps), 3)")
row "rate (3)/(2): tq-collect / do-nothing upstream" "$ratio_collect_noop  (each round: $round_ratios)"
row "rate (2)/(1): the proxy hop" "$(calc "round($(value "${sum[noop]}" rps) / $(value "${sum[nginx]}" rps), 3)")"
row "rate (3)/(1): tq-collect / nginx alone" "$(calc "round($(value "$s" rps) / $(value "${sum[nginx]}" rps), 3)")"
row "keep-alive, straight to tq-collect: requests/s" "$(value "$sum_keep" rps)  ($(value "$sum_keep" requests) in $(value "$sum_keep" seconds) s)"
row "  p50 / p99 latency" "$(value "$sum_keep" p50_ms) / $(value "$sum_keep" p99_ms) ms"
row "  non-200 / socket errors" "$(value "$sum_keep" non200) / $(value "$sum_keep" socket_errors)"
row "  batches (fsyncs) per second" "$batch_rate  (+$batches checkpoints rows)"
row "  entries per batch / bytes written per entry" "$batch_size / $keep_written"
if ((million)); then
  row "1M: fill rate (keep-alive, with the 1,000 files)" "$fill_rate entries/s over $fill_seconds s"
  row "1M: entries (GET /checkpoint size)" "$final_count"
  row "1M: db + wal while serving" "$(mib "$db_bytes") + $(mib "$wal_bytes") MiB"
  row "1M: db + wal after SIGTERM" "$(mib "$db_closed") + $(mib "$wal_closed") MiB"
  row "1M: GET /proof median (min / max), 20 entries" "$(sed -n 's/.*median_ms=\([^ ]*\).*/\1/p' <<<"$proof_stats") ms ($(sed -n 's/.*min_ms=\([^ ]*\).*/\1/p' <<<"$proof_stats") / $(sed -n 's/.*max_ms=\([^ ]*\).*/\1/p' <<<"$proof_stats"))"
  row "1M: GET /checkpoint median, 20 requests" "$(sed -n 's/.*median_ms=\([^ ]*\).*/\1/p' <<<"$checkpoint_stats") ms"
  row "1M: restart until listening" "$restart_seconds s"
  row "1M: audit wall / peak RSS" "$(time_field audit 'Elapsed (wall clock) time (h:mm:ss or m:ss)') / $(time_field audit 'Maximum resident set size (kbytes)') KiB (exit $audit_status)"
  row "1M: verify 1,000 files wall / peak RSS" "$(time_field verify 'Elapsed (wall clock) time (h:mm:ss or m:ss)') / $(time_field verify 'Maximum resident set size (kbytes)') KiB ($verified in time)"
fi
echo "  (rates are all requests over all seconds of a configuration's runs; p50 and p99"
echo "   are wrk's, the medians of the runs' own, from a request's first byte to its"
echo "   answer, so without the TCP and TLS handshakes before each TLS request)"

say "goals (figures of (3) unless named)"
goal() {  # goal TEXT FIGURE CONDITION: CONDITION is Python after the figure, e.g. "<= 90"
  local verdict=misses
  [[ -n $2 ]] && [[ $(calc "$2 $3") == True ]] && verdict=meets
  printf '  %-6s %-52s %s\n' "$verdict" "$1" "${2:-no figure}"
}
goal "tq-collect >= 0.85 of the do-nothing upstream's rate" "$ratio_collect_noop" ">= 0.85"
goal "<= 90 us CPU per registration" "$cpu_per_entry" "<= 90"
goal "<= 1 KiB (1,024 bytes) written per entry" "$bytes_per_entry" "<= 1024"
if ((connections == 64)); then
  goal "p99 < 30 ms at 64 connections" "$(value "$s" p99_ms)" "< 30"
else
  printf '  %-6s %-52s %s\n' "-" "p99 < 30 ms at 64 connections" "not judged: this run had $connections"
fi
