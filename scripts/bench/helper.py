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
  helper.py snapshot DB COLLECT_PID NGINX_PID UPSTREAM_PORT SINCE
      The counters a run is measured by, as key=value pairs: CPU seconds
      (user + system, all threads) of tq-collect and of nginx with its
      workers, the machine's busy and idle ticks, tq-collect's write_bytes
      (/proc/PID/io), the log's size and its checkpoints rows (from DB), and
      the TIME-WAIT sockets towards UPSTREAM_PORT (0: none) that began in the
      last SINCE seconds (the connections nginx closed meanwhile).
  helper.py wrk-sum FILE...
      Adds up wrk runs (post-distinct.lua's BENCH line, bench-collect.sh's
      BEFORE/AFTER snapshots and WRK_CPU line): total requests and seconds,
      the overall rate, the median over the runs of p50 and p99 (ms), non-200
      answers, socket errors, CPU per request of wrk, nginx and tq-collect,
      the machine's idle share, and per entry added: tq-collect's CPU, bytes
      written, entries per commit. Prints key=value pairs.
  helper.py describe FILE...
      The same, in a few lines for a person.
  helper.py perf-threads N <REPORT
      From `perf report --stdio --children --sort pid,dso,sym -g none`: each
      thread's share of the samples and its top N functions, by self and by
      inclusive samples.
  helper.py stats FILE
      min, median, p90 and max of the numbers in FILE (one a line), in ms
      when they are seconds.
