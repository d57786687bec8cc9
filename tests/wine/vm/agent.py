#!/usr/bin/env python3
"""Runs the host's commands inside the emulated machine, one at a time.

    agent.py EXCHANGE

The host (vm.py) puts a request in EXCHANGE/requests/NAME.json:
{"argv": [...], "env": {...}, "copy": [[FROM, TO], ...], "timeout": S}. The
agent copies each FROM (a file on a read-only share) to TO on the guest's own
file system, unless TO is there already (a program run straight from the 9p
share crashed at start, with zeroed pages), runs argv, and answers with
EXCHANGE/results/NAME.out, NAME.err and, last, NAME.json: {"status": N,
"seconds": S}. EXCHANGE/stop, or no request for --idle seconds, ends it.

A command may set the machine's clock (bin/faketime does, for a case's
instant): after each request the clock is put back where it would be had
nobody touched it.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import time


def copy_in(pairs):
    for source, target in pairs:
        if os.path.exists(target):
            continue
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(source, target + ".part")
        os.chmod(target + ".part", 0o755)
        os.rename(target + ".part", target)


def run_request(path, results, base_env):
    name = os.path.basename(path)[:-len(".json")]
    with open(path) as f:
        request = json.load(f)
    os.unlink(path)
    started = time.monotonic()
    out_path = os.path.join(results, name + ".out")
    err_path = os.path.join(results, name + ".err")
    status, note = None, ""
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        try:
            copy_in(request.get("copy", []))
            process = subprocess.Popen(request["argv"], env=dict(base_env, **request.get("env", {})),
                                       cwd=request.get("cwd", "/tmp"), stdin=subprocess.DEVNULL,
                                       stdout=out, stderr=err, start_new_session=True)
            try:
                status = process.wait(timeout=request.get("timeout", 600))
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
                note = "killed after %s s" % request.get("timeout", 600)
                status = -9
        except OSError as exc:
            note = "could not run %s: %s" % (request["argv"][0], exc)
            status = 127
    answer = {"status": status, "seconds": round(time.monotonic() - started, 3), "note": note}
    with open(os.path.join(results, name + ".json.part"), "w") as f:
        json.dump(answer, f)
    os.rename(os.path.join(results, name + ".json.part"), os.path.join(results, name + ".json"))


def restore_clock(offset):
    """Puts the real-time clock back at monotonic time + offset if a request
    moved it."""
    wanted = time.monotonic() + offset
    if abs(time.time() - wanted) > 1:
        time.clock_settime(time.CLOCK_REALTIME, wanted)


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("exchange")
    p.add_argument("--idle", type=float, default=1200,
                   help="seconds without a request after which the machine stops")
    args = p.parse_args(argv)
    requests = os.path.join(args.exchange, "requests")
    results = os.path.join(args.exchange, "results")
    os.makedirs(results, exist_ok=True)
    base_env = dict(os.environ)
    clock_offset = time.time() - time.monotonic()
    # Idle time is counted in polls, not read from a clock that requests set.
    polls, idle_polls = 0, int(args.idle / 0.1)
    while not os.path.exists(os.path.join(args.exchange, "stop")):
        try:
            waiting = sorted(n for n in os.listdir(requests) if n.endswith(".json"))
        except FileNotFoundError:
            waiting = []
        if not waiting:
            polls += 1
            if polls > idle_polls:
                print("agent.py: no request for %d s, stopping" % args.idle, flush=True)
                break
            time.sleep(0.1)
            continue
        for name in waiting:
            run_request(os.path.join(requests, name), results, base_env)
            restore_clock(clock_offset)
        polls = 0
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
