#!/usr/bin/env python3
"""End-to-end cases for a deadline held to the witnesses' clocks, not the
log's: a log cosigned by two or three `tq-collect witness` processes during
a window of a few seconds, then `verify --witness` and `audit --witness`.

    run_deadline.py --collect PATH CASE [CASE ...]
    run_deadline.py --list        (lines: NAME TIMEOUT NEEDS_CERTS)

Each case in its own mount+network namespace, as harness.py runs them;
every role is its own process on loopback. The time by which a quorum
cosigned an entry is worked out here from the kept cosigned checkpoints
(each cosignature checked with tlog.py's Ed25519) and compared with what
`verify` says.
"""

import base64
import concurrent.futures
import glob
import http.client
import os
import signal
import sqlite3
import sys
import threading
import time

import harness as h
import tlog

WITNESS_PORTS = h.WITNESS_PORTS + (h.THIRD_WITNESS_PORT,)
DEFAULT_GRACE = 10     # verify's --grace when none is given
COSIGN_WAIT = 60       # seconds for an entry to be covered by a quorum's cosignatures

DRIVER = h.Driver(__file__, __doc__, "tq-deadline", [
    h.Option("--collect", "the tq-collect program", required=True, exists=True),
])
case = DRIVER.case


# ---------------------------------------------------------------- the parts

def sleep_until(moment):
    time.sleep(max(0.0, moment - time.time()))


def utc(seconds):
    """A time as verify prints it (before " UTC")."""
    return h.rfc3339(seconds).replace("T", " ").rstrip("Z")


def start_witnesses(ctx, count):
    _, ctx.vkey = ctx.keygen()
    return [h.Witness(ctx, n + 1, port, ctx.vkey).start()
            for n, port in enumerate(WITNESS_PORTS[:count])]


def serve(ctx, witnesses, quorum, closes, clock=None, db="log.db"):
    """serve with its witnesses and window, under libfaketime's `clock`
    (its FAKETIME text) when given."""
    cmd = ctx.serve_argv(db=db, closes=h.rfc3339(closes))
    for w in witnesses:
        cmd += ["--witness", w.endpoint]
    cmd += ["--witness-quorum", str(quorum)]
    env = None
    if clock:
        # Preloaded into serve itself (not under the faketime program), so
        # that SIGTERM reaches it.
        preloads = glob.glob("/usr/lib/*/faketime/libfaketimeMT.so.1")
        ctx.require(preloads, "libfaketime is not installed (Debian package faketime)")
        # A sanitizer build wants its runtime first; libfaketime comes first here.
        env = dict(os.environ, LD_PRELOAD=preloads[0], FAKETIME=clock, TZ="UTC",
                   FAKETIME_DONT_FAKE_MONOTONIC="1",
                   ASAN_OPTIONS="verify_asan_link_order=0:" + os.environ.get("ASAN_OPTIONS", ""))
    return ctx.start("tq-collect", cmd, h.PORT, env=env)


def register_file(ctx, tag, conn=None):
    """A fresh file posted; (path, reply, checksum)."""
    path, digest = ctx.checksum(tag)
    return path, h.request("POST", "/", h.body_for(digest), conn=conn), digest


def registered(ctx, tag):
    path, reply, digest = register_file(ctx, tag)
    return path, h.receipt_of(ctx, reply, ctx.vkey, digest, tag)


def kept_cosigned(ctx, db="log.db"):
    """(size, note) of every cosigned checkpoint the log kept."""
    con = sqlite3.connect("file:%s?mode=ro" % ctx.path(db), uri=True)
    try:
        rows = con.execute("SELECT size, note FROM cosigned ORDER BY size").fetchall()
    finally:
        con.close()
    return [(size, bytes(note).decode()) for size, note in rows]


def page_notes(body):
    """The notes of a /cosigned page: each after its big-endian 16-bit length."""
    notes, at = [], 0
    while at < len(body):
        length = int.from_bytes(body[at:at + 2], "big")
        notes.append(body[at + 2:at + 2 + length].decode())
        at += 2 + length
    return notes


