#!/usr/bin/env python3
"""End-to-end cases for a log that its witnesses cosign: `serve --witness`
with two or three `tq-collect witness` processes, `check --witness`, a
stalled witness, a frozen one below the quorum, a forked log and a log
restored short.

    run_witnessed.py --collect PATH --go-cosig PATH CASE [CASE ...]
    run_witnessed.py --list        (lines: NAME TIMEOUT NEEDS_CERTS)

Each case in its own mount+network namespace, as harness.py runs them;
every role is its own process on loopback. Cosignatures are checked here
(tlog.py's Ed25519) and independently by the Go program on
golang.org/x/mod/sumdb (tests/go/cosig).
"""

import http.client
import http.server
import os
import signal
import statistics
import sys
import threading
import time

import harness as h
import tlog

OTHER_LOG_PORT = 8081
BEHIND_TEXT = ("Dziennik jest nieaktualny: świadkowie widzieli więcej wpisów. "
               "Rejestracja wstrzymana.")
METRICS_PORT = 9181
METRICS = ["--metrics", "127.0.0.1:%d" % METRICS_PORT]
HUGE_SIZE = 999999999

DRIVER = h.Driver(__file__, __doc__, "tq-witnessed", [
    h.Option("--collect", "the tq-collect program", required=True, exists=True),
    h.Option("--go-cosig", "the Go cosignature checker", required=True),
])
case = DRIVER.case


# ---------------------------------------------------------------- the parts

class HostileWitness:
    """A server of the test's own at a witness's address and under its key,
    answering every add-checkpoint as `mode` says: "larger" (409 with a size
    far above the log's, which nobody signed), "malformed" (200 with lines
    that are no cosignature, and 409 with a size that is no number), "slow"
    (an answer only after the log's 3 s timeout) or "error" (500); and,
    beyond MODES, in other words at each call: "error-varied" (500 with a
    new body) or "larger-growing" (409 with a new larger size)."""

    MODES = ("larger", "malformed", "slow", "error")

    def __init__(self, witness, mode):
        hostile = self
        self.witness, self.mode, self.calls = witness, mode, 0

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length") or 0))
                hostile.calls += 1
                status, kind, body = hostile.answer()
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                # Each call on a connection of its own: once closed, nothing answers.
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = h.HttpServer(witness.port, Handler)

    def answer(self):
        if self.mode == "error-varied":
            return 500, "text/plain", ("awaria nr %d\n" % self.calls).encode()
        if self.mode == "larger-growing":
            return 409, "text/x.tlog.size", b"%d\n" % (HUGE_SIZE + self.calls)
        if self.mode == "larger":
            return 409, "text/x.tlog.size", b"%d\n" % HUGE_SIZE
        if self.mode == "malformed":
            if self.calls % 2:
                return 200, "text/plain", "\u2014 nie podpis\n".encode()
            return 409, "text/x.tlog.size", b"12a\n"
        if self.mode == "slow":
            time.sleep(5)
            return 409, "text/x.tlog.size", b"0\n"
        return 500, "text/plain", b"awaria\n"

    def close(self):
        self.server.close()


def scrape_gauge(name, port=METRICS_PORT):
    r = h.request("GET", "/metrics", port=port)
    for line in r.body.decode().splitlines():
        if line.startswith(name + " "):
            return float(line.split()[1])
    return None


