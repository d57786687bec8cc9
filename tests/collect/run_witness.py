#!/usr/bin/env python3
"""End-to-end cases for `tq-collect witness` (C2SP tlog-witness) and the
log's witness client.

    run_witness.py --collect PATH --probe PATH --go-cosig PATH CASE [CASE ...]
    run_witness.py --list        (lines: NAME TIMEOUT NEEDS_CERTS)

Each case in its own mount+network namespace, as harness.py runs them; the
witness is its own process on 127.0.0.1:7380. Checkpoints are made here:
leaves and RFC 6962 trees and proofs in Python, Ed25519 signatures with the
openssl command (tlog.Signer), signed by a log key from `tq-collect keygen`.
The witness's cosignatures are checked with openssl here and, independently,
by a Go program on golang.org/x/mod/sumdb (tests/go/cosig).
"""

import base64
import hashlib
import http.client
import os
import random
import signal
import socket
import sqlite3
import stat
import subprocess
import sys
import threading
import time

import harness as h
import tlog

PORT = 7380
METRICS_PORT = 9181
WITNESS_NAME = "swiadek.tq.example/w1"  # harness.Witness 1's name
SIZE_TYPE = "text/x.tlog.size"

DRIVER = h.Driver(__file__, __doc__, "tq-witness", [
    h.Option("--collect", "the tq-collect program", required=True, exists=True),
    h.Option("--probe", "the witness client probe program", required=True),
    h.Option("--go-cosig", "the Go cosignature checker", required=True),
])
case = DRIVER.case


# ---------------------------------------------------------------- trees

def largest_power_of_two_below(n):
    k = 1
    while k * 2 < n:
        k *= 2
    return k


def subproof(m, leaves, complete):
    """RFC 6962 2.1.2 SUBPROOF, as written there."""
    n = len(leaves)
    if m == n:
        return [] if complete else [tlog.tree_root(leaves)]
    k = largest_power_of_two_below(n)
    if m <= k:
        return subproof(m, leaves[:k], complete) + [tlog.tree_root(leaves[k:])]
    return subproof(m - k, leaves[k:], False) + [tlog.tree_root(leaves[:k])]


def consistency_proof(old, new, leaves):
    return [] if old in (0, new) else subproof(old, leaves[:new], True)


def leaves_of(tag, count):
    return [("%s %d" % (tag, i)).encode() for i in range(count)]


# ---------------------------------------------------------------- keys and notes

def private_key_bytes(text):
    """The base64 part of PRIVATE+KEY+<name>+<hex>+<base64>, which may hold '+' itself."""
    return text.strip()[len("PRIVATE+KEY+"):].split("+", 2)[2]


class LogKey:
    """A log key made by `tq-collect keygen`, signing here with openssl."""

    def __init__(self, ctx, name):
        path, self.verifier = ctx.keygen(name=name, origin=h.ORIGIN)
        with open(path) as f:
            self.signer = tlog.Signer(f.read())
        self.vkey = self.verifier.text

    def sign(self, text):
        return self.signer.sign(text).decode()


def checkpoint_text(size, root, origin=h.ORIGIN):
    return "%s\n%d\n%s\n" % (origin, size, base64.b64encode(root).decode())


class Log:
    """A log's leaves and its signed checkpoints."""

    def __init__(self, key, tag="wpis"):
        self.key, self.tag = key, tag
        self.leaves = []
        self.notes = {}

    def grow(self, size):
        if len(self.leaves) < size:
            self.leaves = leaves_of(self.tag, size)

    def root(self, size):
        self.grow(size)
        return tlog.tree_root(self.leaves[:size])

    def note(self, size):
        if size not in self.notes:
            self.notes[size] = self.key.sign(checkpoint_text(size, self.root(size)))
        return self.notes[size]

    def proof(self, old, new):
        self.grow(new)
        return consistency_proof(old, new, self.leaves)

    def body(self, old, new, proof=None):
        proof = self.proof(old, new) if proof is None else proof
        return add_checkpoint_body(old, proof, self.note(new))