def witness_times(ctx, note, witnesses):
    """Each witness's earliest time on `note`, every line checked here."""
    text = tlog.open_note(note, ctx.vkey)
    times = {}
    for line in note[len(text) + 1:].splitlines(keepends=True):
        for w in witnesses:
            if line.startswith(tlog.SIG_DASH + " " + w.key.name + " "):
                t = w.key.check_line(line, text)
                times[w.key.name] = min(t, times.get(w.key.name, t))
    return times


def quorum_time(ctx, index, witnesses, quorum):
    """The earliest time by which `quorum` of `witnesses` had cosigned a kept
    checkpoint holding entry `index`; None while none has."""
    best = None
    for size, note in kept_cosigned(ctx):
        times = sorted(witness_times(ctx, note, witnesses).values())
        if size > index and len(times) >= quorum:
            best = min(best, times[quorum - 1]) if best is not None else times[quorum - 1]
    return best


def wait_quorum(ctx, index, witnesses, quorum):
    deadline = time.monotonic() + COSIGN_WAIT
    while time.monotonic() < deadline:
        when = quorum_time(ctx, index, witnesses, quorum)
        if when is not None:
            return when
        time.sleep(0.1)
    raise h.Fail("entry %d not in a checkpoint cosigned by %d witnesses within %d s" % (
        index, quorum, COSIGN_WAIT))


def verify(ctx, closes, paths, witnesses=(), quorum=None, grace=None, db="log.db"):
    """verify's exit status and lines."""
    argv = ["verify", "--db", ctx.path(db), "--vkey", ctx.vkey.text,
            "--closes", h.rfc3339(closes)]
    for w in witnesses:
        argv += ["--witness", w.key.text]
    argv += ["--quorum", str(quorum)] if quorum is not None else []
    argv += ["--grace", str(grace)] if grace is not None else []
    r = ctx.tool(*argv, *paths)
    lines = r.stdout.decode("utf-8", "replace").splitlines()
    print("verify%s%s%s:\n  %s" % (
        " --db %s" % db if db != "log.db" else "",
        " --quorum %s" % quorum if quorum is not None else "",
        " --grace %s" % grace if grace is not None else "", "\n  ".join(lines)))
    return r.returncode, lines, r.stderr.decode("utf-8", "replace")


def receipt_part(receipt):
    """How verify names a registration: its number and signed time."""
    return "nr %d, %s UTC" % (receipt.index, receipt.time.strftime("%Y-%m-%d %H:%M:%S"))


def in_time_line(path, receipt, cosigned=None):
    line = "%s %s zgłoszono w terminie: %s" % (path, receipt.sha256, receipt_part(receipt))
    return line if cosigned is None else line + ", kontrasygnata %s %s UTC" % cosigned


def late_by_witnesses_line(path, receipt, quorum, when, limit):
    return ("%s %s zgłoszono po terminie według świadków: %s; kontrasygnata %s dopiero %s UTC "
            "(termin z zapasem: %s UTC)" % (path, receipt.sha256, receipt_part(receipt), quorum,
                                             utc(when), utc(limit)))


def check_proof(ctx, what, proof, closes, witnesses, path):
    """`check` of a proof's bytes with the witnesses and --closes: its exit
    status and its last line (the deadline's)."""
    options = ["--closes", h.rfc3339(closes)]
    for w in witnesses:
        options += ["--witness", w.key.text]
    r = h.check_tool(ctx, proof, ctx.vkey.text, path, name="%s.tlog-proof" % what, options=options)
    lines = r.stdout.decode("utf-8", "replace").splitlines()
    print("check, %s:\n  %s" % (what, "\n  ".join(lines)))
    return r.returncode, lines[-1] if lines else r.stderr.decode("utf-8", "replace")