class Load:
    """A few clients posting fresh checksums over keep-alive connections,
    each receipt's index and arrival time kept, until stopped."""

    def __init__(self, ctx, clients=4, port=h.PORT, tag="load"):
        self.ctx, self.port, self.tag = ctx, port, tag
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.receipts = []   # (index, arrived, took, checksum)
        self.failures = []
        self.threads = [threading.Thread(target=self.client, args=(n,)) for n in range(clients)]
        for t in self.threads:
            t.start()

    def client(self, n):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        count = 0
        try:
            while not self.stopping.is_set():
                count += 1
                digest = h.hexsum(("%s %d %d %s" % (self.tag, n, count, self.ctx.tmp)).encode())
                sent = time.monotonic()
                r = h.request("POST", "/", h.body_for(digest), conn=conn)
                arrived = time.monotonic()
                if r.status != 200:
                    with self.lock:
                        self.failures.append(repr(r))
                    return
                receipt = tlog.Receipt(r.body, self.ctx.vkey)
                with self.lock:
                    self.receipts.append((receipt.index, arrived, arrived - sent, digest))
        except Exception as exc:  # noqa: BLE001  (reported as a finding)
            with self.lock:
                self.failures.append("client %d: %r" % (n, exc))
        finally:
            conn.close()

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join()
        self.ctx.expect(not self.failures, "posting clients failed: %s" % self.failures[:3])
        return sorted(self.receipts)


class Watcher:
    """Polls /checkpoint; keeps when each size was first seen cosigned by
    `quorum` witnesses (default: all) and whether it ever went back."""

    def __init__(self, ctx, witnesses, port=h.PORT, quorum=None):
        self.ctx, self.witnesses, self.port = ctx, witnesses, port
        self.quorum = quorum or len(witnesses)
        self.first_seen = {}  # size -> monotonic time
        self.backwards = []   # (size seen, size before it)
        self.stopping = threading.Event()
        self.errors = []
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        last = -1
        while not self.stopping.is_set():
            try:
                size, signed, _ = h.published(self.ctx, self.witnesses, self.port)
            except Exception as exc:  # noqa: BLE001
                self.errors.append(repr(exc))
                return
            if len(signed) >= self.quorum:
                self.first_seen.setdefault(size, time.monotonic())
                if size < last:
                    self.backwards.append((size, last))
                last = max(last, size)
            time.sleep(0.02)

    def stop(self):
        self.stopping.set()
        self.thread.join()
        self.ctx.expect(not self.errors, "checkpoint watcher: %s" % self.errors[:3])
        self.ctx.expect(not self.backwards, "/checkpoint went back (size, after): %s" %
                        self.backwards[:3])

    def latencies(self, receipts):
        """For each receipt, the seconds until a cosigned checkpoint covered it."""
        found = []
        for index, arrived, _, _ in receipts:
            covered = [t for s, t in self.first_seen.items() if s > index]
            if covered:
                found.append(max(0.0, min(covered) - arrived))
        return found


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


def two_witnesses(ctx):
    _, ctx.vkey = ctx.keygen()
    return [h.Witness(ctx, n + 1, port, ctx.vkey).start() for n, port in enumerate(h.WITNESS_PORTS)]


def log_size(ctx, port=h.PORT):
    """The size the log has signed (its newest receipt's index + 1), from a fresh registration."""
    digest = h.hexsum(("size probe %f %s" % (time.time(), ctx.tmp)).encode())
    r = h.post(digest, port=port)
    ctx.require(r.status == 200, "size probe: %r" % r)
    return tlog.Receipt(r.body, ctx.vkey).index + 1


# ---------------------------------------------------------------- cases