def add_checkpoint_body(old, proof, note):
    lines = "".join(base64.b64encode(h).decode() + "\n" for h in proof)
    return ("old %d\n%s\n%s" % (old, lines, note)).encode()


# ---------------------------------------------------------------- the witness

class Case:
    """A log key, its leaves and checkpoints, and the witness that cosigns them."""

    def __init__(self, ctx):
        self.ctx = ctx
        self.log_key = LogKey(ctx, "log.key")
        self.log = Log(self.log_key)
        self.process = h.Witness(ctx, 1, PORT, self.log_key.verifier)
        self.witness = self.process.key
        self.db = self.process.db

    def start(self, port=PORT, env=None):
        return self.process.start(port, env).server

    def post(self, body, path="/add-checkpoint", method="POST", conn=None, port=PORT):
        return h.request(method, path, body, port=port, conn=conn)

    def stored_size(self):
        """What the witness says it holds, asked the protocol's way."""
        r = self.post(add_checkpoint_body(0, [], self.log.note(0)))
        if r.status == 200:
            return 0
        self.ctx.require(r.status == 409 and r.header("content-type") == SIZE_TYPE,
                         "size probe: %r" % r)
        return int(r.body.decode())

    def cosigned(self, reply, size, log=None, what=""):
        """Checks a 200 reply for `size`; returns the cosigned note."""
        log = log or self.log
        self.ctx.require(reply.status == 200, "%s: expected 200, got %r" % (what, reply))
        body = reply.body.decode()
        lines = body.splitlines(keepends=True)
        self.ctx.expect(len(lines) >= 1, "%s: no cosignature lines" % what)
        text = checkpoint_text(size, log.root(size))
        now = time.time()
        for line in lines:
            timestamp = self.witness.check_line(line, text)
            self.ctx.expect(abs(timestamp - now) < 120,
                            "%s: cosignature time %d, now %d" % (what, timestamp, now))
        return log.note(size) + body

    def cosigned_time(self, old, new, what=""):
        """The time of the witness's cosignature of `new` sent from `old`."""
        note = self.cosigned(self.post(self.log.body(old, new)), new, what=what)
        line = note[len(self.log.note(new)):]
        return self.witness.check_line(line, checkpoint_text(new, self.log.root(new)))

    def go_check(self, note, **checks):
        return h.go_cosig_check(self.ctx, self.log_key.vkey, self.witness.text, note, **checks)


def expect_reply(ctx, r, status, what, size=None):
    ok = ctx.expect(r.status == status, "%s: expected %d, got %r" % (what, status, r))
    if ok and size is not None:
        ctx.expect(r.header("content-type") == SIZE_TYPE and r.body == b"%d\n" % size,
                   "%s: expected %s body %d, got %r" % (what, SIZE_TYPE, size, r))
    elif ok and status == 409:
        ctx.expect(r.header("content-type") != SIZE_TYPE,
                   "%s: a root conflict is not a size answer: %r" % (what, r))
    return ok


# ---------------------------------------------------------------- cases