def expect_cosigned_proofs(ctx, port, closes, witnesses, honest, late):
    """/cosigned-proof of each file, checked with --closes: the honest one in
    time, the late one refused, each naming when the witnesses saw it; the
    log's proof against its newest checkpoint, cosigned after the late entry,
    cannot show the honest one in time."""
    where = "the log" if port == h.PORT else "the copy"
    for (path, receipt, seen), code, text in (
            (honest, 0, "Zgłoszono w terminie według świadków: kworum 2 z 2 świadków "
                        "kontrasygnowało punkt kontrolny obejmujący zgłoszenie %s UTC (termin: "
                        "%s UTC, zapas na kontrasygnaty: %d s)."),
            (late, 1, "Zgłoszono po terminie według świadków: kworum 2 z 2 świadków "
                      "kontrasygnowało punkt kontrolny tego dowodu dopiero %s UTC (termin z "
                      "zapasem: %s UTC). Najwcześniejszy punkt kontrolny obejmujący zgłoszenie "
                      "ma dowód spod /cosigned-proof/%s.")):
        reply = h.request("GET", "/cosigned-proof/" + receipt.sha256, port=port)
        ctx.require(reply.status == 200, "%s: /cosigned-proof of nr %d: %r" % (
            where, receipt.index, reply))
        expected = (text % (utc(seen), utc(closes), DEFAULT_GRACE) if code == 0 else
                    text % (utc(seen), utc(closes + DEFAULT_GRACE), receipt.sha256))
        got = check_proof(ctx, "nr %d" % receipt.index, reply.body, closes, witnesses, path)
        ctx.expect(got == (code, expected), "check --closes of %s's /cosigned-proof of nr %d: "
                   "exit %d, expected %d\n  got:      %s\n  expected: %s" % (
                       where, receipt.index, got[0], code, got[1], expected))
    if port != h.PORT:
        return  # a copy's /proof carries the log's signature alone
    path, receipt, _ = honest
    newest = h.request("GET", "/proof/" + receipt.sha256, port=port)
    got = check_proof(ctx, "nr %d, newest" % receipt.index, newest.body, closes, witnesses, path)
    ctx.expect(got[0] == 1 and "/cosigned-proof/" + receipt.sha256 in got[1],
               "check --closes of %s's /proof of nr %d (its checkpoint cosigned after the late "
               "entry): exit %d: %s" % (where, receipt.index, got[0], got[1]))


def expect_verify(ctx, what, got, code, lines):
    ctx.expect(got[0] == code and got[1] == lines, "verify, %s: exit %d, expected %d\n"
               "  got:      %r\n  expected: %r\n  %s" % (what, got[0], code, got[1], lines, got[2]))


class Posting:
    """A pool of clients posting fresh checksums over keep-alive connections
    until stopped or the window closes (a 403)."""

    def __init__(self, ctx, clients=6):
        self.ctx = ctx
        self.stopping = threading.Event()
        self.pool = concurrent.futures.ThreadPoolExecutor(clients)
        self.clients = [self.pool.submit(self.client, n) for n in range(clients)]

    def client(self, n):
        conn = http.client.HTTPConnection("127.0.0.1", h.PORT, timeout=60)
        accepted = 0
        try:
            while not self.stopping.is_set():
                digest = h.hexsum(("load %d %d %s" % (n, accepted, self.ctx.tmp)).encode())
                r = h.request("POST", "/", h.body_for(digest), conn=conn)
                if r.status == 403:
                    break
                if r.status != 200:
                    return accepted, "client %d: %r" % (n, r)
                accepted += 1
        except Exception as exc:  # noqa: BLE001  (reported as a finding)
            return accepted, "client %d: %r" % (n, exc)
        finally:
            conn.close()
        return accepted, None

    def stop(self):
        """How many were accepted."""
        self.stopping.set()
        results = [c.result() for c in self.clients]
        self.pool.shutdown()
        failures = [failure for _, failure in results if failure]
        self.ctx.expect(not failures, "posting clients failed: %s" % failures[:3])
        return sum(accepted for accepted, _ in results)


def last_before_closing(ctx, closes):
    """Fresh files posted one after another from shortly before `closes`
    until the log refuses one: the last accepted (path, receipt), the refused path."""
    conn = http.client.HTTPConnection("127.0.0.1", h.PORT, timeout=60)
    last = None
    try:
        sleep_until(closes - 1.5)
        while True:
            path, reply, digest = register_file(ctx, "ostatnia sekunda", conn=conn)
            if reply.status == 403:
                ctx.require(last, "the window closed before the last-second registrations")
                return last, path
            last = path, h.receipt_of(ctx, reply, ctx.vkey, digest, "a last-second file")
            ctx.require(time.time() < closes + 30, "the window never closed: %r" % reply)
            time.sleep(0.05)
    finally:
        conn.close()