@case(timeout=240)
def cosigned_under_load(ctx):
    """Under a few posting clients, /checkpoint and every proof carry both
    witnesses' cosignatures (checked here and by Go); check --witness holds
    the proof to them; the time from a receipt to a checkpoint covering it
    cosigned by both is measured."""
    witnesses = two_witnesses(ctx)
    server = h.serve_witnessed(ctx, witnesses, quorum=2)
    h.wait_cosigned(ctx, witnesses, 0)
    watcher = Watcher(ctx, witnesses)
    load = Load(ctx)
    time.sleep(8)
    receipts = load.stop()
    size = log_size(ctx)
    note = h.wait_cosigned(ctx, witnesses, size)
    watcher.stop()
    ctx.require(len(receipts) > 20, "only %d receipts under load" % len(receipts))

    latencies = watcher.latencies(receipts)
    ctx.expect(len(latencies) > len(receipts) // 2,
               "only %d of %d receipts seen under a cosigned checkpoint" % (
                   len(latencies), len(receipts)))
    if latencies:
        print("cosigned after receipt: %d receipts, %d checkpoints; median %.3f s, p90 %.3f s, "
              "max %.3f s; receipts: median %.3f s, p90 %.3f s" % (
                  len(latencies), len(watcher.first_seen), statistics.median(latencies),
                  percentile(latencies, 0.9), max(latencies),
                  statistics.median([r[2] for r in receipts]),
                  percentile([r[2] for r in receipts], 0.9)))

    for w in witnesses:
        h.go_cosig_check(ctx, ctx.vkey.text, w.key.text, note,
                         what="/checkpoint cosigned by " + w.key.name)
    # A proof is built against the cosigned checkpoint, the one /checkpoint shows.
    proof_bytes, proof = h.fetch_proof(ctx, receipts[-1][3], ctx.vkey)
    ctx.expect(proof.checkpoint.note == note.encode(),
               "the proof's checkpoint is not /checkpoint's:\n%s" % proof_bytes.decode())

    other = h.Witness(ctx, 3, 7383, ctx.vkey)  # never asked: its key cosigned nothing
    w1, w2 = (w.key.text for w in witnesses)
    path = ctx.write("dowod.tlog-proof", proof_bytes)
    table = [
        ("both witnesses, quorum 2", [w1, w2], "2", 0),
        ("both witnesses, default quorum", [w1, w2], None, 0),
        ("one witness", [w2], None, 0),
        ("a wrong witness key, quorum 2", [w1, other.key.text], "2", 1),
        ("a wrong witness key, quorum 1", [w1, other.key.text], "1", 0),
        ("quorum above the witnesses", [w1, w2], "3", 2),
        ("quorum 0", [w1], "0", 2),
        ("a log key as a witness key", [ctx.vkey.text], None, 2),
    ]
    for what, keys, quorum, want in table:
        argv = ["check", path, "--vkey", ctx.vkey.text]
        for k in keys:
            argv += ["--witness", k]
        argv += ["--quorum", quorum] if quorum else []
        r = ctx.tool(*argv)
        ctx.expect(r.returncode == want, "check, %s: exit %d, expected %d: %s%s" % (
            what, r.returncode, want, r.stdout.decode(), r.stderr.decode()))
        if want == 1:
            ctx.expect("kontrasygnat" in r.stdout.decode(),
                       "check, %s: no word of cosignatures: %s" % (what, r.stdout.decode()))
    # Without the cosignatures the same proof fails a check that asks for them.
    bare = proof_bytes.decode()
    for w in witnesses:
        start = bare.find(tlog.SIG_DASH + " " + w.key.name + " ")
        bare = bare[:start] + bare[bare.index("\n", start) + 1:]
    r = h.check_tool(ctx, bare.encode(), ctx.vkey.text)
    ctx.expect(r.returncode == 0, "check without --witness, cosignatures cut: %r" % r.stdout)
    path = ctx.write("bare.tlog-proof", bare.encode())
    r = ctx.tool("check", path, "--vkey", ctx.vkey.text, "--witness", w1)
    ctx.expect(r.returncode == 1, "check --witness on a proof without cosignatures: exit %d" %
               r.returncode)
    ctx.expect(server.stop() == 0, "serve exit after SIGTERM")


