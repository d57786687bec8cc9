#!/usr/bin/env python3
"""End-to-end cases for what the log does with its witnesses' cosignatures:
every listed witness's line kept for each kept checkpoint, even one that
comes after the quorum; one line per witness whatever a witness answers;
and a clean stop that waits for the quorum to cosign its last receipts.

    run_cosigning.py --collect PATH CASE [CASE ...]
    run_cosigning.py --list        (lines: NAME TIMEOUT NEEDS_CERTS)

Each case in its own mount+network namespace, as harness.py runs them;
every role is its own process on loopback. A slow, silent or talkative
witness is a real `tq-collect witness` behind a proxy of the test's own.
Cosignatures are checked here (tlog.py's Ed25519 through openssl).
"""

import base64
import http.client
import http.server
import itertools
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

import harness as h
import run_deadline as rd
import tlog

METRICS_PORT = 9180
PROXY_PORT = 7394                  # between a mirror and the log
INNER_PORTS = (7391, 7392, 7393)   # the real witnesses behind the proxies
DROPPED_METRIC = "tq_collect_witness_lines_dropped_total"
STOP_WAIT = 10                     # how long a stopping serve waits for the quorum
STORE_FAILURE_TEXT = "Nie udało się zapisać zgłoszenia. Spróbuj ponownie za chwilę."

DRIVER = h.Driver(__file__, __doc__, "tq-cosigning", [
    h.Option("--collect", "the tq-collect program", required=True, exists=True),
])
case = DRIVER.case


# ---------------------------------------------------------------- the parts

class WitnessProxy:
    """At `witness`'s address, in front of the real witness started on
    `inner_port`: passes each add-checkpoint on after `delay` seconds (None:
    never answers, holding the call until closed) and lets `rewrite` change
    a cosigned reply's body (request body, reply body -> new reply body)."""

    def __init__(self, witness, inner_port, delay=0.0, rewrite=None):
        proxy = self
        self.witness, self.inner_port = witness, inner_port
        self.delay, self.rewrite = delay, rewrite
        self.cosigned = 0   # 200 replies passed on
        self.lock = threading.Lock()
        self.closing = threading.Event()
        witness.start(port=inner_port)

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                status, kind, reply = proxy.answer(body)
                if status is None:
                    return
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self.server = h.HttpServer(witness.port, Handler)

    def answer(self, body):
        if self.delay is None:
            self.closing.wait()
            return None, None, None
        time.sleep(self.delay)
        conn = http.client.HTTPConnection("127.0.0.1", self.inner_port, timeout=10)
        try:
            conn.request("POST", "/add-checkpoint", body,
                         {"Content-Type": "text/plain; charset=utf-8"})
            r = conn.getresponse()
            status, kind, reply = r.status, r.getheader("Content-Type") or "", r.read()
        finally:
            conn.close()
        if status == 200:
            if self.rewrite:
                reply = self.rewrite(body, reply)
            with self.lock:
                self.cosigned += 1
        return status, kind, reply

    def close(self):
        self.closing.set()
        self.server.close()


def checkpoint_text_of(add_checkpoint_body):
    """The checkpoint text (before its signatures) an add-checkpoint request carries."""
    note = add_checkpoint_body.decode().split("\n\n", 1)[1]
    return note[:note.rfind("\n\n") + 1]


def cosign_line(key_path, text, timestamp):
    """A cosignature/v1 line over checkpoint `text` at `timestamp`, signed
    here (openssl) with the witness key file at `key_path`."""
    with open(key_path) as f:
        _, _, name, id_hex, body = f.read().strip().split("+", 4)
    seed = base64.b64decode(body)[1:]
    der = bytes.fromhex("302e020100300506032b657004220420") + seed
    pem = ("-----BEGIN PRIVATE KEY-----\n%s\n-----END PRIVATE KEY-----\n"
           % base64.b64encode(der).decode())
    message = ("cosignature/v1\ntime %d\n" % timestamp + text).encode()
    with tempfile.TemporaryDirectory(prefix="tq-cosign-") as tmp:
        key_file, msg_file = os.path.join(tmp, "key.pem"), os.path.join(tmp, "msg")
        with open(os.open(key_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            f.write(pem)
        with open(msg_file, "wb") as f:
            f.write(message)
        r = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key_file,
                            "-in", msg_file], capture_output=True, check=True)
    payload = bytes.fromhex(id_hex) + timestamp.to_bytes(8, "big") + r.stdout
    return "%s %s %s\n" % (tlog.SIG_DASH, name, base64.b64encode(payload).decode())