# ---------------------------------------------------------------- cases

@case(timeout=300)
def backdated(ctx):
    """A log whose operator restarts it after the window with its clock set
    back and registers a late file: its receipt says in time and verify
    without witnesses must believe it, but the witnesses cosigned it only
    after the deadline plus the grace, so verify --witness refuses it (and
    passes the honest one). audit passes: even across the clock step no
    receipt time goes back. A mirror held to the witnesses copies the log
    with its cosigned checkpoints, serves them read-only as the log does, and
    verify --witness and audit --witness say the same on the copy. check
    with --closes says the same of each file's proof against the earliest
    cosigned checkpoint that holds it, from the log and from the copy."""
    witnesses = start_witnesses(ctx, 2)
    ctx.init()
    closes = int(time.time()) + 8
    server = serve(ctx, witnesses, 2, closes)
    honest_path, honest = registered(ctx, "w terminie")
    honest_seen = wait_quorum(ctx, honest.index, witnesses, 2)
    sleep_until(closes + 0.5)
    _, reply, _ = register_file(ctx, "po terminie, uczciwie")
    ctx.expect(reply.status == 403, "a registration after --closes: %r" % reply)
    ctx.expect(server.stop() == 0, "serve exit after SIGTERM")

    # Well past the deadline plus the grace, the clock is set back to
    # before the deadline and the window reopened.
    sleep_until(closes + DEFAULT_GRACE + 2)
    backdated_to = utc(closes - 3)
    server = serve(ctx, witnesses, 2, closes + 3600, clock="@" + backdated_to)
    late_path, late = registered(ctx, "spóźniony")
    late_seen = wait_quorum(ctx, late.index, witnesses, 2)
    status, err = h.mirror_once(ctx, witnesses, "copy.db")
    ctx.expect(status == 0, "mirror --once --witness of the log: exit %d: %s" % (status, err))
    kept = kept_cosigned(ctx)
    ctx.expect(kept_cosigned(ctx, "copy.db") == kept,
               "the copy keeps the cosigned checkpoints\n  %r\nthe log keeps\n  %r"
               % (kept_cosigned(ctx, "copy.db"), kept))
    ctx.serve_read_only("copy.db", h.PORT + 1, closes=h.rfc3339(closes))
    page = h.request("GET", "/cosigned/0")
    ctx.expect(page.status == 200 and page_notes(page.body) == [n for _, n in kept] and
               page.header("cache-control") == "no-store",
               "GET /cosigned/0 is not the kept notes %r: %r" % ([s for s, _ in kept], page))
    ctx.expect(h.request("GET", "/cosigned/0", port=h.PORT + 1).body == page.body,
               "GET /cosigned/0 of the copy differs from the log's")
    for port in (h.PORT, h.PORT + 1):
        expect_cosigned_proofs(ctx, port, closes, witnesses,
                               (honest_path, honest, honest_seen), (late_path, late, late_seen))
    ctx.expect(server.stop() == 0, "serve exit after SIGTERM (backdated)")
    print("deadline %s UTC; honest receipt %s, cosigned %s; backdated clock %s, late receipt %s, "
          "cosigned %s" % (utc(closes), honest.time, utc(honest_seen), backdated_to, late.time,
                           utc(late_seen)))
    ctx.require(honest.time.timestamp() <= late.time.timestamp() < closes,
                "the late receipt's time %s is not between the honest one's %s and the deadline"
                % (late.time, honest.time))

    got = verify(ctx, closes, [honest_path, late_path])
    expect_verify(ctx, "without witnesses", got, 0, [in_time_line(honest_path, honest),
                                                     in_time_line(late_path, late)])
    got = verify(ctx, closes, [honest_path, late_path], witnesses, quorum=2)
    expect_verify(ctx, "both witnesses, quorum 2", got, 1, [
        in_time_line(honest_path, honest, ("2 z 2 świadków", utc(honest_seen))),
        late_by_witnesses_line(late_path, late, "2 z 2 świadków", late_seen,
                               closes + DEFAULT_GRACE)])
    on_copy = verify(ctx, closes, [honest_path, late_path], witnesses, quorum=2, db="copy.db")
    ctx.expect(on_copy[:2] == got[:2], "verify --witness on the copy: exit %d %r, on the log: "
               "exit %d %r\n  %s" % (on_copy[0], on_copy[1], got[0], got[1], on_copy[2]))

    for db in ("log.db", "copy.db"):
        for what, argv in (("audit", []), ("audit --witness", [w.key.text for w in witnesses])):
            r = ctx.tool("audit", "--db", ctx.path(db), "--vkey", ctx.vkey.text,
                         *[a for key in argv for a in ("--witness", key)])
            ctx.expect(r.returncode == 0, "%s of %s: exit %d: %s%s" % (
                what, db, r.returncode, r.stdout.decode(), r.stderr.decode()))
            if argv:
                ctx.expect(r.stdout.decode().endswith(", kontrasygnowanych %d.\n" % len(kept)),
                           "%s of %s counts not the %d kept: %s" % (what, db, len(kept),
                                                                    r.stdout.decode()))