@case(timeout=240)
def witness_stalled(ctx):
    """A witness that stops answering (SIGSTOP: every call waits for its
    timeout) holds back only the cosigned checkpoint: receipts keep coming
    as fast; once it answers again the checkpoint catches up."""
    witnesses = two_witnesses(ctx)
    server = h.serve_witnessed(ctx, witnesses, quorum=2)
    h.wait_cosigned(ctx, witnesses, 0)
    load = Load(ctx, tag="before")
    time.sleep(3)
    before = load.stop()
    size = log_size(ctx)
    h.wait_cosigned(ctx, witnesses, size)

    stalled = witnesses[1].server.proc
    stalled.send_signal(signal.SIGSTOP)
    try:
        load = Load(ctx, tag="stalled")
        time.sleep(8)
        during = load.stop()
        held, signed, _ = h.published(ctx, witnesses)
        ctx.expect(held == size and len(signed) == 2,
                   "with a witness stalled /checkpoint moved to %d (cosigned by %d), "
                   "expected %d" % (held, len(signed), size))
    finally:
        stalled.send_signal(signal.SIGCONT)
    ctx.require(len(during) > 20, "only %d receipts while a witness was stalled" % len(during))
    took_before = [r[2] for r in before]
    took_during = [r[2] for r in during]
    print("receipts: before %d (median %.3f s, max %.3f s); witness stalled %d "
          "(median %.3f s, max %.3f s)" % (
              len(before), statistics.median(took_before), max(took_before),
              len(during), statistics.median(took_during), max(took_during)))
    # A receipt that waited for the witness would take its whole timeout (3 s).
    ctx.expect(max(took_during) < 2.5,
               "a receipt took %.3f s while a witness was stalled" % max(took_during))
    after = log_size(ctx)
    h.wait_cosigned(ctx, witnesses, after)
    ctx.expect(server.stop() == 0, "serve exit after SIGTERM")
    # The log's output tells the outage: each failure once, with its reason,
    # and the recovery once.
    name = witnesses[1].key.name
    told = [line for line in server.log().splitlines() if ("świadek %s" % name) in line]
    failures = [line for line in told if "czeka na kontrasygnaty" in line]
    recoveries = [line for line in told if "znów kontrasygnuje" in line]
    ctx.expect(failures and len(set(failures)) == len(failures) and len(recoveries) == 1
               and told.index(recoveries[0]) > told.index(failures[0]),
               "the stalled witness in the log's output: %r" % told)


@case(timeout=240)
def one_of_three_frozen(ctx):
    """Three witnesses, quorum 2, one frozen (SIGSTOP: the kernel takes its
    connections, nothing answers, so each call waits for the 3 s timeout):
    the other two still cosign a newer checkpoint about once a second, under
    a few posting clients; /checkpoint never goes back; serve stops without
    waiting out the frozen witness."""
    _, ctx.vkey = ctx.keygen()
    ports = h.WITNESS_PORTS + (h.THIRD_WITNESS_PORT,)
    witnesses = [h.Witness(ctx, n + 1, port, ctx.vkey).start() for n, port in enumerate(ports)]
    answering, frozen = witnesses[:2], witnesses[2]
    server = h.serve_witnessed(ctx, witnesses, quorum=2)
    h.wait_cosigned(ctx, witnesses, 0)
    frozen.server.proc.send_signal(signal.SIGSTOP)
    try:
        watcher = Watcher(ctx, witnesses, quorum=2)
        load = Load(ctx, tag="frozen")
        time.sleep(10)
        receipts = load.stop()
        size = log_size(ctx)
        note = h.wait_cosigned(ctx, answering, size)
        watcher.stop()
        ctx.expect(not h.cosigners(ctx, note, [frozen]), "a frozen witness cosigned")
        began = time.monotonic()
        status = server.stop()
        stop_took = time.monotonic() - began
    finally:
        frozen.server.proc.send_signal(signal.SIGCONT)
    ctx.require(len(receipts) > 20, "only %d receipts under load" % len(receipts))
    first = min(r[1] for r in receipts)
    seen = sorted(t for t in watcher.first_seen.values() if t >= first)
    gaps = [b - a for a, b in zip(seen, seen[1:])]
    latencies = watcher.latencies(receipts)
    ctx.require(len(gaps) >= 2 and latencies, "cosigned under load only at %d sizes" % len(seen))
    print("one of three frozen, quorum 2: %d receipts, %d cosigned checkpoints; between them "
          "median %.3f s, max %.3f s; receipt to cosigned median %.3f s, p90 %.3f s, "
          "max %.3f s; serve stopped in %.3f s" % (
              len(receipts), len(seen), statistics.median(gaps), max(gaps),
              statistics.median(latencies), percentile(latencies, 0.9), max(latencies),
              stop_took))
    # Waiting on the frozen witness would space them by its whole timeout (3 s).
    ctx.expect(statistics.median(gaps) < 2.5,
               "cosigned checkpoints %.3f s apart (median) with a witness frozen" %
               statistics.median(gaps))
    ctx.expect(status == 0 and stop_took < 2.5,
               "serve with a frozen witness: exit %r after %.3f s" % (status, stop_took))