def flipped(line):
    """A signature line with the last byte of its signature flipped."""
    prefix, encoded = line.rstrip("\n").rsplit(" ", 1)
    raw = bytearray(base64.b64decode(encoded))
    raw[-1] ^= 0x01
    return "%s %s\n" % (prefix, base64.b64encode(bytes(raw)).decode())


def signature_lines(note):
    return note[note.rfind("\n\n") + 2:].splitlines(keepends=True)


def lines_by(note, witness):
    prefix = tlog.SIG_DASH + " " + witness.key.name + " "
    return [line for line in signature_lines(note) if line.startswith(prefix)]


def expect_one_line_each(ctx, what, note, witnesses):
    """`note` carries the log's line and exactly one valid line of each witness."""
    found = h.cosigners(ctx, note, witnesses)
    counts = {w.key.name: len(lines_by(note, w)) for w in witnesses}
    ctx.expect(sorted(w.key.name for w in found) == sorted(counts) and
               set(counts.values()) == {1} and
               len(signature_lines(note)) == 1 + len(witnesses),
               "%s: not the log's line and one line of each witness (%r):\n%s"
               % (what, counts, note))


def scrape(name, port=METRICS_PORT):
    """Each sample of metric family `name`: {labels text: value}."""
    r = h.request("GET", "/metrics", port=port)
    samples = {}
    for line in r.body.decode().splitlines():
        if line.startswith(name + "{") or line.startswith(name + " "):
            key, value = line.rsplit(" ", 1)
            samples[key[len(name):]] = float(value)
    return samples


def serve(ctx, witnesses, quorum, closes, extra=()):
    """serve with its witnesses, --witness-quorum and window, and `extra` options."""
    cmd = ctx.serve_argv(closes=h.rfc3339(closes))
    for w in witnesses:
        cmd += ["--witness", w.endpoint]
    return ctx.start("tq-collect", cmd + ["--witness-quorum", str(quorum)] + list(extra),
                     h.PORT)


def try_post(checksum):
    """POST / of `checksum`: its reply, or the exception when nothing answered."""
    try:
        return h.post(checksum)
    except OSError as exc:
        return exc


def pairs_and_all(witnesses):
    return [(list(pair), 2) for pair in itertools.combinations(witnesses, 2)] + \
        [(list(witnesses), len(witnesses))]


def check_with_quorum(ctx, receipt, proof, closes, witnesses, quorum, path):
    """`check --closes` of a proof held to `witnesses` at `quorum`: its
    exit status and last line."""
    options = ["--closes", h.rfc3339(closes), "--quorum", str(quorum)]
    for w in witnesses:
        options += ["--witness", w.key.text]
    r = h.check_tool(ctx, proof, ctx.vkey.text, path, name="nr%d.tlog-proof" % receipt.index,
                     options=options)
    lines = r.stdout.decode("utf-8", "replace").splitlines()
    return r.returncode, lines[-1] if lines else r.stderr.decode("utf-8", "replace")


def wait_until(ctx, predicate, what, wait=rd.COSIGN_WAIT):
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.1)
    raise h.Fail("%s within %d s" % (what, wait))