"""
import http.client
import os
import re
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


def cpu_seconds(pids):
    """User + system seconds of these processes (all threads) and their children."""
    ticks = os.sysconf("SC_CLK_TCK")
    seen, total = set(), 0
    todo = [str(pid) for pid in pids if str(pid) not in ("", "0")]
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
    return total / ticks


def machine_ticks():
    fields = [int(v) for v in open("/proc/stat").readline().split()[1:]]
    idle = fields[3] + fields[4]  # idle and iowait
    return sum(fields[:8]) - idle, idle


def written_bytes(pid):
    try:
        for line in open(f"/proc/{pid}/io"):
            if line.startswith("write_bytes:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def time_waits(port, since):
    """TIME-WAIT sockets towards 127.0.0.1:port (state 06 in /proc/net/tcp)
    that began in the last `since` seconds: Linux keeps each for 60 s and
    shows the clock ticks it has left."""
    if port == 0:
        return 0
    least_left = (60 - since) * os.sysconf("SC_CLK_TCK")
    count = 0
    for line in open("/proc/net/tcp").readlines()[1:]:
        fields = line.split()
        if (fields[3] == "06" and int(fields[2].split(":")[1], 16) == port
                and int(fields[5].split(":")[1], 16) > least_left):
            count += 1
    return count


def snapshot(db, collect_pid, nginx_pid, upstream_port, since):
    import sqlite3
    connection = sqlite3.connect(db, timeout=30)
    try:
        # The newest checkpoint's size is the log's size: what a client sees,
        # however the entries themselves are stored.
        entries, commits = connection.execute(
            "SELECT coalesce(max(size), 0), count(*) FROM checkpoints").fetchone()
    finally:
        connection.close()
    busy, idle = machine_ticks()
    print(f"collect_cpu={cpu_seconds([collect_pid]):.2f} nginx_cpu={cpu_seconds([nginx_pid]):.2f} "
          f"busy={busy} idle={idle} written={written_bytes(collect_pid)} entries={entries} "
          f"commits={commits} waits={time_waits(upstream_port, since)}")
    return 0


def read_run(path):
    """One wrk run's file: its BENCH values and what changed between the
    BEFORE and AFTER snapshots (empty when the file has none)."""
    bench, before, after, wrk_cpu = None, None, None, 0.0
    for line in open(path):
        words = line.split()
        pairs = lambda: dict(word.split("=", 1) for word in words[1:])
        if words[:1] == ["BENCH"]:
            bench = pairs()
        elif words[:1] == ["BEFORE"]:
            before = pairs()
        elif words[:1] == ["AFTER"]:
            after = pairs()
        elif words[:1] == ["WRK_CPU"]:
            wrk_cpu = sum(float(v) for v in words[1:])
    if bench is None:
        sys.exit(f"{path}: no BENCH line")
    change = {}
    if before and after:
        change = {key: float(after[key]) - float(before[key]) for key in before}
        change["wrk_cpu"] = wrk_cpu
    return bench, change


def summed(paths):
    runs = [read_run(path) for path in paths]
    benches = [bench for bench, _ in runs]
    total = sum(int(r["requests"]) for r in benches)
    seconds = sum(int(r["duration_us"]) for r in benches) / 1e6
    errors = sum(int(r[k]) for r in benches
                 for k in ("connect_err", "read_err", "write_err", "timeout_err"))
    median_ms = lambda key: statistics.median(int(r[key]) for r in benches) / 1000
    result = {
        "requests": total, "seconds": f"{seconds:.2f}", "rps": f"{total / seconds:.1f}",
        "p50_ms": f"{median_ms('p50_us'):.2f}", "p99_ms": f"{median_ms('p99_us'):.2f}",
        "non200": sum(int(r["non200"]) for r in benches), "socket_errors": errors,
        "runs": len(benches),
    }
    changes = [change for _, change in runs]
    if not all(changes):
        return result
    add = lambda key: sum(change[key] for change in changes)
    per_request = lambda key: round(add(key) / max(total, 1) * 1e6)
    entries = add("entries")
    result.update({
        "wrk_us": per_request("wrk_cpu"), "nginx_us": per_request("nginx_cpu"),
        "collect_us": per_request("collect_cpu"),
        "idle_pct": round(100 * add("idle") / max(1, add("busy") + add("idle"))),
        "entries": int(entries), "commits": int(add("commits")),
        "collect_cpu": f"{add('collect_cpu'):.2f}", "written": int(add("written")),
        "waits": int(add("waits")),
    })
    if entries > 0:
        result.update({
            "collect_us_per_entry": round(add("collect_cpu") / entries * 1e6),
            "bytes_per_entry": round(add("written") / entries),
            "entries_per_commit": f"{entries / max(1, add('commits')):.1f}",
        })
    return result


def wrk_sum(paths):
    print(" ".join(f"{key}={value}" for key, value in summed(paths).items()))
    return 0


def describe(paths):
    s = summed(paths)
    text = (f"{float(s['rps']):,.1f} req/s, p50 {s['p50_ms']} ms, p99 {s['p99_ms']} ms, "
            f"non-200 {s['non200']}, socket errors {s['socket_errors']}")
    if "wrk_us" in s:
        text += (f"\n      CPU per request: wrk {s['wrk_us']} us, nginx {s['nginx_us']} us, "
                 f"tq-collect {s['collect_us']} us; machine idle {s['idle_pct']}%")
    if "collect_us_per_entry" in s:
        text += (f"\n      entries +{s['entries']}: tq-collect {s['collect_us_per_entry']} us CPU and "
                 f"{s['bytes_per_entry']} bytes written each, {s['entries_per_commit']} per commit")
    print(text)
    return 0


def perf_threads(top):
    """Reads `perf report --stdio --children --sort pid,dso,sym -g none` on
    stdin; prints each thread's share of the samples and its top functions,
    by samples in the function itself (self) and with its callees (inclusive).
    Samples at addresses without a symbol are added up per library."""
    row = re.compile(r"^\s*([\d.]+)%\s+([\d.]+)%\s+(\d+):(\S*)\s+(\S+)\s+\[(.)\]\s+(.*?)\s*$")
    # Frames every thread has, which say nothing about where the time goes.
    frames = re.compile(r"^(_start|__libc_start_\w+|clone3?|start_thread|main|_M_invoke|"
                        r"__invoke_\w*|std::__invoke\w*|boost::)")
    threads = {}
    for line in sys.stdin:
        match = row.match(line)
        if not match:
            continue
        children, own, tid, command, library, _, symbol = match.groups()
        thread = threads.setdefault(tid, {"command": command, "self": {}, "inclusive": []})
        if symbol.startswith("0x"):
            symbol = f"({library}, no symbol)"
        elif not frames.match(symbol):
            thread["inclusive"].append((float(children), symbol))
        thread["self"][symbol] = thread["self"].get(symbol, 0.0) + float(own)
    if not threads:
        print("(no samples)")
        return 1
    short = lambda symbol: symbol if len(symbol) <= 100 else symbol[:97] + "..."
    listed = lambda pairs: "\n             ".join(f"{share:5.1f}%  {short(name)}" for share, name in pairs)
    for tid, thread in sorted(threads.items(), key=lambda item: -sum(item[1]["self"].values())):
        total = sum(thread["self"].values())
        if total < 1.0:
            continue
        by_self = sorted(((share, name) for name, share in thread["self"].items() if share > 0),
                         reverse=True)[:top]
        inclusive, seen = [], set()
        for share, name in sorted(thread["inclusive"], reverse=True):
            if name not in seen and len(inclusive) < top:
                seen.add(name)
                inclusive.append((share, name))
        print(f"thread {tid} ({thread['command']}): {total:.1f}% of all samples")
        print(f"  self:      {listed(by_self)}")
        print(f"  inclusive: {listed(inclusive)}")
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
    if command == "snapshot":
        return snapshot(rest[0], rest[1], rest[2], int(rest[3]), float(rest[4]))
    if command == "wrk-sum":
        return wrk_sum(rest)
    if command == "describe":
        return describe(rest)
    if command == "perf-threads":
        return perf_threads(int(rest[0]))
    if command == "stats":
        return stats(rest[0])
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main())