@case(timeout=240)
def fork_refused(ctx):
    """A second log under the same key with other entries is refused by both
    witnesses (409/422) and its /checkpoint never carries a cosignature,
    while the first goes on being cosigned."""
    witnesses = two_witnesses(ctx)
    first = h.serve_witnessed(ctx, witnesses)
    h.register_many(ctx, ctx.vkey, 20, "first")
    h.wait_cosigned(ctx, witnesses, 20)

    # Another machine (no record of the first log beside it) grows its own
    # 30 entries before it meets the witnesses.
    os.mkdir(ctx.path("other"))
    alone = ctx.serve(db="other/log.db", port=OTHER_LOG_PORT)
    h.register_many(ctx, ctx.vkey, 30, "second", port=OTHER_LOG_PORT)
    ctx.expect(alone.stop() == 0, "serve exit after SIGTERM")
    second = h.serve_witnessed(ctx, witnesses, quorum=1, db="other/log.db", port=OTHER_LOG_PORT)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        size, signed, note = h.published(ctx, witnesses, OTHER_LOG_PORT)
        ctx.require(not signed, "the fork's checkpoint %d gained cosignatures:\n%s" % (size, note))
        ctx.require(tlog.SIG_DASH + " swiadek" not in note, "a cosignature line on the fork")
        time.sleep(0.2)
    log = second.log()
    for w in witnesses:
        ctx.expect("świadek %s: odpowiedź 422" % w.key.name in log,
                   "the fork's log does not show %s refusing it (422):\n%s" % (w.key.name, log))
    ctx.expect(h.post(h.hexsum(b"second still registers"), port=OTHER_LOG_PORT).status == 200,
               "a fork the witnesses hold larger than itself is not behind")

    h.register_many(ctx, ctx.vkey, 5, "first again")
    h.wait_cosigned(ctx, witnesses, 25)
    for server in (first, second):
        ctx.expect(server.stop() == 0, "serve exit after SIGTERM")


def three_witnesses(ctx):
    _, ctx.vkey = ctx.keygen()
    ports = h.WITNESS_PORTS + (h.THIRD_WITNESS_PORT,)
    return [h.Witness(ctx, n + 1, port, ctx.vkey) for n, port in enumerate(ports)]


def page_alarm(port=h.PORT):
    body = h.request("GET", "/", port=port).body.decode()
    return "alarm-swiadkow" in body, body


