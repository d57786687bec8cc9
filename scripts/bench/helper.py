#!/usr/bin/env python3
"""Small helpers for bench-collect.sh (standard library only).

  helper.py free-ports N
      N currently free TCP ports on 127.0.0.1, one a line.
  helper.py register LIST URL [--connections K]
      POSTs {"sha256":"..."} for every checksum in LIST (one a line) to URL over
      K keep-alive connections; every answer must be 200 and name its checksum.
      Prints "registered=N failed=M seconds=S".
  helper.py count URL
      The log size from GET URL/checkpoint (its second line).
  helper.py wrk-sum FILE...
      Adds up the BENCH lines of wrk runs (post-distinct.lua): total requests
      and seconds, the overall rate, the median over the runs of p50 and p99
      (ms), non-200 answers and socket errors. Prints key=value pairs.
  helper.py cpu PID...
      CPU seconds (user + system, all threads) used so far by these processes
      and by their living children (nginx's workers); "all" for the whole
      machine's "busy idle" tick counts from /proc/stat (two numbers).
  helper.py stats FILE
      min, median, p90 and max of the numbers in FILE (one a line), in ms
      when they are seconds.
"""
import http.client
import os
import socket
import statistics
import sys
import threading
import time
import urllib.parse


def free_ports(count):
    sockets = []
    try:
        for _ in range(count):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            sockets.append(s)
        for s in sockets:
            print(s.getsockname()[1])
    finally:
        for s in sockets:
            s.close()


def register(list_path, url, connections):
    checksums = [line.strip() for line in open(list_path) if line.strip()]
    parsed = urllib.parse.urlsplit(url)
    lock = threading.Lock()
    position = [0]
    failures = []

    def worker():
        conn = http.client.HTTPConnection(parsed.hostname, parsed.port, timeout=60)
        while True:
            with lock:
                if position[0] >= len(checksums):
                    break
                checksum = checksums[position[0]]
                position[0] += 1
            body = '{"sha256":"%s"}' % checksum
            try:
                conn.request("POST", parsed.path or "/", body=body,
                             headers={"Content-Type": "application/json"})
                answer = conn.getresponse()
                text = answer.read().decode("utf-8", "replace")
                if answer.status != 200 or checksum not in text:
                    with lock:
                        failures.append(f"{checksum}: {answer.status} {text[:80]!r}")
            except (OSError, http.client.HTTPException) as error:
                with lock:
                    failures.append(f"{checksum}: {error}")
                conn.close()
                conn = http.client.HTTPConnection(parsed.hostname, parsed.port, timeout=60)
        conn.close()

    started = time.monotonic()
    threads = [threading.Thread(target=worker) for _ in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - started
    for failure in failures[:10]:
        print("failed:", failure, file=sys.stderr)
    print(f"registered={len(checksums) - len(failures)} failed={len(failures)} seconds={elapsed:.2f}")
    return 1 if failures else 0


def count(url):
    parsed = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(parsed.hostname, parsed.port, timeout=30)
    conn.request("GET", "/checkpoint")
    answer = conn.getresponse()
    text = answer.read().decode("utf-8", "replace")
    if answer.status != 200:
        print(f"GET /checkpoint: {answer.status}", file=sys.stderr)
        return 1
    print(text.split("\n")[1])
    return 0


def stats(path):
    values = sorted(float(line) for line in open(path) if line.strip())
    if not values:
        print("n=0")
        return 1
    p90 = values[min(len(values) - 1, int(round(0.9 * (len(values) - 1))))]
    ms = lambda v: f"{v * 1000:.2f}"
    print(f"n={len(values)} min_ms={ms(values[0])} median_ms={ms(statistics.median(values))} "
          f"p90_ms={ms(p90)} max_ms={ms(values[-1])}")
    return 0


def wrk_sum(paths):
    runs = []
    for path in paths:
        line = next((l for l in open(path) if l.startswith("BENCH ")), None)
        if line is None:
            print(f"{path}: no BENCH line", file=sys.stderr)
            return 1
        runs.append(dict(item.split("=", 1) for item in line.split()[1:]))
    total = sum(int(r["requests"]) for r in runs)
    seconds = sum(int(r["duration_us"]) for r in runs) / 1e6
    errors = sum(int(r[k]) for r in runs for k in ("connect_err", "read_err", "write_err", "timeout_err"))
    median_ms = lambda key: statistics.median(int(r[key]) for r in runs) / 1000
    print(f"requests={total} seconds={seconds:.2f} rps={total / seconds:.1f} "
          f"p50_ms={median_ms('p50_us'):.2f} p99_ms={median_ms('p99_us'):.2f} "
          f"non200={sum(int(r['non200']) for r in runs)} socket_errors={errors} runs={len(runs)}")
    return 0


def cpu(pids):
    ticks = os.sysconf("SC_CLK_TCK")
    if pids == ["all"]:
        fields = [int(v) for v in open("/proc/stat").readline().split()[1:]]
        idle = fields[3] + fields[4]  # idle and iowait
        print(f"{sum(fields[:8]) - idle} {idle}")
        return 0
    seen, total = set(), 0
    todo = list(pids)
    while todo:
        pid = todo.pop()
        if pid in seen:
            continue
        seen.add(pid)
        try:
            stat = open(f"/proc/{pid}/stat").read()
            fields = stat[stat.rindex(")") + 2:].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
            for task in os.listdir(f"/proc/{pid}/task"):
                for child in open(f"/proc/{pid}/task/{task}/children").read().split():
                    todo.append(child)
        except (OSError, ValueError):
            continue
    print(f"{total / ticks:.2f}")
    return 0


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    command, rest = sys.argv[1], sys.argv[2:]
    if command == "free-ports":
        free_ports(int(rest[0]))
        return 0
    if command == "register":
        connections = 16
        if "--connections" in rest:
            i = rest.index("--connections")
            connections = int(rest[i + 1])
            del rest[i:i + 2]
        return register(rest[0], rest[1], connections)
    if command == "count":
        return count(rest[0])
    if command == "wrk-sum":
        return wrk_sum(rest)
    if command == "cpu":
        return cpu(rest)
    if command == "stats":
        return stats(rest[0])
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main())
