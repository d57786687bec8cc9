#!/usr/bin/env python3
"""Benchmark: the log's database bytes per registration, for the free-disk
alert of deploy/prometheus/tq-collect-log.rules.yml.

    bench_disk.py --collect PATH [--count 5000]

Runs in a private mount+network namespace like the end-to-end cases (needs
root), each log on a tmpfs of its own. Registers --count fresh checksums one
at a time (each its own commit and checkpoint: the most a registration
costs), then as many over 32 connections (commits shared), and prints the
database's growth (with its write-ahead log, once serve has stopped and
folded it in) per registration. With two and with three witnesses it also
prints the bytes of one kept cosigned checkpoint (SQLite's dbstat), which
holds the log's line and one line of each witness: a log whose
registrations come more than a second apart keeps one per registration.
"""

import argparse
import os
import sqlite3
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness as h  # noqa: E402
import run_tiles as rt  # noqa: E402
import run_witnessed as rwd  # noqa: E402



def on_disk(db):
    return sum(os.stat(p).st_size for p in (db, db + "-wal") if os.path.exists(p))


def fresh_log(ctx, name):
    folder = ctx.path(name)
    os.makedirs(folder)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2g", "tmpfs", folder], check=True)
    db = os.path.join(folder, "log.db")
    ctx.init(db)
    return db


def growth(ctx, vkey, name, count, workers):
    db = fresh_log(ctx, name)
    empty = on_disk(db)
    server = ctx.serve(db=db)
    rt.post_many(ctx, vkey, count, workers=workers)
    ctx.require(server.stop() == 0, "serve exit after SIGTERM")
    per = (on_disk(db) - empty) / count
    print("%-34s %6d registrations: %7.1f bytes each" % (name, count, per), flush=True)
    return per


def table_bytes(db, table, filled=False):
    """(bytes, rows) of one table and its indexes, from SQLite's dbstat: its
    pages, or (`filled`) only the bytes its rows take on them, which a few
    rows show without the granularity of whole pages."""
    column = "pgsize - unused" if filled else "pgsize"
    with sqlite3.connect("file:%s?mode=ro" % db, uri=True) as conn:
        used = conn.execute("SELECT SUM(%s) FROM dbstat WHERE name = ? OR name IN "
                            "(SELECT name FROM sqlite_master WHERE tbl_name = ?)" % column,
                            (table, table)).fetchone()[0]
        rows = conn.execute("SELECT COUNT(*) FROM %s" % table).fetchone()[0]
    return used, rows


def cosigned_row(ctx, witnesses, rounds):
    db = fresh_log(ctx, "witnessed%d" % len(witnesses))
    server = h.serve_witnessed(ctx, witnesses, quorum=2, db=db)
    for n in range(rounds):  # a round each, more than a second apart
        h.register_many(ctx, ctx.vkey, 1, "round %d %d" % (len(witnesses), n))
        h.wait_cosigned(ctx, witnesses, n + 1)
        time.sleep(1.1)
    ctx.require(server.stop() == 0, "serve exit after SIGTERM")
    used, rows = table_bytes(db, "cosigned")
    filled, _ = table_bytes(db, "cosigned", filled=True)
    print("%-34s %6d rows: %7.1f bytes each (%.1f of them filled)" % (
        "kept cosigned checkpoints (%d lines)" % len(witnesses), rows, used / rows,
        filled / rows), flush=True)
    return used / rows, filled / rows


def bench(ctx, count):
    witnesses = rwd.two_witnesses(ctx)  # also the log's key
    serial = growth(ctx, ctx.vkey, "one registration a commit", count, 1)
    growth(ctx, ctx.vkey, "32 clients at once", count, 32)
    two = cosigned_row(ctx, witnesses, 40)
    for w in witnesses:  # they hold that log now: three fresh ones for a fresh log
        w.server.stop()
    ports = h.WITNESS_PORTS + (h.THIRD_WITNESS_PORT,)
    three = cosigned_row(ctx, [h.Witness(ctx, n + 3, port, ctx.vkey).start()
                               for n, port in enumerate(ports)], 40)
    print("%-34s %7.1f bytes" % ("each witness's line, filled", three[1] - two[1]))
    print("%-34s %7.1f bytes" % ("most a registration costs (2)", serial + two[0]))
    print("%-34s %7.1f bytes" % ("most a registration costs (3)", serial + three[0]))


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--collect", required=True)
    p.add_argument("--count", type=int, default=5000)
    args = p.parse_args(argv)
    args.collect = os.path.abspath(args.collect)
    return h.run_bench(__file__, argv, args, "disk", lambda ctx: bench(ctx, args.count))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