@case(timeout=180)
def failures_said_once(ctx):
    """A witness that fails every call in other words each time is one line
    of the log's output until it cosigns again: a 500 with a new body each
    time, and a new larger size each time (one ALARM line); its metrics
    count every call and show it down."""
    witnesses = three_witnesses(ctx)
    for w in witnesses[:2]:
        w.start()
    name = witnesses[2].key.name
    for mode, said, kind in (("error-varied", "świadek %s: odpowiedź 500" % name, "http_5xx"),
                             ("larger-growing", "ALARM", "refused")):
        hostile = HostileWitness(witnesses[2], mode)
        try:
            server = h.serve_witnessed(ctx, witnesses, quorum=2, extra=METRICS)
            h.register_many(ctx, ctx.vkey, 2, "with a witness %s" % mode)
            # Each failed call is tried again a second later.
            ctx.require(h.wait_for(lambda: hostile.calls >= 6, 30),
                        "%s: the witness was called %d times" % (mode, hostile.calls))
            failures = scrape_gauge('tq_collect_witness_failures_total{witness="%s",kind="%s"}'
                                    % (name, kind))
            up = scrape_gauge('tq_collect_witness_up{witness="%s"}' % name)
            calls = hostile.calls
            ctx.expect(server.stop() == 0, "%s: serve exit after SIGTERM" % mode)
        finally:
            hostile.close()
        lines = [line for line in server.log().splitlines() if said in line]
        ctx.expect(len(lines) == 1, "%s: %d calls, %d lines with %r:\n%s"
                   % (mode, calls, len(lines), said, "\n".join(lines)))
        ctx.expect(up == 0 and failures and calls - 2 <= failures <= calls,
                   "%s: %d calls, the metrics say up %r, %r failures of kind %s"
                   % (mode, calls, up, failures, kind))


@case(timeout=300)
def one_hostile_witness(ctx):
    """One witness of three (quorum 2) that answers with a huge size nobody
    signed, with malformed bodies, too slowly or with 500s never stops
    registration: the other two cosign on, and a restart works. The size is
    an alarm in the service log, the metrics and the page."""
    witnesses = three_witnesses(ctx)
    honest = [w.start() for w in witnesses[:2]]
    registered = 0
    for mode in HostileWitness.MODES:
        hostile = HostileWitness(witnesses[2], mode)
        try:
            server = h.serve_witnessed(ctx, witnesses, quorum=2, extra=METRICS)
            h.register_many(ctx, ctx.vkey, 5, "with a witness %s" % mode)
            registered += 5
            h.wait_cosigned(ctx, honest, registered)
            ctx.expect(hostile.calls > 0, "%s: the hostile witness was never asked" % mode)
            alarm, page = page_alarm()
            halted = scrape_gauge("tq_collect_registration_halted")
            reported = scrape_gauge("tq_collect_witness_reported_size_max")
            ctx.expect(halted == 0, "%s: registration_halted %r" % (mode, halted))
            if mode == "larger":
                ctx.expect(alarm and str(HUGE_SIZE) in page,
                           "the page says nothing of the larger size")
                ctx.expect(reported == HUGE_SIZE, "witness_reported_size_max %r" % reported)
                ctx.expect("ALARM" in server.log() and str(HUGE_SIZE) in server.log(),
                           "no alarm in the service log:\n" + server.log())
            else:
                ctx.expect(not alarm and reported == 0,
                           "%s: an alarm without a larger size (%r)" % (mode, reported))
            ctx.expect(server.stop() == 0, "%s: serve exit after SIGTERM" % mode)
        finally:
            hostile.close()
    r = ctx.audit()
    ctx.expect(r.returncode == 0, "audit after the hostile witnesses: %r" % r.stdout)