def wait_all_kept(ctx, witnesses, size):
    """Until the newest kept checkpoint is of `size` and every kept one
    carries a line of each of the three witnesses."""
    def all_kept():
        kept = rd.kept_cosigned(ctx)
        return kept and kept[-1][0] == size and all(
            len(rd.witness_times(ctx, n, witnesses)) == 3 for _, n in kept)
    wait_until(ctx, all_kept, "every kept checkpoint cosigned by all three")


# ---------------------------------------------------------------- cases

@case(timeout=300)
def slow_witness_kept(ctx):
    """Three witnesses, quorum 2, the third 0.6 s slower than the others:
    every kept cosigned checkpoint gathers all three lines, one each, though
    the quorum published it without the third. verify --witness and check
    --closes on /cosigned-proof pass held to every pair at quorum 2 and to
    all three, and so does a mirror held to all three. A restart keeps every
    kept line as it was, though the witnesses cosign the newest again."""
    witnesses = rd.start_witnesses(ctx, 2)
    slow = h.Witness(ctx, 3, h.THIRD_WITNESS_PORT, ctx.vkey)
    proxy = WitnessProxy(slow, INNER_PORTS[2], delay=0.6)
    witnesses.append(slow)
    ctx.init()
    closes = int(time.time()) + 3600
    try:
        server = rd.serve(ctx, witnesses, 2, closes)
        files = []
        for step in range(4):
            files.append(rd.registered(ctx, "krok %d" % step))
            time.sleep(1.2)  # a round of its own each
        last = files[-1][1]

        def all_kept():
            kept = rd.kept_cosigned(ctx)
            return kept and kept[-1][0] > last.index and all(
                len(rd.witness_times(ctx, note, witnesses)) == 3 for _, note in kept)
        wait_until(ctx, all_kept, "every kept checkpoint cosigned by all three")
        kept = rd.kept_cosigned(ctx)
        ctx.require(len(kept) >= 3, "only %d kept cosigned checkpoints" % len(kept))
        for size, note in kept:
            expect_one_line_each(ctx, "kept checkpoint %d" % size, note, witnesses)
        ctx.expect(proxy.cosigned > 0, "the slow witness never cosigned")

        paths = [path for path, _ in files]
        for chosen, quorum in pairs_and_all(witnesses):
            names = "+".join(w.key.name[-2:] for w in chosen)
            code, lines, err = rd.verify(ctx, closes, paths, chosen, quorum=quorum)
            ctx.expect(code == 0 and len(lines) == len(files) and all(
                "zgłoszono w terminie" in line and
                "kontrasygnata %d z %d świadków" % (quorum, len(chosen)) in line
                for line in lines),
                "verify --witness %s --quorum %d: exit %d: %r %s" % (
                    names, quorum, code, lines, err))
            for path, receipt in files:
                reply = h.request("GET", "/cosigned-proof/" + receipt.sha256)
                ctx.require(reply.status == 200, "/cosigned-proof of nr %d: %r" % (
                    receipt.index, reply))
                code, line = check_with_quorum(ctx, receipt, reply.body, closes, chosen,
                                               quorum, path)
                in_time = line.startswith("Zgłoszono w terminie według świadków")
                ctx.expect(code == 0 and in_time,
                           "check --closes of nr %d's /cosigned-proof held to %s at quorum %d: "
                           "exit %d: %s" % (receipt.index, names, quorum, code, line))
        code, err = h.mirror_once(ctx, witnesses, "copy.db")
        ctx.expect(code == 0, "mirror --once held to all three: exit %d: %s" % (code, err))
        ctx.expect(rd.kept_cosigned(ctx, "copy.db") == kept,
                   "the copy keeps other notes than the log")

        ctx.expect(server.stop() == 0, "serve exit after SIGTERM")
        server = rd.serve(ctx, witnesses, 2, closes)
        # The restarted log sends its newest checkpoint again; each witness
        # cosigns it again, later: the kept lines stay the first ones.
        h.wait_cosigned(ctx, witnesses, kept[-1][0])
        time.sleep(1.5)
        ctx.expect(rd.kept_cosigned(ctx) == kept,
                   "after a restart the kept notes changed:\n%r\nwere\n%r"
                   % (rd.kept_cosigned(ctx), kept))
        ctx.expect(server.stop() == 0, "serve exit after SIGTERM (restarted)")
    finally:
        proxy.close()


