#!/usr/bin/env python3
"""Times one whole submission, process start to answer printed, against the
local HTTPS peer, beside the curl command posting the same body there.

    bench_submit.py --binary PATH [--runs N]

Runs in its own mount+network namespace like the network tests (needs root).
"""

import argparse
import hashlib
import os
import select
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_case  # noqa: E402  (peers, namespace set-up, prompt texts)

INSIDE = "TQ_BENCH_NAMESPACE"
ANSWER = "przyjęto"


def time_program(binary, env, folder, fixture):
    """Seconds from start until the answer line is printed."""
    started = time.monotonic()
    proc = subprocess.Popen([binary, fixture], cwd=folder, env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    seen, answered_at = b"", None
    answers = [(run_case.CONTEST_PROMPT, b"t\n"), (run_case.SEND_PROMPT, b"t\n")]
    while answered_at is None:
        select.select([proc.stdout], [], [], 35)
        chunk = os.read(proc.stdout.fileno(), 65536)
        if not chunk:
            break
        seen += chunk
        for prompt, reply in list(answers):
            if seen.endswith(prompt):
                proc.stdin.write(reply)
                proc.stdin.flush()
                answers.remove((prompt, reply))
        if ("OK! Odpowiedź serwera: " + ANSWER + "\n").encode() in seen:
            answered_at = time.monotonic()
    proc.stdin.write(b"\n")
    proc.stdin.close()
    proc.wait(timeout=35)
    if answered_at is None:
        raise SystemExit("the program printed no answer:\n" + seen.decode(errors="replace"))
    return answered_at - started


def time_curl(env, body):
    started = time.monotonic()
    out = subprocess.run(["curl", "-s", "--cacert", env["SSL_CERT_FILE"], "-H",
                          "Content-Type: application/json", "--data-binary", body,
                          "https://zgloszenia.tq.example/"], capture_output=True, env=env)
    took = time.monotonic() - started
    if out.stdout.decode() != ANSWER:
        raise SystemExit("curl got %r" % out.stdout)
    return took


def summary(name, samples):
    return "%-10s median %6.2f ms  mean %6.2f ms  min %6.2f ms  (%d runs)" % (
        name, statistics.median(samples) * 1000, statistics.mean(samples) * 1000,
        min(samples) * 1000, len(samples))


def inside(args):
    with tempfile.TemporaryDirectory(prefix="tq-bench-") as tmp:
        certs = os.path.join(tmp, "certs")
        subprocess.run(["sh", os.path.join(run_case.PEERS, "make_certs.sh"), certs], check=True,
                       capture_output=True)
        run_case.isolate(tmp)
        peers = run_case.Peers(tmp, certs)
        try:
            peers.https("https", 443, {"/": {"status": 200, "body": ANSWER}}, cert="server")
            env = dict(os.environ, SSL_CERT_FILE=os.path.join(certs, "ca.pem"))
            for name in ("HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"):
                env.pop(name, None)
            fixture = os.path.join(tmp, "solution.cpp")
            with open(fixture, "wb") as f:
                f.write(os.urandom(200000))
            with open(fixture, "rb") as f:
                body = '{"sha256":"%s"}' % hashlib.sha256(f.read()).hexdigest()
            for _ in range(3):  # warm-up
                time_program(args.binary, env, tmp, fixture)
                time_curl(env, body)
            program = [time_program(args.binary, env, tmp, fixture) for _ in range(args.runs)]
            curl = [time_curl(env, body) for _ in range(args.runs)]
        finally:
            peers.stop()
    print("submission to a local HTTPS peer (HTTP/1.1, TLS 1.3):")
    print("  " + summary("tq-submit", program))
    print("  " + summary("curl", curl))
    print("  ratio of medians: %.2f" % (statistics.median(program) / statistics.median(curl)))
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--runs", type=int, default=50)
    args = parser.parse_args()
    if os.environ.get(INSIDE):
        return inside(args)
    env = dict(os.environ, **{INSIDE: "1"})
    return subprocess.run(["unshare", "--mount", "--net", "--", sys.executable,
                           os.path.abspath(__file__), "--binary", os.path.abspath(args.binary),
                           "--runs", str(args.runs)], env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