@case(timeout=300)
def two_hostile_witnesses(ctx):
    """Two witnesses of three (quorum 2) that say they hold a huge log leave
    too few for the quorum: registration stops with the Polish 503, a
    restart starts and stops it again, and once they answer honestly it goes
    on (without a restart, and after one)."""
    witnesses = three_witnesses(ctx)
    witnesses[0].start()
    hostile = [HostileWitness(w, "larger") for w in witnesses[1:]]
    try:
        server = h.serve_witnessed(ctx, witnesses, quorum=2, extra=METRICS)
        for attempt in ("first start", "restart"):
            r = h.post(h.hexsum(("refused %s %s" % (attempt, ctx.tmp)).encode()))
            ctx.expect(r.status == 503 and h.one_line_polish(r.body) and
                       r.body.decode().strip() == BEHIND_TEXT,
                       "%s: POST / with two witnesses holding more: %r" % (attempt, r))
            ctx.expect(scrape_gauge("tq_collect_registration_halted") == 1,
                       "%s: registration_halted is not 1" % attempt)
            ctx.expect(scrape_gauge("tq_collect_witnesses_reporting_larger") == 2,
                       "%s: not two witnesses reporting larger" % attempt)
            ctx.expect("rejestracja wstrzymana" in server.log(),
                       "%s: the service log does not say registration stopped:\n%s"
                       % (attempt, server.log()))
            ctx.expect(server.stop() == 0, "%s: serve exit after SIGTERM" % attempt)
            if attempt == "first start":
                server = h.serve_witnessed(ctx, witnesses, quorum=2, extra=METRICS)
        server = h.serve_witnessed(ctx, witnesses, quorum=2, extra=METRICS)
    finally:
        for fake in hostile:
            fake.close()
    for w in witnesses[1:]:
        w.start()
    deadline = time.monotonic() + h.COSIGN_WAIT
    r = None
    while time.monotonic() < deadline:
        r = h.post(h.hexsum(("resumed %s" % ctx.tmp).encode()))
        if r.status == 200:
            break
        time.sleep(0.2)
    ctx.require(r is not None and r.status == 200,
                "registration did not resume once the witnesses answered honestly: %r" % r)
    # Said after the halt, in a line written just after registration resumed.
    def resumed_said():
        text = server.log()
        return "rejestracja trwa" in text[text.rfind("rejestracja wstrzymana"):].lower()
    deadline = time.monotonic() + 5
    while not resumed_said() and time.monotonic() < deadline:
        time.sleep(0.05)
    ctx.expect(resumed_said(), "resuming is not said:\n" + server.log())
    h.wait_cosigned(ctx, witnesses, 1)
    ctx.expect(server.stop() == 0, "serve exit after SIGTERM")
    server = h.serve_witnessed(ctx, witnesses, quorum=2)
    h.register_many(ctx, ctx.vkey, 3, "after the restart")
    h.wait_cosigned(ctx, witnesses, 4)
    ctx.expect(server.stop() == 0, "serve exit after SIGTERM")


@case(timeout=240)
def restart_serves_cosigned(ctx):
    """After a restart, /checkpoint and every proof carry the newest
    checkpoint the quorum cosigned before it, kept in the database, even
    while the witnesses are down; a newer one replaces it once cosigned."""
    witnesses = two_witnesses(ctx)
    server = h.serve_witnessed(ctx, witnesses, quorum=2)
    h.register_many(ctx, ctx.vkey, 6, "before")
    kept = h.wait_cosigned(ctx, witnesses, 6)
    ctx.expect(server.stop() == 0, "serve exit after SIGTERM")
    for w in witnesses:
        w.server.stop()
    server = h.serve_witnessed(ctx, witnesses, quorum=2)
    size, signed, note = h.published(ctx, witnesses)
    ctx.expect(note == kept and len(signed) == 2,
               "after a restart with the witnesses down /checkpoint is %d cosigned by %d:\n%s"
               % (size, len(signed), note))
    h.register_many(ctx, ctx.vkey, 2, "while down")
    # A receipt is out, its proof waits for the cosigned checkpoint: not "unknown".
    r = h.request("GET", "/proof/" + h.hexsum(("while down 0 %s" % ctx.tmp).encode()))
    ctx.expect(r.status == 503 and h.one_line_polish(r.body) and
               "nie jest jeszcze opublikowany" in r.body.decode(),
               "a proof of a registration after the cosigned checkpoint: %r" % r)
    digest = h.hexsum(("before 2 %s" % ctx.tmp).encode())
    proof_bytes, proof = h.fetch_proof(ctx, digest, ctx.vkey)
    ctx.expect(proof.checkpoint.note == kept.encode(),
               "a proof after the restart is not against the kept checkpoint")
    for w in witnesses:
        w.start()
    h.wait_cosigned(ctx, witnesses, 8)
    ctx.expect(server.stop() == 0, "serve exit after SIGTERM")


