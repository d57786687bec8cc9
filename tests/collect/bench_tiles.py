#!/usr/bin/env python3
"""Benchmark: what serving tiles costs the log's writer, and how fast a
mirror copies a log.

    bench_tiles.py --collect PATH --certs DIR [--entries N] [--readers K]

Runs in a private mount+network namespace like the end-to-end cases (needs
root). Prints, for N registrations over 16 keep-alive connections:
  - registrations a second and disk bytes written per registration by
    tq-collect (/proc/PID/io), without and then with K threads fetching
    full and partial tiles as fast as they can;
  - a mirror's entries a second, from scratch, over HTTPS through the
    shipped nginx (tile cache cold, then warm) and over plain HTTP.
Figures from a shared machine: compare them with each other.
"""

import argparse
import http.client
import os
import re
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness as h  # noqa: E402
import run_tiles as rt  # noqa: E402



def written_bytes(pid):
    with open("/proc/%d/io" % pid) as f:
        return int(re.search(r"^write_bytes: (\d+)", f.read(), re.M).group(1))


def registrations(ctx, server, vkey, count, readers):
    stop = threading.Event()
    fetched = [0]

    def read_tiles(n):
        conn = http.client.HTTPConnection("127.0.0.1", h.PORT, timeout=30)
        i = n
        paths = rt.tiles_of(h.checkpoint(ctx, vkey).size)
        while not stop.is_set():
            if i % 50 == 0:  # follow the growing log now and then
                paths = rt.tiles_of(h.checkpoint(ctx, vkey).size)
            h.request("GET", paths[i % len(paths)], conn=conn)
            fetched[0] += 1
            i += 7
        conn.close()

    threads = [threading.Thread(target=read_tiles, args=(n,)) for n in range(readers)]
    before = written_bytes(server.proc.pid)
    started = time.monotonic()
    for t in threads:
        t.start()
    rt.post_many(ctx, vkey, count, workers=16)
    took = time.monotonic() - started
    stop.set()
    for t in threads:
        t.join()
    wrote = written_bytes(server.proc.pid) - before
    print("%6d registrations, %d tile readers: %7.0f a second, %6.0f bytes written each, "
          "%d tiles served (%.0f a second)"
          % (count, readers, count / took, wrote / count, fetched[0], fetched[0] / took))


def mirror_rate(ctx, url, vkey, db, env=None):
    started = time.monotonic()
    status, err = rt.mirror(ctx, url, vkey, db, env=env)
    took = time.monotonic() - started
    ctx.require(status == 0, "mirror: %s" % err)
    size = int(re.search(r"rozmiar (\d+)", err).group(1))
    print("mirror of %d entries from %s into a new copy: %.1f s, %.0f entries a second"
          % (size, url, took, size / took))


def bench(ctx, entries, readers):
    _, vkey = ctx.keygen()
    server = ctx.serve()
    h.start_nginx(ctx)
    registrations(ctx, server, vkey, entries, 0)
    registrations(ctx, server, vkey, entries, readers)
    registrations(ctx, server, vkey, entries, 0)
    env = {"SSL_CERT_FILE": os.path.join(ctx.args.certs, "ca.pem")}
    https = "https://%s/" % h.HOST
    mirror_rate(ctx, https, vkey, "cold.db", env)
    mirror_rate(ctx, https, vkey, "warm.db", env)
    mirror_rate(ctx, "http://127.0.0.1:%d" % h.PORT, vkey, "direct.db")


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--collect", required=True)
    p.add_argument("--certs", required=True)
    p.add_argument("--entries", type=int, default=10000)
    p.add_argument("--readers", type=int, default=4)
    args = p.parse_args(argv)
    args.collect, args.certs = os.path.abspath(args.collect), os.path.abspath(args.certs)
    return h.run_bench(__file__, argv, args, "tiles",
                       lambda ctx: bench(ctx, args.entries, args.readers))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