@case(timeout=300)
def last_second_under_load(ctx):
    """Under a pool of posting clients, with one of three witnesses frozen
    (SIGSTOP; quorum 2), a file registered in the last second before
    --closes is in time by the witnesses' clocks with the default grace;
    held to all three, no cosigned checkpoint covers it."""
    witnesses = start_witnesses(ctx, 3)
    ctx.init()
    closes = int(time.time()) + 10
    server = serve(ctx, witnesses, 2, closes)
    h.wait_cosigned(ctx, witnesses, 0)
    frozen = witnesses[2]
    frozen.server.proc.send_signal(signal.SIGSTOP)
    try:
        load = Posting(ctx)
        (last_path, last), refused_path = last_before_closing(ctx, closes)
        accepted = load.stop()
        seen = wait_quorum(ctx, last.index, witnesses, 2)
        print("deadline %s UTC; %d registrations under load; the last one before it: %s, "
              "cosigned by 2 of 3 at %s (%d s after the deadline)" % (
                  utc(closes), accepted, receipt_part(last), utc(seen), seen - closes))
        ctx.require(accepted > 20, "only %d registrations under load" % accepted)
        ctx.require(last.time.timestamp() >= closes - 2,
                    "the last registration before --closes got %s: not its last seconds"
                    % last.time)

        got = verify(ctx, closes, [last_path], witnesses, quorum=2)
        expect_verify(ctx, "three witnesses, quorum 2", got, 0, [
            in_time_line(last_path, last, ("2 z 3 świadków", utc(seen)))])
        got = verify(ctx, closes, [last_path], witnesses)
        expect_verify(ctx, "three witnesses, one frozen, quorum 3", got, 1, [
            "%s %s zgłoszono po terminie według świadków: %s; żaden punkt kontrolny obejmujący "
            "ten wpis nie ma kontrasygnat 3 z 3 świadków" % (last_path, last.sha256,
                                                             receipt_part(last))])
        got = verify(ctx, closes, [refused_path], witnesses, quorum=2)
        ctx.expect(got[0] == 1 and len(got[1]) == 1 and got[1][0].endswith(" nie zgłoszono"),
                   "verify of the file refused after --closes: %r" % (got,))
    finally:
        frozen.server.proc.send_signal(signal.SIGCONT)
    ctx.expect(server.stop() == 0, "serve exit after SIGTERM")


