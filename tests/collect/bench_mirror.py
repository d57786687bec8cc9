#!/usr/bin/env python3
"""Benchmark: a mirror's peak memory and speed on a first copy.

    bench_mirror.py --collect PATH [--mirror PATH ...] [--sizes 10000,50000]

Runs in a private mount+network namespace like the end-to-end cases (needs
root). Grows one log (served by --collect) to each size in turn, over 32
keep-alive connections, and at each size makes a new copy with every
--mirror program (default: --collect) over plain HTTP on loopback, under
/usr/bin/time -v. Prints the peak resident set and the entries a second.
Figures from a shared machine: compare them with each other.
"""

import argparse
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness as h  # noqa: E402
import run_tiles as rt  # noqa: E402



def first_copy(ctx, program, vkey, db):
    started = time.monotonic()
    r = subprocess.run(["/usr/bin/time", "-v", program, "mirror", "--from",
                        "http://127.0.0.1:%d" % h.PORT, "--vkey", vkey.text,
                        "--db", ctx.path(db), "--once"], capture_output=True, timeout=3600)
    took = time.monotonic() - started
    err = r.stderr.decode("utf-8", "replace")
    ctx.require(r.returncode == 0, "mirror with %s: %s" % (program, err))
    size = int(re.search(r"rozmiar (\d+)", err).group(1))
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", err).group(1))
    print("%-40s %7d entries: peak RSS %7.1f MiB, %5.1f s, %6.0f entries a second"
          % (program, size, peak / 1024, took, size / took), flush=True)


def bench(ctx, sizes, programs):
    _, vkey = ctx.keygen()
    ctx.serve()
    held = 0
    for size in sizes:
        if size > held:
            rt.post_many(ctx, vkey, size - held, workers=32)
            held = size
        for number, program in enumerate(programs):
            first_copy(ctx, program, vkey, "copy-%d-%d.db" % (size, number))


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--collect", required=True)
    p.add_argument("--mirror", action="append", default=[])
    p.add_argument("--sizes", default="10000,50000")
    args = p.parse_args(argv)
    args.collect = os.path.abspath(args.collect)
    args.mirror = [os.path.abspath(m) for m in args.mirror] or [args.collect]
    sizes = sorted(int(s) for s in args.sizes.split(","))
    return h.run_bench(__file__, argv, args, "mirror", lambda ctx: bench(ctx, sizes, args.mirror))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
