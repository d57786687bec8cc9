#!/usr/bin/env python3
"""End-to-end cases for witnesses whose clocks go wrong: the log takes no
cosignature whose time goes back or runs far ahead of its own clock, says so
once, keeps registering and cosigning with the other witnesses, takes the
witness's honest lines again, and its kept notes pass `audit --witness`.

    run_witness_times.py --collect PATH CASE [CASE ...]
    run_witness_times.py --list        (lines: NAME TIMEOUT NEEDS_CERTS)

Each case in its own mount+network namespace, as harness.py runs them;
every role is its own process on loopback, a witness's clock set with
libfaketime. Cosignatures are checked here (tlog.py's Ed25519 through openssl).
"""

import sys
import time

import harness as h
import run_deadline as rd
import tlog

AHEAD = 60                       # how far ahead of the log's clock a witness's time is taken
TEN_YEARS = 10 * 365 * 86400

DRIVER = h.Driver(__file__, __doc__, "tq-witness-times", [
    h.Option("--collect", "the tq-collect program", required=True, exists=True),
])
case = DRIVER.case


def kept_times(ctx, witness):
    """(size, time) of each of `witness`'s lines on the log's kept notes, by size."""
    found = []
    for size, note in rd.kept_cosigned(ctx):
        text = tlog.open_note(note, ctx.vkey)
        for line in note[len(text) + 1:].splitlines(keepends=True):
            if line.startswith(tlog.SIG_DASH + " " + witness.key.name + " "):
                found.append((size, witness.key.check_line(line, text)))
    return found


def expect_times_hold(ctx, witnesses, quorum, started):
    """No witness's kept time goes back as the sizes grow, none lies before
    the case began or ahead of the log's clock; audit --witness passes."""
    now = time.time()
    for w in witnesses:
        kept = kept_times(ctx, w)
        times = [t for _, t in kept]
        ctx.expect(times == sorted(times), "%s's kept times go back: %s" % (w.key.name, kept))
        ctx.expect(all(started - 2 <= t <= now + AHEAD for t in times),
                   "%s's kept times outside %d..%d: %s" % (w.key.name, started, now, kept))
    argv = ["audit", "--db", ctx.path("log.db"), "--vkey", ctx.vkey.text, "--quorum", str(quorum)]
    for w in witnesses:
        argv += ["--witness", w.key.text]
    r = ctx.tool(*argv)
    ctx.expect(r.returncode == 0, "audit --witness: exit %d: %s%s" % (
        r.returncode, r.stdout.decode(), r.stderr.decode()))


def said_of(servers, witness, words):
    """The lines of the logs' service logs that name `witness`'s time with `words`."""
    return [line for server in servers for line in server.log().splitlines()
            if ("świadek %s" % witness.key.name) in line and words in line]


@case(timeout=180)
def restarted_an_hour_back(ctx):
    """A witness of two (quorum 2) restarted with its clock an hour back:
    it signs no earlier time than before, the log keeps registering and
    cosigning, and audit --witness passes."""
    started = time.time()
    _, ctx.vkey = ctx.keygen()
    witnesses = [h.Witness(ctx, n + 1, port, ctx.vkey).start()
                 for n, port in enumerate(h.WITNESS_PORTS)]
    server = h.serve_witnessed(ctx, witnesses, quorum=2)
    h.register_many(ctx, ctx.vkey, 5, "before")
    h.wait_cosigned(ctx, witnesses, 5)
    back = witnesses[0]
    ctx.expect(back.server.stop() == 0, "witness exit after SIGTERM")
    back.start(env=h.faketime_env(ctx, TIMESTAMP_FILE=ctx.write("clock", b"-3600\n")))
    h.register_many(ctx, ctx.vkey, 5, "after")
    h.wait_cosigned(ctx, witnesses, 10)
    ctx.expect(server.stop() == 0, "serve exit after SIGTERM")
    expect_times_hold(ctx, witnesses, 2, started)


@case(timeout=300)
def one_of_three_wrong_clock(ctx):
    """One witness of three (quorum 2) cosigns ten years ahead, then
    honestly; then, its database lost and the log restarted, an hour back;
    then, restarted with its clock right, honestly again. The log goes on cosigning with the
    other two, takes none of the wrong lines (saying so once for each kind
    and once when the witness is right again), takes its honest lines, and
    audit --witness passes."""
    started = time.time()
    _, ctx.vkey = ctx.keygen()
    ports = h.WITNESS_PORTS + (h.THIRD_WITNESS_PORT,)
    witnesses = [h.Witness(ctx, n + 1, port, ctx.vkey) for n, port in enumerate(ports)]
    honest, wrong = witnesses[:2], witnesses[2]
    for w in honest:
        w.start()
    clock = ctx.write("clock", b"+0\n")
    env = h.faketime_env(ctx, TIMESTAMP_FILE=clock)
    servers = []
    registered = 0
    # (what, the wrong witness's clock offset, its database: a fresh one is a
    # witness that lost what it kept, what the log says of its time: None
    # when it takes its lines, whether the log restarts first: its kept
    # notes then give the witness's time)
    phases = [
        ("ten years ahead", b"+%d" % TEN_YEARS, "ahead.db", "się spieszy", False),
        ("honest again", b"+0", "honest.db", None, False),
        ("its database lost, an hour back", b"-3600", "back.db", "się cofnął", True),
        ("restarted with its clock right", b"+0", "back.db", None, False),
    ]
    for what, offset, db, refused, restart in phases:
        if wrong.server:
            ctx.expect(wrong.server.stop() == 0, "%s: witness exit after SIGTERM" % what)
        if restart:
            ctx.expect(servers[-1].stop() == 0, "%s: serve exit after SIGTERM" % what)
        ctx.write("clock", offset + b"\n")
        wrong.db = ctx.path(db)
        wrong.start(env=env)
        if restart or not servers:
            servers.append(h.serve_witnessed(ctx, witnesses, quorum=2))
        h.register_many(ctx, ctx.vkey, 3, what)
        registered += 3
        if not refused:
            h.wait_cosigned(ctx, witnesses, registered)
        else:
            h.wait_cosigned(ctx, honest, registered)
            ctx.expect(h.wait_for(lambda: said_of(servers[-1:], wrong, refused), 10),
                       "%s: the log does not say the time %s:\n%s" % (
                           what, refused, servers[-1].log()))
            size, signed, note = h.published(ctx, witnesses)
            ctx.expect(wrong not in signed, "%s: /checkpoint %d carries its line:\n%s" % (
                what, size, note))
        ctx.expect(h.post(h.hexsum(("%s %s" % (what, ctx.tmp)).encode())).status == 200,
                   "%s: the log stopped registering" % what)
        registered += 1
    ctx.expect(servers[-1].stop() == 0, "serve exit after SIGTERM")

    said = [(words, len(said_of(servers, wrong, words)))
            for words in ("się spieszy", "się cofnął", "znów podaje czas")]
    ctx.expect(said == [("się spieszy", 1), ("się cofnął", 1), ("znów podaje czas", 2)],
               "the wrong witness's times in the log's service log, %s:\n%s" % (
                   said, "".join(server.log() for server in servers)))
    for w in honest:
        ctx.expect(not said_of(servers, w, "podał czas"), "an honest witness's time refused")
    kept = kept_times(ctx, wrong)
    ctx.expect(len({size for size, _ in kept}) >= 2,
               "the wrong witness's honest lines were not kept: %s" % kept)
    expect_times_hold(ctx, witnesses, 2, started)


if __name__ == "__main__":
    sys.exit(DRIVER.main(sys.argv[1:]))