@case(timeout=240)
def cosigned_after_closing(ctx):
    """Two of three witnesses frozen just before a last-second registration
    and thawed a second after --closes: the quorum's cosignature comes after
    the deadline. Within the default grace it is in time; with --grace 0 it
    is refused, naming when it was cosigned, while a file cosigned before the
    deadline still passes."""
    witnesses = start_witnesses(ctx, 3)
    ctx.init()
    closes = int(time.time()) + 12
    server = serve(ctx, witnesses, 2, closes)
    early_path, early = registered(ctx, "wcześnie")
    early_seen = wait_quorum(ctx, early.index, witnesses, 2)
    ctx.require(early_seen < closes, "the early file was cosigned only at %s, after the deadline"
                % utc(early_seen))
    stopped = witnesses[:2]
    sleep_until(closes - 2)
    for w in stopped:
        w.server.proc.send_signal(signal.SIGSTOP)
    try:
        sleep_until(closes - 0.8)
        last_path, last = registered(ctx, "ostatnia sekunda")
        sleep_until(closes + 1)
    finally:
        for w in stopped:
            w.server.proc.send_signal(signal.SIGCONT)
    seen = wait_quorum(ctx, last.index, witnesses, 2)
    ctx.expect(server.stop() == 0, "serve exit after SIGTERM")
    print("deadline %s UTC; last-second receipt %s, cosigned by 2 of 3 at %s" % (
        utc(closes), receipt_part(last), utc(seen)))
    ctx.require(last.time.timestamp() < closes, "the last-second file got %s" % last.time)
    ctx.require(seen >= closes, "cosigned at %s by witnesses frozen until after %s" % (
        utc(seen), utc(closes)))

    paths = [early_path, last_path]
    got = verify(ctx, closes, paths, witnesses, quorum=2)
    expect_verify(ctx, "default grace", got, 0, [
        in_time_line(early_path, early, ("2 z 3 świadków", utc(early_seen))),
        in_time_line(last_path, last, ("2 z 3 świadków", utc(seen)))])
    got = verify(ctx, closes, paths, witnesses, quorum=2, grace=0)
    expect_verify(ctx, "--grace 0", got, 1, [
        in_time_line(early_path, early, ("2 z 3 świadków", utc(early_seen))),
        late_by_witnesses_line(last_path, last, "2 z 3 świadków", seen, closes)])


def kept_sizes(ctx, db):
    return [size for size, _ in kept_cosigned(ctx, db)]


def note_kept_despite_full_disk(ctx, space_back_in_stop):
    """A file registered while the witness is frozen; the log's disk fills
    before the witness cosigns, so its note cannot be written. Once space
    comes back (while the log serves, or while it stops), the note is kept
    with its in-time line and verify --witness says the file came in time."""
    witnesses = start_witnesses(ctx, 1)
    small = h.small_disk(ctx, "small", "4m")
    db = "small/log.db"
    ctx.init(db=db)
    closes = int(time.time()) + 120
    server = serve(ctx, witnesses, 1, closes, db=db)
    early_path, early = registered(ctx, "wcześnie")
    ctx.require(h.wait_for(lambda: early.index + 1 in kept_sizes(ctx, db), COSIGN_WAIT),
                "the first file's note was not kept")
    witness = witnesses[0].server.proc
    witness.send_signal(signal.SIGSTOP)
    try:
        last_path, last = registered(ctx, "przed zapełnieniem dysku")
        h.fill_disk(os.path.join(small, "zapychacz"))
    finally:
        witness.send_signal(signal.SIGCONT)
    size = last.index + 1
    published = h.wait_for(lambda: h.published(ctx, witnesses)[0:2] == (size, witnesses),
                           COSIGN_WAIT)
    ctx.require(published, "the witness did not cosign size %d" % size)
    time.sleep(1.5)  # a try or two at writing the note, on a full disk
    ctx.require(size not in kept_sizes(ctx, db),
                "the note of size %d was kept although the disk is full" % size)
    if space_back_in_stop:
        server.proc.send_signal(signal.SIGTERM)
        time.sleep(2)
        os.unlink(os.path.join(small, "zapychacz"))
        status = server.stop()
    else:
        os.unlink(os.path.join(small, "zapychacz"))
        kept = h.wait_for(lambda: size in kept_sizes(ctx, db), 10)
        ctx.expect(kept, "space is back: the note of size %d still not kept after 10 s" % size)
        status = server.stop()
    ctx.expect(status == 0, "serve's exit after SIGTERM: %r" % status)
    ctx.expect(size in kept_sizes(ctx, db), "the note of size %d was never kept; kept: %r"
               % (size, kept_sizes(ctx, db)))
    code, lines, err = verify(ctx, closes, [early_path, last_path], witnesses, db=db)
    told = [line for line in lines if line.startswith(last_path + " ")]
    ctx.expect(code == 0 and len(told) == 1 and " zgłoszono w terminie" in told[0],
               "verify --witness of the file cosigned in time: %d %r %s" % (code, lines, err))