@case(timeout=300)
def talkative_witness(ctx):
    """A witness whose every cosigned reply also carries a line of its own
    that does not verify, another witness's valid line, a line that is no
    signature, and many more valid lines of its own (some earlier): the log
    takes its first valid line only, so /checkpoint, every kept note and
    every proof carry one line of each witness; check and a mirror held to
    all three accept the log; the dropped lines are counted in /metrics."""
    witnesses = rd.start_witnesses(ctx, 2)
    talkative = h.Witness(ctx, 3, h.THIRD_WITNESS_PORT, ctx.vkey)
    other_key = witnesses[0].key_path
    extra_own = 40
    taken = []  # the genuine line of each reply, which the log must keep

    def rewrite(request, reply):
        text = checkpoint_text_of(request)
        genuine = reply.decode()
        taken.append(genuine)
        now = int(time.time())
        earlier = [cosign_line(talkative.key_path, text, now - back) for back in (100, 50)]
        junk = (flipped(genuine) + cosign_line(other_key, text, now) +
                tlog.SIG_DASH + " nie podpis\n")
        own = (earlier * (extra_own // 2))[:extra_own]
        return (junk + genuine + "".join(own)).encode()
    dropped_each = 3 + extra_own

    proxy = WitnessProxy(talkative, INNER_PORTS[2], rewrite=rewrite)
    witnesses.append(talkative)
    ctx.init()
    closes = int(time.time()) + 3600
    try:
        server = serve(ctx, witnesses, 2, closes, ["--metrics", "127.0.0.1:%d" % METRICS_PORT])
        files = []
        for step in range(3):
            files.append(rd.registered(ctx, "krok %d" % step))
            time.sleep(1.2)
        size = files[-1][1].index + 1
        note = h.wait_cosigned(ctx, witnesses, size)
        expect_one_line_each(ctx, "/checkpoint", note, witnesses)
        ctx.expect(lines_by(note, talkative)[0] in taken,
                   "/checkpoint's line of the talkative witness is not the first valid one "
                   "it sent:\n%s" % note)

        wait_all_kept(ctx, witnesses, size)
        kept = rd.kept_cosigned(ctx)
        for kept_size, kept_note in kept:
            expect_one_line_each(ctx, "kept checkpoint %d" % kept_size, kept_note, witnesses)
            ctx.expect(lines_by(kept_note, talkative)[0] in taken,
                       "kept checkpoint %d: the talkative witness's line is not a first valid "
                       "one" % kept_size)

        for path, receipt in files:
            for route in ("/proof/", "/cosigned-proof/"):
                reply = h.request("GET", route + receipt.sha256)
                ctx.require(reply.status == 200, "%s of nr %d: %r" % (route, receipt.index,
                                                                      reply))
                code, line = check_with_quorum(ctx, receipt, reply.body, closes, witnesses, 3,
                                               path)
                ctx.expect(code == 0, "check --closes of %s%s held to all three: exit %d: %s"
                           % (route, receipt.sha256[:8], code, line))
        code, err = h.mirror_once(ctx, witnesses, "copy.db")
        ctx.expect(code == 0, "mirror --once held to all three: exit %d: %s" % (code, err))
        ctx.expect(rd.kept_cosigned(ctx, "copy.db") == kept,
                   "the copy keeps other notes than the log")

        with proxy.lock:
            replies = proxy.cosigned
        samples = scrape(DROPPED_METRIC)
        mine = samples.get('{witness="%s"}' % talkative.key.name)
        ctx.expect(replies > 0 and mine == replies * dropped_each,
                   "%s for the talkative witness: %r, expected %d (%d replies of %d lines "
                   "dropped each); all samples %r" % (DROPPED_METRIC, mine,
                                                       replies * dropped_each, replies,
                                                       dropped_each, samples))
        for w in witnesses[:2]:
            ctx.expect(samples.get('{witness="%s"}' % w.key.name, 0) == 0,
                       "%s counts lines of the honest %s: %r" % (DROPPED_METRIC, w.key.name,
                                                                 samples))
        ctx.expect(server.stop() == 0, "serve exit after SIGTERM")
    finally:
        proxy.close()

class CosignedPageProxy:
    """Between a mirror and the log at h.PORT, on `port`: passes every GET on
    and lets `rewrite` (note -> note) change each note of /cosigned/ pages."""

    def __init__(self, port):
        proxy = self
        self.rewrite = None

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                r = h.request("GET", self.path)
                body = r.body
                if r.status == 200 and self.path.startswith("/cosigned/") and proxy.rewrite:
                    body = b"".join(len(n).to_bytes(2, "big") + n for n in (
                        proxy.rewrite(note).encode() for note in rd.page_notes(body)))
                self.send_response(r.status)
                self.send_header("Content-Type", r.header("Content-Type") or "text/plain")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = h.HttpServer(port, Handler)

    def close(self):
        self.server.close()


def mirror_through(ctx, port, witnesses, quorum, db):
    """`mirror --once` of the log through `port` into `db`, held to `witnesses`."""
    argv = ["mirror", "--from", "http://127.0.0.1:%d" % port, "--vkey", ctx.vkey.text,
            "--db", ctx.path(db), "--once", "--quorum", str(quorum)]
    for w in witnesses:
        argv += ["--witness", w.key.text]
    r = ctx.tool(*argv)
    return r.returncode, r.stderr.decode("utf-8", "replace")


def audit_witnessed(ctx, db, witnesses, quorum):
    argv = ["audit", "--db", ctx.path(db), "--vkey", ctx.vkey.text, "--quorum", str(quorum)]
    for w in witnesses:
        argv += ["--witness", w.key.text]
    r = ctx.tool(*argv)
    return r.returncode, r.stdout.decode("utf-8", "replace") + r.stderr.decode()


@case(timeout=300)
def proxy_spoils_mirrored_lines(ctx):
    """A proxy between a mirror and the log spoils one witness's line in every
    /cosigned/ note, adds lines under names not listed, or swaps in a later
    valid line of a witness (a fresh cosignature of the same checkpoint):
    the copy keeps exactly the log's valid earliest lines, its audit --witness
    passes, verify --witness on it agrees with the log's, and a copy fed the
    later line heals at the next honest step."""
    witnesses = rd.start_witnesses(ctx, 3)
    ctx.init()
    closes = int(time.time()) + 3600
    proxy = CosignedPageProxy(PROXY_PORT)
    try:
        server = serve(ctx, witnesses, 2, closes)
        files = []
        for step in range(3):
            files.append(rd.registered(ctx, "krok %d" % step))
            time.sleep(1.2)
        size = files[-1][1].index + 1

        wait_all_kept(ctx, witnesses, size)
        kept = rd.kept_cosigned(ctx)
        paths = [path for path, _ in files]
        log_verdict = rd.verify(ctx, closes, paths, witnesses, 3)[:2]
        ctx.require(log_verdict[0] == 0, "verify --witness of the log: %r" % (log_verdict,))
        c = witnesses[2]

        def spoil_c(note):
            return "".join(flipped(l) if l in lines_by(note, c) else l
                           for l in [note[:note.rfind("\n\n") + 2]] + signature_lines(note))

        def strangers(note):
            return note + "".join("%s obcy.example/%d %s\n" % (
                tlog.SIG_DASH, i, base64.b64encode(bytes(76)).decode()) for i in range(96))

        def later_c(note):
            text = note[:note.rfind("\n\n") + 1]
            fresh = cosign_line(c.key_path, text, closes + 600)
            return "".join(fresh if l in lines_by(note, c) else l
                           for l in [note[:note.rfind("\n\n") + 2]] + signature_lines(note))

        def without_c(notes):
            return [(n, "".join(l for l in [note[:note.rfind("\n\n") + 2]] +
                                signature_lines(note) if l not in lines_by(note, c)))
                    for n, note in notes]

        for n, (what, rewrite, after) in enumerate((
                ("a spoiled line of C", spoil_c, without_c(kept)),
                ("96 lines under names not listed", strangers, kept),
                ("a later line of C", later_c, None))):
            db = "copy-%d.db" % n
            proxy.rewrite = rewrite
            code, err = mirror_through(ctx, PROXY_PORT, witnesses, 2, db)
            ctx.expect(code == 0, "%s: mirror --once: exit %d: %s" % (what, code, err))
            copied = rd.kept_cosigned(ctx, db)
            if after is not None:
                ctx.expect(copied == after, "%s: the copy keeps other lines than the log's "
                           "valid ones:\n%r\nlog:\n%r" % (what, copied, kept))
                code, out = audit_witnessed(ctx, db, witnesses, 2)
                ctx.expect(code == 0, "%s: audit --witness of the copy: exit %d: %s"
                           % (what, code, out))
                verdict = rd.verify(ctx, closes, paths, witnesses, 2, db=db)[:2]
                ctx.expect(verdict[0] == 0, "%s: verify --witness --quorum 2 on the copy: %r"
                           % (what, verdict))
            proxy.rewrite = None
            code, err = mirror_through(ctx, PROXY_PORT, witnesses, 2, db)
            ctx.expect(code == 0, "%s: honest mirror --once: exit %d: %s" % (what, code, err))
            ctx.expect(rd.kept_cosigned(ctx, db) == kept,
                       "%s: after an honest step the copy is not the log's notes:\n%r\nlog:\n%r"
                       % (what, rd.kept_cosigned(ctx, db), kept))
            verdict = rd.verify(ctx, closes, paths, witnesses, 3, db=db)[:2]
            ctx.expect(verdict == log_verdict, "%s: verify --witness on the copy %r, on the "
                       "log %r" % (what, verdict, log_verdict))
            code, out = audit_witnessed(ctx, db, witnesses, 3)
            ctx.expect(code == 0, "%s: audit --witness of the healed copy: exit %d: %s"
                       % (what, code, out))
        # A copy that holds the earliest lines never takes the later one.
        proxy.rewrite = later_c
        code, err = mirror_through(ctx, PROXY_PORT, witnesses, 2, "copy-2.db")
        ctx.expect(code == 0 and rd.kept_cosigned(ctx, "copy-2.db") == kept,
                   "a later line of C replaced the copy's earliest: exit %d: %s" % (code, err))
        ctx.expect(server.stop() == 0, "serve exit after SIGTERM")
    finally:
        proxy.close()


def stop_timed(server):
    """SIGTERM; (exit status, seconds until it exited)."""
    began = time.monotonic()
    status = server.stop(timeout=STOP_WAIT + 20)
    return status, time.monotonic() - began


@case(timeout=240)
def stop_finishes_round(ctx):
    """A witness that answers in 1 s; a file registered 3 s before --closes
    and SIGTERM 0.3 s after its receipt. The stopping log answers new
    registrations with the Polish 503 (a known checksum still gets its
    receipt) and exits only once the witness cosigned the checkpoint that
    covers the file, well within its bound. Restarted after the deadline
    and its grace, the file is in time by the witness's clock for verify
    --witness and for check --closes on its /cosigned-proof."""
    _, ctx.vkey = ctx.keygen()
    witness = h.Witness(ctx, 1, h.WITNESS_PORTS[0], ctx.vkey)
    proxy = WitnessProxy(witness, INNER_PORTS[0], delay=1.0)
    ctx.init()
    closes = int(time.time()) + 8
    try:
        server = rd.serve(ctx, [witness], 1, closes)
        h.wait_cosigned(ctx, [witness], 0)
        rd.sleep_until(closes - 3)
        path, reply, digest = rd.register_file(ctx, "tuż przed zatrzymaniem")
        receipt = h.receipt_of(ctx, reply, ctx.vkey, digest, "the last file")
        time.sleep(0.3)
        began = time.monotonic()
        server.proc.send_signal(signal.SIGTERM)
        time.sleep(0.1)
        refused = try_post(h.hexsum(("po SIGTERM %s" % ctx.tmp).encode()))
        again = try_post(digest)
        status = server.proc.wait(STOP_WAIT + 20)
        took = time.monotonic() - began
        print("stop after a receipt, the witness answering in 1 s: exit %r in %.2f s"
              % (status, took))
        ctx.expect(isinstance(refused, h.Reply) and refused.status == 503 and
                   refused.body.decode().strip() == STORE_FAILURE_TEXT,
                   "a new registration while stopping: %r" % refused)
        ctx.expect(isinstance(again, h.Reply) and again.status == 200 and
                   again.body == reply.body,
                   "a known checksum while stopping: %r" % again)
        ctx.expect(status == 0 and took < STOP_WAIT,
                   "serve stopping: exit %r after %.2f s (bound %d s)" % (status, took,
                                                                         STOP_WAIT))
        said = server.log()
        ctx.expect("czekam najwyżej %d s" % STOP_WAIT in said and
                   "świadkowie kontrasygnowali punkt kontrolny o rozmiarze %d"
                   % (receipt.index + 1) in said,
                   "the service log does not say what the stop waited for:\n" + said)

        rd.sleep_until(closes + rd.DEFAULT_GRACE + 2)
        server = rd.serve(ctx, [witness], 1, closes)
        code, lines, err = rd.verify(ctx, closes, [path], [witness])
        ctx.expect(code == 0 and len(lines) == 1 and "zgłoszono w terminie" in lines[0] and
                   "kontrasygnata 1 z 1 świadków" in lines[0],
                   "verify --witness of the file receipted before the stop: exit %d: %r %s"
                   % (code, lines, err))
        proof = h.request("GET", "/cosigned-proof/" + receipt.sha256)
        ctx.require(proof.status == 200, "/cosigned-proof after the restart: %r" % proof)
        code, line = rd.check_proof(ctx, "after the restart", proof.body, closes, [witness],
                                    path)
        ctx.expect(code == 0 and line.startswith("Zgłoszono w terminie według świadków"),
                   "check --closes of the file receipted before the stop: exit %d: %s"
                   % (code, line))
        ctx.expect(server.stop() == 0, "serve exit after SIGTERM (restarted)")
    finally:
        proxy.close()


@case(timeout=180)
def stop_bounded(ctx):
    """A witness that never answers (quorum 1): a stop after a receipt
    waits for its cosignature only up to its bound, then exits 0."""
    _, ctx.vkey = ctx.keygen()
    witness = h.Witness(ctx, 1, h.WITNESS_PORTS[0], ctx.vkey)
    proxy = WitnessProxy(witness, INNER_PORTS[0], delay=None)
    ctx.init()
    try:
        server = rd.serve(ctx, [witness], 1, int(time.time()) + 3600)
        rd.registered(ctx, "nikt nie kontrasygnuje")
        status, took = stop_timed(server)
        print("stop with a silent witness: exit %r in %.2f s" % (status, took))
        ctx.expect(status == 0 and STOP_WAIT - 0.5 <= took < STOP_WAIT + 3,
                   "serve stopping with a silent witness: exit %r after %.2f s, expected "
                   "its bound of %d s" % (status, took, STOP_WAIT))
        ctx.expect("świadkowie nie kontrasygnowali punktu kontrolnego o rozmiarze 1 w ciągu "
                   "%d s" % STOP_WAIT in server.log(),
                   "the service log does not say the witnesses did not cosign:\n"
                   + server.log())
    finally:
        proxy.close()


if __name__ == "__main__":
    sys.exit(DRIVER.main(sys.argv[1:]))