@case(timeout=120)
def protocol(ctx):
    """Every answer of add-checkpoint, each from a known stored state."""
    c = Case(ctx)
    c.start()
    log = c.log
    other_key = LogKey(ctx, "other.key")          # same origin, a key the witness does not trust
    forked = Log(c.log_key, tag="inny wpis")      # the trusted key signing another history
    stranger_text = checkpoint_text(3, log.root(3), origin="inny.example/dziennik")
    stranger = add_checkpoint_body(0, [], c.log_key.sign(stranger_text))
    tampered_note = log.note(7).replace(checkpoint_text(7, log.root(7)),
                                        checkpoint_text(7, forked.root(7)))
    no_signature = ("old 0\n\n" + checkpoint_text(5, log.root(5))).encode()
    hash_line = base64.b64encode(log.root(2)).decode() + "\n"
    bad_proof = log.proof(5, 9)
    bad_proof[0] = hashlib.sha256(b"x").digest()

    first = c.post(log.body(0, 5))
    note5 = c.cosigned(first, 5, what="first checkpoint")
    c.go_check(note5, leaves=log.leaves[:5], what="first checkpoint")

    # (what, body, status, size in a text/x.tlog.size answer); the witness holds 5 throughout.
    table = [
        ("unknown origin", stranger, 404, None),
        ("signed by an untrusted key", add_checkpoint_body(5, log.proof(5, 7),
                                                           other_key.sign(checkpoint_text(7, log.root(7)))), 403, None),
        ("log signature does not verify", add_checkpoint_body(5, log.proof(5, 7), tampered_note), 403, None),
        ("old size above the checkpoint's", add_checkpoint_body(9, [], log.note(7)), 400, None),
        ("old size behind the witness", log.body(3, 9), 409, 5),
        ("old size ahead of the witness", log.body(7, 9), 409, 5),
        ("same size, other root", add_checkpoint_body(5, [], forked.note(5)), 409, None),
        ("consistency proof fails", log.body(5, 9, proof=bad_proof), 422, None),
        ("fork with its own proof", forked.body(5, 9), 422, None),
        ("proof cut short", log.body(5, 9, proof=log.proof(5, 9)[:-1]), 422, None),
        ("no signature lines", no_signature, 400, None),
        ("empty body", b"", 400, None),
        ("no old line", b"\n" + log.note(9).encode(), 400, None),
        ("old size with a leading zero", b"old 05\n\n" + log.note(9).encode(), 400, None),
        ("no blank line", b"old 5\n" + hash_line.encode(), 400, None),
        ("64 proof lines", b"old 5\n" + hash_line.encode() * 64 + b"\n" + log.note(9).encode(), 400, None),
        ("proof from size 0", b"old 0\n" + hash_line.encode() + b"\n" + log.note(9).encode(), 400, None),
        ("not UTF-8", b"old 5\n\n\xff\xfe" + log.note(9).encode(), 400, None),
        ("CRLF lines", log.body(5, 9).replace(b"\n", b"\r\n"), 400, None),
    ]
    for what, body, status, size in table:
        expect_reply(ctx, c.post(body), status, what, size)

    r = c.post(log.body(5, 9), method="GET")
    ctx.expect(r.status == 405 and r.header("allow") == "POST", "GET /add-checkpoint: %r" % r)
    r = c.post(log.body(5, 9), path="/add-checkpointx")
    ctx.expect(r.status == 404, "POST to another path: %r" % r)
    r = c.post(b"old 5\n" + hash_line.encode() * 3000)
    ctx.expect(r.status == 413, "a body over the limit: %r" % r)

    ctx.expect(c.stored_size() == 5, "refusals changed the stored size")
    again = c.post(log.body(5, 5))
    c.cosigned(again, 5, what="the same checkpoint again")
    grown = c.post(log.body(5, 9))
    note9 = c.cosigned(grown, 9, what="consistent growth")
    c.go_check(note9, leaves=log.leaves[:9], old=log.note(5), proof=log.proof(5, 9),
               what="checkpoint 9 from 5")
    ctx.expect(c.stored_size() == 9, "stored size after growth")


@case(timeout=120)
def go_independent(ctx):
    """Go's sumdb note and tlog open what the witness cosigned; a changed
    cosignature, timestamp or checkpoint is refused by them too."""
    c = Case(ctx)
    c.start()
    log = c.log
    note = c.cosigned(c.post(log.body(0, 40)), 40, what="size 40")
    out = c.go_check(note, leaves=log.leaves[:40], what="size 40")
    ctx.expect(out.startswith("%s 40 " % h.ORIGIN), "Go checker output %r" % out)
    note2 = c.cosigned(c.post(log.body(40, 333)), 333, what="size 333")
    c.go_check(note2, leaves=log.leaves[:333], old=log.note(40), proof=log.proof(40, 333),
               what="size 333 from 40")

    line = note2[note2.rindex(tlog.SIG_DASH):]
    raw = bytearray(base64.b64decode(line.split()[-1]))
    for what, index in (("timestamp", 11), ("signature", 40), ("key ID", 0)):
        changed = bytearray(raw)
        changed[index] ^= 1
        bad = note2[:note2.rindex(tlog.SIG_DASH)] + "%s %s %s\n" % (
            tlog.SIG_DASH, c.witness.name, base64.b64encode(bytes(changed)).decode())
        c.go_check(bad, expect_ok=False, what="changed " + what)
    moved = note2.replace("\n333\n", "\n334\n", 1)
    c.go_check(moved, expect_ok=False, what="changed checkpoint size")
    c.go_check(note2, leaves=log.leaves[:333], old=log.note(40), proof=log.proof(39, 333),
               expect_ok=False, what="proof for another old size")