@case(timeout=180)
def note_after_full_disk(ctx):
    note_kept_despite_full_disk(ctx, space_back_in_stop=False)


@case(timeout=180)
def note_after_full_disk_in_stop(ctx):
    note_kept_despite_full_disk(ctx, space_back_in_stop=True)


def flip_cosignature(note, witness):
    """`note` with one byte of `witness`'s Ed25519 signature flipped."""
    lines = note.split("\n")
    for i, line in enumerate(lines):
        prefix = tlog.SIG_DASH + " " + witness.key.name + " "
        if line.startswith(prefix):
            raw = bytearray(tlog.unb64(line[len(prefix):]))
            raw[-1] ^= 0x01
            lines[i] = prefix + base64.b64encode(bytes(raw)).decode()
            return "\n".join(lines)
    raise h.Fail("no cosignature of %s in:\n%s" % (witness.key.name, note))


@case(timeout=240)
def audit_cosigned(ctx):
    """audit --witness passes on a healthy witnessed log, counting every kept
    cosigned checkpoint; one cosignature altered by a byte is dropped and
    counted, and fails the log only where the quorum then lacks; plain audit
    does not look at them."""
    witnesses = start_witnesses(ctx, 2)
    ctx.init()
    server = serve(ctx, witnesses, 2, int(time.time()) + 86400)
    for step in range(3):
        _, receipt = registered(ctx, "krok %d" % step)
        wait_quorum(ctx, receipt.index, witnesses, 2)
    ctx.expect(server.stop() == 0, "serve exit after SIGTERM")
    kept = kept_cosigned(ctx)
    for size, note in kept:
        ctx.require(len(witness_times(ctx, note, witnesses)) == 2,
                    "kept checkpoint %d is not cosigned by both:\n%s" % (size, note))

    def audit(db, *keys, quorum=()):
        argv = ["audit", "--db", ctx.path(db), "--vkey", ctx.vkey.text]
        for key in keys:
            argv += ["--witness", key]
        r = ctx.tool(*argv, *quorum)
        return r.returncode, r.stdout.decode("utf-8", "replace") + r.stderr.decode()

    keys = [w.key.text for w in witnesses]
    code, out = audit("log.db", *keys)
    ctx.expect(code == 0 and out.endswith(", kontrasygnowanych %d.\n" % len(kept)),
               "audit --witness of a healthy log (%d kept): exit %d: %s" % (len(kept), code, out))

    size, note = kept[len(kept) // 2]
    h.copy_db(ctx, "log.db", "tampered.db")
    with sqlite3.connect(ctx.path("tampered.db")) as db:
        db.execute("UPDATE cosigned SET note=? WHERE size=?",
                   (flip_cosignature(note, witnesses[0]).encode(), size))
    # The altered line is dropped: the other witness's line alone is no
    # quorum of 2, and is one of 1.
    code, out = audit("tampered.db", *keys, quorum=("--quorum", "2"))
    ctx.expect(code == 1 and "kontrasygnowany punkt kontrolny %d" % size in out and
               witnesses[0].key.name in out and "NIE przeszedł" in out,
               "audit --witness --quorum 2 with one cosignature of %d altered: exit %d: %s"
               % (size, code, out))
    code, out = audit("tampered.db", *keys, quorum=("--quorum", "1"))
    ctx.expect(code == 0 and "pominięto wierszy świadków: 1 " in out,
               "audit --witness --quorum 1 with one cosignature of %d altered: exit %d: %s"
               % (size, code, out))
    code, out = audit("tampered.db")
    ctx.expect(code == 0, "plain audit looked at the kept cosignatures: exit %d: %s" % (code, out))


if __name__ == "__main__":
    sys.exit(DRIVER.main(sys.argv[1:]))