@case(timeout=120)
def restart_is_no_refusal(ctx):
    """A log restarted, cleanly or killed, catches up with its witness (a
    409 that tells it the witness's size): the witness's service log calls
    none of it a refusal and its metrics count no 409, only sizes told."""
    _, ctx.vkey = ctx.keygen()
    witness = h.Witness(ctx, 1, h.WITNESS_PORTS[0], ctx.vkey).start(extra=METRICS)
    server = h.serve_witnessed(ctx, [witness])
    registered = 0
    for ending in (signal.SIGTERM, signal.SIGKILL):
        h.register_many(ctx, ctx.vkey, 3, "before %s" % signal.Signals(ending).name)
        registered += 3
        h.wait_cosigned(ctx, [witness], registered)
        server.stop(sig=ending)
        server = h.serve_witnessed(ctx, [witness])
        h.wait_cosigned(ctx, [witness], registered)
    ctx.expect(server.stop() == 0, "serve exit after SIGTERM")
    text = h.request("GET", "/metrics", port=METRICS_PORT).body.decode()
    told = scrape_gauge("tq_collect_witness_sizes_told_total")
    ctx.expect('code="409"' not in text and told and told >= 2,
               "the witness's metrics after two restarts of the log (sizes told %r):\n%s" % (
                   told, text))
    ctx.expect("odmowa" not in witness.server.log(),
               "the witness calls a restart a refusal:\n" + witness.server.log())


@case(timeout=240)
def restored_short(ctx):
    """A log restored short (from an old copy, on a machine without the
    record) meets witnesses holding more, before it signs anything new: it
    stops registering with one Polish sentence and says why; started again,
    it asks the witnesses again and stops again (nothing they said unsigned
    is kept)."""
    witnesses = two_witnesses(ctx)
    server = h.serve_witnessed(ctx, witnesses)
    h.register_many(ctx, ctx.vkey, 10, "early")
    h.wait_cosigned(ctx, witnesses, 10)
    os.mkdir(ctx.path("restored"))
    h.copy_db(ctx, "log.db", "restored/log.db")
    h.register_many(ctx, ctx.vkey, 20, "late")
    h.wait_cosigned(ctx, witnesses, 30)
    ctx.expect(server.stop() == 0, "serve exit after SIGTERM")

    restored = h.serve_witnessed(ctx, witnesses, db="restored/log.db")
    deadline = time.monotonic() + h.COSIGN_WAIT
    while "rejestracja wstrzymana" not in restored.log() and time.monotonic() < deadline:
        time.sleep(0.1)
    text = restored.log()
    ctx.require("rejestracja wstrzymana" in text, "the log never said it is behind:\n" + text)
    ctx.expect("30" in text and "10" in text, "the message lacks the sizes:\n" + text)
    told = [w for w in witnesses if "świadek %s podaje" % w.key.name in text]
    ctx.require(told, "no witness named as holding more:\n" + text)
    for attempt in ("restored", "restarted"):
        r = h.post(h.hexsum(("after the restore, %s" % attempt).encode()))
        ctx.expect(r.status == 503 and h.one_line_polish(r.body) and
                   r.body.decode().strip() == BEHIND_TEXT,
                   "%s: POST / on a log behind: %r" % (attempt, r))
        known = h.post(h.hexsum(("early 3 %s" % ctx.tmp).encode()))
        ctx.expect(known.status == 200,
                   "%s: a receipt already given is not given again: %r" % (attempt, known))
        # Nothing newer than what the witnesses cosigned before the copy was made.
        size, signed, _ = h.published(ctx, witnesses)
        ctx.expect(size == 10, "%s: the log published %d cosigned by %d" % (
            attempt, size, len(signed)))
        ctx.expect(restored.stop() == 0, "%s: serve exit after SIGTERM" % attempt)
        if attempt == "restored":
            restored = h.serve_witnessed(ctx, witnesses, db="restored/log.db")


if __name__ == "__main__":
    sys.exit(DRIVER.main(sys.argv[1:]))