def send_at_once(c, bodies):
    """Posts every (port, body) at the same moment, each on its own open
    connection; returns the replies in order (or the exception raised)."""
    conns = [http.client.HTTPConnection("127.0.0.1", port, timeout=30) for port, _ in bodies]
    for conn in conns:
        conn.connect()
    barrier = threading.Barrier(len(bodies))
    replies = [None] * len(bodies)

    def send(i):
        barrier.wait()
        try:
            replies[i] = c.post(bodies[i][1], conn=conns[i], port=bodies[i][0])
        except OSError as exc:
            replies[i] = exc
        finally:
            conns[i].close()

    threads = [threading.Thread(target=send, args=(i,)) for i in range(len(bodies))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return replies


@case(timeout=240)
def race(ctx):
    """The race of concurrent add-checkpoint calls from the same old size to
    different new ones, sent to two witness processes on one database: in
    each round exactly one is cosigned and stored, the others learn its size,
    and the stored size never goes back."""
    c = Case(ctx)
    c.start()
    c.start(port=PORT + 1)
    log = c.log
    rounds, per_round = 12, 8
    log.grow(rounds * per_round)
    stored_seen = []
    stop = threading.Event()

    def watch():
        db = sqlite3.connect("file:%s?mode=ro" % c.db, uri=True, timeout=10)
        while not stop.is_set():
            try:
                row = db.execute("SELECT size FROM witnessed").fetchone()
            except sqlite3.OperationalError:
                row = None
            if row:
                stored_seen.append(row[0])
            time.sleep(0.0005)
        db.close()

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        stored = 0
        for r in range(rounds):
            targets = list(range(stored + 1, stored + per_round + 1))
            random.shuffle(targets)
            bodies = [(PORT + i % 2, log.body(stored, t)) for i, t in enumerate(targets)]
            replies = send_at_once(c, bodies)
            won = [t for t, reply in zip(targets, replies)
                   if not isinstance(reply, Exception) and reply.status == 200]
            lost = [reply for reply in replies
                    if isinstance(reply, Exception) or reply.status != 200]
            if not ctx.expect(len(won) == 1, "round %d from %d: cosigned %s" % (r, stored, won)):
                break
            for reply in lost:
                ctx.expect(not isinstance(reply, Exception) and reply.status == 409 and
                           reply.header("content-type") == SIZE_TYPE and
                           reply.body == b"%d\n" % won[0],
                           "round %d: a losing call got %r, the winner was %d" % (r, reply, won[0]))
            now = c.stored_size()
            ctx.expect(now == won[0], "round %d: cosigned %d, stored %d" % (r, won[0], now))
            stored = now
    finally:
        stop.set()
        watcher.join()
    ctx.expect(stored_seen == sorted(stored_seen),
               "the stored size went back: %s" % [
                   (a, b) for a, b in zip(stored_seen, stored_seen[1:]) if b < a][:5])


@case(timeout=120)
def restart(ctx):
    """What was answered survives a killed witness, and a restart goes on from it."""
    c = Case(ctx)
    server = c.start()
    log = c.log
    c.cosigned(c.post(log.body(0, 17)), 17, what="size 17")
    c.cosigned(c.post(log.body(17, 23)), 23, what="size 23")
    server.proc.send_signal(signal.SIGKILL)  # no chance to flush anything after the reply
    server.proc.wait()
    server = c.start()
    expect_reply(ctx, c.post(log.body(17, 30)), 409, "after a restart", size=23)
    c.cosigned(c.post(log.body(23, 30)), 30, what="size 30 after a restart")
    ctx.expect(server.stop() == 0, "exit status after SIGTERM")
    server = c.start()
    expect_reply(ctx, c.post(log.body(0, 5)), 409, "after a clean stop", size=30)


@case(timeout=60)
def clock_stepped_back(ctx):
    """A cosignature never carries an earlier time than the one before it,
    even after the witness's clock is stepped back an hour (libfaketime,
    reading the offset from a file that the case rewrites)."""
    clock = ctx.write("clock", b"+0\n")
    c = Case(ctx)
    server = c.start(env=h.faketime_env(ctx, TIMESTAMP_FILE=clock))
    times = []
    for old, new, offset in ((0, 5, b"+0"), (5, 9, b"-3600"), (9, 12, b"-3599")):
        ctx.write("clock", offset + b"\n")
        times.append(c.cosigned_time(old, new, what="size %d at %s s" % (new, offset.decode())))
    ctx.expect(times == sorted(times), "cosignature times went back: %s" % times)
    ctx.expect(server.stop() == 0, "exit status after SIGTERM")


@case(timeout=90)
def clock_back_after_restart(ctx):
    """Nor after a restart, whether the witness was stopped or killed, with
    its clock stepped back: the latest time it signed for a log is kept on
    disk with what it cosigned, before the cosignature leaves."""
    clock = ctx.write("clock", b"+0\n")
    env = h.faketime_env(ctx, TIMESTAMP_FILE=clock)
    c = Case(ctx)
    server = c.start(env=env)
    times = [c.cosigned_time(0, 4, what="size 4 before any restart")]
    # (how the witness ends, its clock's offset at the restart, old size, new size)
    table = [
        (signal.SIGTERM, b"-3600", 4, 4),
        (signal.SIGKILL, b"-3600", 4, 8),
        (signal.SIGTERM, b"-2", 8, 9),
        (signal.SIGKILL, b"-30", 9, 12),
    ]
    for ending, offset, old, new in table:
        what = "size %d after %s, clock %s s" % (new, signal.Signals(ending).name, offset.decode())
        server.proc.send_signal(ending)
        server.proc.wait()
        ctx.write("clock", offset + b"\n")
        server = c.start(env=env)
        times.append(c.cosigned_time(old, new, what=what))
        ctx.expect(times[-1] >= max(times[:-1]), "%s: signed %d after %d" % (
            what, times[-1], max(times[:-1])))
    ctx.expect(server.stop() == 0, "exit status after SIGTERM")


def witness_counts(ctx):
    """(409 answers, sizes told) in the witness's metrics."""
    text = h.request("GET", "/metrics", port=METRICS_PORT).body.decode()
    found = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            name, _, value = line.rpartition(" ")
            found[name] = float(value)
    return (found.get('tq_collect_witness_http_responses_total{code="409"}', 0),
            found.get("tq_collect_witness_sizes_told_total", 0))


@case(timeout=90)
def size_told_is_no_refusal(ctx):
    """A 409 that tells a log catching up (after its restart it sends what
    the witness holds, or more, from another old size) the witness's size is
    no refusal: the witness's service log says nothing of it and its metrics
    count it apart. A log behind the witness, or another root at its size,
    is refused as before."""
    c = Case(ctx)
    server = c.process.start(PORT, extra=["--metrics", "127.0.0.1:%d" % METRICS_PORT]).server
    log = c.log
    forked = Log(c.log_key, tag="inny wpis")
    c.cosigned(c.post(log.body(0, 9)), 9, what="size 9")
    # (what, body, the size in the answer, a refusal); the witness holds 9 throughout.
    table = [
        ("a log restarted at the witness's size", log.body(0, 9), 9, False),
        ("a log restarted and grown since", log.body(0, 12), 9, False),
        ("an old size behind the witness's, grown since", log.body(5, 12), 9, False),
        ("a log behind the witness", log.body(0, 5), 9, True),
        ("another root at the witness's size", add_checkpoint_body(9, [], forked.note(9)), None,
         True),
    ]
    for what, body, size, refusal in table:
        told_before = server.log().count("odmowa 409")
        refused_before, sizes_before = witness_counts(ctx)
        expect_reply(ctx, c.post(body), 409, what, size)
        told = server.log().count("odmowa 409") - told_before
        refused, sizes = witness_counts(ctx)
        ctx.expect((told, refused - refused_before, sizes - sizes_before) ==
                   ((1, 1, 0) if refusal else (0, 0, 1)),
                   "%s: refusals said %d, 409s counted %d, sizes told %d:\n%s" % (
                       what, told, refused - refused_before, sizes - sizes_before, server.log()))
    ctx.expect(c.stored_size() == 9, "the stored size moved")
    ctx.expect(server.stop() == 0, "exit status after SIGTERM")


def probe(ctx, c, old, new, log=None, vkey=None, url=None, timeout_ms=5000, proof=None):
    log = log or c.log
    ctx.counter += 1
    proof = log.proof(old, new) if proof is None else proof
    argv = [ctx.args.probe, url or "http://127.0.0.1:%d" % PORT, vkey or c.witness.text, str(old),
            ctx.write("probe%d.proof" % ctx.counter,
                      "".join(base64.b64encode(h).decode() + "\n" for h in proof).encode()),
            ctx.write("probe%d.note" % ctx.counter, log.note(new).encode()), str(timeout_ms)]
    started = time.monotonic()
    r = subprocess.run(argv, capture_output=True, timeout=60)
    ctx.require(r.returncode == 0, "probe failed to run: %r" % r.stderr)
    return r.stdout.decode(), time.monotonic() - started


@case(timeout=120)
def client(ctx):
    """The log's witness client against a real witness: cosignatures verified
    under the witness key, the size from a 409, failures as values, a deadline."""
    c = Case(ctx)
    c.start()
    log = c.log
    out, _ = probe(ctx, c, 0, 8)
    ctx.expect(out.startswith("cosigned 1\n"), "first call: %r" % out)
    if out.startswith("cosigned"):
        c.go_check(log.note(8) + out.split("\n", 1)[1], leaves=log.leaves[:8],
                   what="client's cosignature")
    out, _ = probe(ctx, c, 0, 12)
    ctx.expect(out == "size 8\n", "a log that does not know the witness's size: %r" % out)
    out, _ = probe(ctx, c, 8, 12)
    ctx.expect(out.startswith("cosigned 1\n"), "from the size the witness gave: %r" % out)
    bad = log.proof(12, 20)
    bad[-1] = hashlib.sha256(b"x").digest()
    out, _ = probe(ctx, c, 12, 20, proof=bad)
    ctx.expect(out.startswith("failure 422 "), "bad proof: %r" % out)
    # Cosignatures under another key than the one the log trusts for this witness.
    other = ctx.path("other-witness.key")
    r = ctx.tool("keygen", "--cosigner", "--origin", WITNESS_NAME, "--key", other)
    out, _ = probe(ctx, c, 12, 20, vkey=r.stdout.decode().strip())
    ctx.expect(out.startswith("failure 200 "), "cosignature under an unexpected key: %r" % out)
    ctx.expect(c.stored_size() == 20, "the witness moved on even so")
    out, _ = probe(ctx, c, 12, 20, log=Log(LogKey(ctx, "untrusted.key")))
    ctx.expect(out.startswith("failure 403 "), "untrusted log key: %r" % out)

    # Nothing listening, and a peer that accepts but never answers.
    out, took = probe(ctx, c, 20, 25, url="http://127.0.0.1:7399")
    ctx.expect(out.startswith("failure 0 "), "nothing listening: %r" % out)
    silent = socket.socket()
    silent.bind(("127.0.0.1", 7398))
    silent.listen(5)
    try:
        out, took = probe(ctx, c, 20, 25, url="http://127.0.0.1:7398", timeout_ms=700)
    finally:
        silent.close()
    ctx.expect(out.startswith("failure 0 "), "a silent witness: %r" % out)
    ctx.expect(0.6 < took < 5, "a silent witness held the client %.2f s (deadline 0.7 s)" % took)


@case(timeout=60)
def keygen(ctx):
    """keygen --cosigner: the key file's care, and the witness refusing keys of the wrong kind."""
    path = ctx.path("w.key")
    r = ctx.tool("keygen", "--cosigner", "--origin", WITNESS_NAME, "--key", path)
    ctx.require(r.returncode == 0, "keygen --cosigner: %r" % r.stderr)
    key = tlog.CosignatureKey(r.stdout.decode())
    ctx.expect(key.name == WITNESS_NAME, "name %r" % key.name)
    mode = stat.S_IMODE(os.stat(path).st_mode)
    ctx.expect(mode == 0o600, "key file mode %o" % mode)
    with open(path) as f:
        private = f.read()
    ctx.expect(private.startswith("PRIVATE+KEY+%s+%s+" % (WITNESS_NAME, key.id_hex)),
               "private key text %r" % private[:40])
    seed = tlog.unb64(private_key_bytes(private))
    ctx.expect(seed[0] == 4 and tlog.seed_public_key(seed[1:]) == key.ed25519.public_key,
               "the private key is not the verifier key's")

    r = ctx.tool("keygen", "--cosigner", "--origin", WITNESS_NAME, "--key", path)
    with open(path) as f:
        ctx.expect(r.returncode == 1 and f.read() == private, "an existing key file was touched")
    refused = ctx.path("refused.key")
    with open("/dev/full", "w") as full:
        r = subprocess.run([ctx.args.collect, "keygen", "--cosigner", "--origin", WITNESS_NAME,
                            "--key", refused], stdout=full, stderr=subprocess.PIPE, timeout=30)
    ctx.expect(r.returncode == 1 and not os.path.exists(refused),
               "output refused: exit %d, key file left: %s" % (r.returncode, os.path.exists(refused)))
    for argv in (["--cosigner", "--origin", "zła nazwa", "--key", ctx.path("x.key")],
                 ["--cosigner", "--key", ctx.path("y.key")]):
        r = ctx.tool("keygen", *argv)
        ctx.expect(r.returncode == 2, "keygen %s: exit %d" % (argv, r.returncode))

    log_key, log_verifier = ctx.keygen(name="log.key", origin=h.ORIGIN)
    with_log_key = ctx.tool("witness", "--db", ctx.path("w.db"), "--key", log_key, "--listen",
                            "127.0.0.1:%d" % PORT, "--log", log_verifier.text)
    ctx.expect(with_log_key.returncode == 1 and b"keygen --cosigner" in with_log_key.stderr,
               "witness with a log's key: %r" % with_log_key)
    with_witness_as_log = ctx.tool("witness", "--db", ctx.path("w.db"), "--key", path,
                                   "--listen", "127.0.0.1:%d" % PORT, "--log", key.text)
    ctx.expect(with_witness_as_log.returncode == 2,
               "a witness key given as a log key: %r" % with_witness_as_log)
    ctx.expect(ctx.tool("witness", "--db", ctx.path("w.db"), "--key", path, "--listen",
                        "127.0.0.1:%d" % PORT).returncode == 2, "witness without --log")
    # --log takes the key's text or a file holding it.
    vkey_file = ctx.write("log.vkey", (log_verifier.text + "\n").encode())
    cmd = [ctx.args.collect, "witness", "--db", ctx.path("w.db"), "--key", path, "--listen",
           "127.0.0.1:%d" % PORT, "--log", vkey_file]
    witness = ctx.start("witness", cmd, PORT)
    ctx.expect(witness.stop() == 0, "witness exit status after SIGTERM")
    # The cosigner's key, like the log's, is refused while others may read it.
    for mode in (0o644, 0o640, 0o604):
        os.chmod(path, mode)
        r = ctx.tool(*cmd[1:])
        ctx.expect(r.returncode == 1 and b"chmod 600" in r.stderr and not r.stdout,
                   "witness with a key of mode %o: %r" % (mode, r))
    os.chmod(path, 0o600)


if __name__ == "__main__":
    sys.exit(DRIVER.main(sys.argv[1:]))
