#!/usr/bin/env python3
"""End-to-end cases for what an operator meets around the services: a stop
that keeps its bound when a witness's name never resolves, a second stop
signal, a stop signal before the service is ready; the roots that
SSL_CERT_FILE and SSL_CERT_DIR name, trusted alone and checked at start;
and a key file that cannot be read, told as such by every command.

    run_operating.py --collect PATH [--submit PATH --certs DIR] CASE [CASE ...]
    run_operating.py --list        (lines: NAME TIMEOUT NEEDS_CERTS)

Each case in its own mount+network namespace, as harness.py runs them. A
name server that never answers is a UDP socket of the test's own on
127.0.0.1:53; the system's roots are a directory of the test's own mounted
over /etc/ssl/certs, holding the test CA.
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

import harness as h

sys.path.insert(0, os.path.join(h.TOP, "tests", "net"))
import run_case as net  # noqa: E402

STOP_WAIT = 10      # how long a stopping serve waits for the quorum (WitnessingSettings)
UNRESOLVED = "swiadek.nieosiagalny.tq.example"   # in no /etc/hosts: asked of DNS
SECOND_PORT = 8090  # a second log, whose witness is the first one's front
CERT_REFUSED = "SSL peer certificate"

DRIVER = h.Driver(__file__, __doc__, "tq-operating", [
    h.Option("--collect", "the tq-collect program", required=True, exists=True),
    h.Option("--submit", "the tq-submit program", for_certs=True, exists="certs"),
    h.Option("--certs", "directory filled by tests/peers/make_certs.sh", for_certs=True,
             exists="certs"),
])
case = DRIVER.case


# ---------------------------------------------------------------- the parts

def silent_name_server(ctx):
    """A name server on 127.0.0.1:53 that reads every question and answers
    none, with glibc told to wait 30 s twice (as a slow real outage would):
    a name outside /etc/hosts then resolves for a minute and fails."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 53))
    asked = []

    def swallow():
        while True:
            try:
                asked.append(sock.recv(4096))
            except OSError:
                return

    threading.Thread(target=swallow, daemon=True).start()
    conf = ctx.write("resolv.conf", b"nameserver 127.0.0.1\noptions timeout:30 attempts:2\n")
    subprocess.run(["mount", "--bind", conf, "/etc/resolv.conf"], check=True)
    return asked


def unresolved_witness(ctx):
    """--witness VALUE for a witness whose host name never resolves."""
    _, key = ctx.cosigner_keygen("nieosiagalny.key", "swiadek.tq.example/nieosiagalny")
    return "%s@https://%s/" % (key.text, UNRESOLVED)


def serve_with(ctx, witness, env=None, port=h.PORT, db="log.db", key="log.key", wait=True):
    """serve with one witness (its --witness value); spawned only, or also
    waited for until it listens."""
    if not os.path.exists(ctx.path(db)):
        ctx.init(db, key)
    cmd = ctx.serve_argv(db=db, key=key, port=port) + ["--witness", witness]
    if wait:
        return ctx.start("tq-collect", cmd, port, env=env)
    proc, log = ctx.spawn("tq-collect", cmd, env=env)
    return h.Server(proc, log)


def register(ctx, tag):
    _, checksum = ctx.checksum(tag)
    reply = h.post(checksum)
    ctx.require(reply.status == 200, "registration %s: %r" % (tag, reply))


def wait_exit(proc, seconds):
    """The exit status and the seconds it took, or (None, seconds) if still running."""
    began = time.monotonic()
    try:
        return proc.wait(seconds), time.monotonic() - began
    except subprocess.TimeoutExpired:
        return None, time.monotonic() - began


def without_trust_variables(**extra):
    env = {k: v for k, v in os.environ.items() if k not in ("SSL_CERT_FILE", "SSL_CERT_DIR")}
    env.update(extra)
    return env


def test_system_store(ctx):
    """The test CA as the system's roots: a bundle and a hashed link, as
    ca-certificates leaves them, mounted over /etc/ssl/certs."""
    store = ctx.path("system-certs")
    os.makedirs(store)
    ca = os.path.join(ctx.args.certs, "ca.pem")
    shutil.copyfile(ca, os.path.join(store, "ca-certificates.crt"))
    shutil.copyfile(ca, os.path.join(store, "tq-test-ca.pem"))
    subject_hash = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", ca],
                                  capture_output=True, check=True, text=True).stdout.strip()
    os.symlink("tq-test-ca.pem", os.path.join(store, subject_hash + ".0"))
    subprocess.run(["mount", "--bind", store, "/etc/ssl/certs"], check=True)


def mirror_once(ctx, db, env, url="https://%s/" % h.HOST, vkey=None):
    r = subprocess.run([ctx.args.collect, "mirror", "--from", url, "--vkey", vkey or ctx.vkey.text,
                        "--db", ctx.path(db), "--once"],
                       capture_output=True, env=env, timeout=h.TOOL_WAIT, cwd=ctx.tmp)
    return r.returncode, r.stderr.decode("utf-8", "replace")


def wait_log(server, text, seconds=15):
    return h.wait_for(lambda: text in server.log() or server.proc.poll() is not None, seconds) \
        and text in server.log()


def without_file_access(argv):
    """`argv` run as root without the capabilities that read any file, so
    that a mode of 000 means what it says."""
    return ["setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--"] + argv


# ---------------------------------------------------------------- a stop's bound

@case(timeout=180)
def stop_bound_resolver_outage(ctx):
    """A witness whose name never resolves (name servers that never answer,
    a minute per lookup): a stop after a registration waits its bound for
    the quorum and no longer; an idle stop ends at once. Both exit 0."""
    asked = silent_name_server(ctx)
    _, ctx.vkey = ctx.keygen()
    witness = unresolved_witness(ctx)
    for registered in (True, False):
        server = serve_with(ctx, witness)
        if registered:
            register(ctx, "przed zatrzymaniem")
        time.sleep(1)   # a call to the witness is resolving its name now
        server.proc.send_signal(signal.SIGTERM)
        status, took = wait_exit(server.proc, STOP_WAIT + 40)
        bound = STOP_WAIT + 2 if registered else 2
        what = "after a registration" if registered else "idle"
        print("stop %s, the witness's name unresolved: exit %r in %.2f s" % (what, status, took))
        ctx.expect(status == 0 and took < bound,
                   "stop %s with the witness's name unresolved: exit %r after %.2f s, "
                   "bound %d s" % (what, status, took, bound))
        server.kill()
    ctx.expect(asked, "the witness's name was never asked of the name server")


@case(timeout=120)
def stop_second_signal(ctx):
    """A stop waiting for a witness that never cosigns ends at once on a
    second SIGTERM, exit 0, and says why it did not wait."""
    silent_name_server(ctx)
    _, ctx.vkey = ctx.keygen()
    server = serve_with(ctx, unresolved_witness(ctx))
    register(ctx, "przed zatrzymaniem")
    server.proc.send_signal(signal.SIGTERM)
    ctx.require(wait_log(server, "czekam najwyżej"), "the stop does not wait for the witness:\n"
                + server.log())
    server.proc.send_signal(signal.SIGTERM)
    status, took = wait_exit(server.proc, STOP_WAIT + 40)
    print("second SIGTERM: exit %r in %.2f s" % (status, took))
    ctx.expect(status == 0 and took < 2,
               "after a second SIGTERM: exit %r in %.2f s, expected 0 at once" % (status, took))
    ctx.expect("drugi sygnał" in server.log() and "nie czekam dłużej" in server.log(),
               "no line says the second signal cut the wait:\n" + server.log())


@case(timeout=60)
def stop_before_ready(ctx):
    """SIGTERM while serve waits for its witnesses' first answers, before it
    told systemd READY=1: exit 0, a line saying so, and no READY ever."""
    silent_name_server(ctx)
    _, ctx.vkey = ctx.keygen()
    witness = unresolved_witness(ctx)
    ctx.init()
    notify_path = ctx.path("notify.sock")
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(notify_path)
    notify.setblocking(False)

    def told():
        said = []
        while True:
            try:
                said.append(notify.recv(4096).decode())
            except BlockingIOError:
                return said

    server = serve_with(ctx, witness, env=dict(os.environ, NOTIFY_SOCKET=notify_path),
                        wait=False)
    time.sleep(1)   # its store open, its first call to the witness resolving
    ctx.require(server.proc.poll() is None and not told(),
                "serve is not starting: exit %r, told %r" % (server.proc.poll(), told()))
    server.proc.send_signal(signal.SIGTERM)
    status, took = wait_exit(server.proc, 20)
    print("SIGTERM before READY: exit %r in %.2f s" % (status, took))
    ctx.expect(status == 0 and took < 2,
               "SIGTERM before READY: exit %r after %.2f s, expected 0 at once" % (status, took))
    ctx.expect("zatrzymano przed gotowością" in server.log(),
               "no line says it stopped before it was ready:\n" + server.log())
    ctx.expect(not any("READY=1" in m for m in told()), "READY=1 was told after SIGTERM")


# ---------------------------------------------------------------- trusted roots

@case(timeout=180, certs=True)
def trust_replaces_system_roots(ctx):
    """With SSL_CERT_FILE or SSL_CERT_DIR set, those roots alone are trusted:
    a front whose certificate a system root signed is refused by the mirror
    and by serve's witness calls, and trusted without them."""
    test_system_store(ctx)
    _, ctx.vkey = ctx.keygen()
    ctx.serve()
    h.start_nginx(ctx)
    register(ctx, "za frontem")
    other_root = os.path.join(ctx.args.certs, "selfsigned.pem")
    empty_dir = ctx.path("no-roots")
    os.makedirs(empty_dir)
    rows = [  # what, environment, exit status, the certificate refused
        ("the system's roots", without_trust_variables(), 0, False),
        ("SSL_CERT_FILE naming another root", without_trust_variables(SSL_CERT_FILE=other_root),
         3, True),
        ("SSL_CERT_DIR of no roots", without_trust_variables(SSL_CERT_DIR=empty_dir), 3, True),
        ("SSL_CERT_FILE naming the CA", without_trust_variables(
            SSL_CERT_FILE=os.path.join(ctx.args.certs, "ca.pem")), 0, False),
    ]
    for n, (what, env, want, refused) in enumerate(rows):
        status, err = mirror_once(ctx, "copy%d.db" % n, env)
        ctx.expect(status == want and (CERT_REFUSED in err) == refused,
                   "mirror, %s: exit %d, expected %d: %s" % (what, status, want, err))

    # A second log whose witness is that front: what matters is whether its
    # call gets through TLS to an HTTP answer, whatever the answer.
    _, key = ctx.cosigner_keygen("front.key", "swiadek.tq.example/front")
    witness = "%s@https://%s/" % (key.text, h.HOST)
    ctx.keygen("second.key", "zgloszenia.tq.example/druga")
    for what, env, _, refused in rows[:3]:
        second = serve_with(ctx, witness, env=env, port=SECOND_PORT, db="second.db",
                            key="second.key")
        said = "brak odpowiedzi" if refused else "odpowiedź "
        ctx.expect(wait_log(second, "świadek swiadek.tq.example/front: " + said),
                   "serve's witness call, %s: expected %r:\n%s" % (what, said, second.log()))
        ctx.expect((CERT_REFUSED in second.log()) == refused,
                   "serve's witness call, %s: the certificate %s:\n%s"
                   % (what, "accepted" if refused else "refused", second.log()))
        ctx.expect(second.stop() == 0, "serve, %s: exit status after SIGTERM" % what)


@case(timeout=120, certs=True)
def trust_unusable_roots_refused(ctx):
    """A root file that is missing, a directory, unreadable, empty or no
    PEM, or a root directory that is missing, stops serve (with witnesses)
    and the mirror at start: exit 2, naming the file and the reason."""
    _, ctx.vkey = ctx.keygen()
    ctx.init()
    _, key = ctx.cosigner_keygen("w.key", "swiadek.tq.example/w")
    unreadable = ctx.write("unreadable.pem", open(os.path.join(ctx.args.certs, "ca.pem"),
                                                 "rb").read())
    os.chmod(unreadable, 0)
    rows = [  # what, variable, path, the reason said
        ("missing", "SSL_CERT_FILE", ctx.path("missing.pem"), "No such file or directory"),
        ("a directory", "SSL_CERT_FILE", ctx.tmp, "Is a directory"),
        ("unreadable", "SSL_CERT_FILE", unreadable, "Permission denied"),
        ("empty", "SSL_CERT_FILE", ctx.write("empty.pem", b""), "certyfikatu PEM"),
        ("no PEM", "SSL_CERT_FILE", ctx.write("junk.pem", b"-----BEGIN CERTIFICATE-----\n"
                                              b"nie certyfikat\n-----END CERTIFICATE-----\n"),
         "certyfikatu PEM"),
        ("a missing directory", "SSL_CERT_DIR", ctx.path("missing-dir"),
         "No such file or directory"),
    ]
    commands = [
        ("serve --witness", ctx.serve_argv() + ["--witness", "%s@http://127.0.0.1:7399" % key.text]),
        ("mirror", [ctx.args.collect, "mirror", "--from", "http://127.0.0.1:%d" % h.PORT,
                    "--vkey", ctx.vkey.text, "--db", ctx.path("copy.db"), "--once"]),
    ]
    for what, variable, path, reason in rows:
        for command, argv in commands:
            proc = subprocess.Popen(without_file_access(argv), stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE, cwd=ctx.tmp,
                                    env=without_trust_variables(**{variable: path}))
            try:
                _, err = proc.communicate(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
                _, err = proc.communicate()
            err = err.decode("utf-8", "replace")
            first = err.splitlines()[0] if err else ""
            ctx.expect(proc.returncode == 2 and path in first and reason in first,
                       "%s with %s %s: exit %r, expected 2 naming %s and %r: %s"
                       % (command, variable, what, proc.returncode, path, reason, err))


@case(timeout=120, certs=True)
def trust_client_replaces_system_roots(ctx):
    """tq-submit holds to the same rule: with SSL_CERT_FILE or SSL_CERT_DIR
    set, a front whose certificate a system root signed is refused."""
    test_system_store(ctx)
    _, ctx.vkey = ctx.keygen()
    ctx.serve()
    h.start_nginx(ctx)
    ctx.write("rozwiazanie.bin", b"zadanie 1\n")
    empty_dir = ctx.path("no-roots")
    os.makedirs(empty_dir)
    rows = [  # what, the variables, sent
        ("the system's roots", {}, True),
        ("SSL_CERT_FILE naming another root",
         {"SSL_CERT_FILE": os.path.join(ctx.args.certs, "selfsigned.pem")}, False),
        ("SSL_CERT_DIR of no roots", {"SSL_CERT_DIR": empty_dir}, False),
    ]
    for what, variables, sent in rows:
        env = {k: v for k, v in os.environ.items()
               if k not in net.CLEARED_VARS and k not in (h.INSIDE_MARK, net.INSIDE_MARK)}
        env.update(variables)
        run = net.Run([ctx.args.submit, "rozwiazanie.bin"], env, ctx.tmp,
                      ctx.path("submit.stderr"))
        run.drive({net.CONTEST_PROMPT: "t\n", net.SEND_PROMPT: "t\n", net.CLOSE_PROMPT: "\n"})
        ctx.require(not run.timed_out, "tq-submit, %s: %s" % (what, run.timed_out))
        out = bytes(run.out)
        got = "OK! Odpowiedź serwera: ".encode() in out
        ctx.expect(got == sent and (sent or b"SSL certificate problem" in out),
                   "tq-submit, %s: %s: %r" % (what, "sent" if got else "not sent", out[-300:]))


# ---------------------------------------------------------------- key files

@case(timeout=120)
def key_file_messages(ctx):
    """Every command that reads a key file says "nie można odczytać FILE:
    reason" when it cannot (missing, a directory, mode 000), and names the
    file and its format when it can but the key is malformed."""
    _, ctx.vkey = ctx.keygen()
    ctx.init()
    good_cosigner, _ = ctx.cosigner_keygen("w.key", "swiadek.tq.example/w")
    proof = ctx.write("dowod.tlog-proof", b"nie dowod\n")
    unreadable = ctx.write("unreadable.key", b"x\n")
    os.chmod(unreadable, 0)
    malformed = ctx.write("malformed.key", b"to nie jest klucz\n")
    os.chmod(malformed, 0o600)
    keys = [  # what, path, the reason said (None: malformed)
        ("missing", ctx.path("missing.key"), "No such file or directory"),
        ("a directory", ctx.path("a-directory"), "Is a directory"),
        ("mode 000", unreadable, "Permission denied"),
        ("malformed", malformed, None),
    ]
    os.makedirs(ctx.path("a-directory"))
    listen = "127.0.0.1:%d" % h.PORT
    commands = [  # what, argv with KEY for the key file's place
        ("vkey --key", ["vkey", "--key", "KEY"]),
        ("init --key", ["init", "--db", ctx.path("new.db"), "--key", "KEY"]),
        ("serve --key", ["serve", "--db", ctx.path("log.db"), "--key", "KEY", "--listen", listen,
                         "--closes", h.rfc3339(time.time() + 3600)]),
        ("witness --key", ["witness", "--db", ctx.path("w.db"), "--key", "KEY", "--listen", listen,
                           "--log", ctx.vkey.text]),
        ("witness --log", ["witness", "--db", ctx.path("w.db"), "--key", good_cosigner,
                           "--listen", listen, "--log", "KEY"]),
        ("mirror --vkey", ["mirror", "--from", "http://127.0.0.1:1", "--vkey", "KEY",
                           "--db", ctx.path("copy.db"), "--once"]),
        ("audit --vkey", ["audit", "--db", ctx.path("log.db"), "--vkey", "KEY"]),
        ("verify --vkey", ["verify", "--db", ctx.path("log.db"), "--vkey", "KEY", "--closes",
                           h.rfc3339(time.time() + 3600), proof]),
        ("check --vkey", ["check", proof, "--vkey", "KEY"]),
    ]
    for command, argv in commands:
        for what, path, reason in keys:
            full = [ctx.args.collect] + [path if a == "KEY" else a for a in argv]
            try:
                r = subprocess.run(without_file_access(full), capture_output=True, timeout=10,
                                   cwd=ctx.tmp)
                err, status = r.stderr.decode("utf-8", "replace"), r.returncode
            except subprocess.TimeoutExpired:
                err, status = "(still running after 10 s)", None
            first = err.splitlines()[0] if err else ""
            if reason:
                ok = "nie można odczytać %s: %s" % (path, reason) in first
            else:
                ok = path in first and "klucz" in first and "nie można odczytać" not in first
            ctx.expect(status not in (0, None) and ok,
                       "%s with a key file %s: exit %r: %s" % (command, what, status, err.strip()))


if __name__ == "__main__":
    sys.exit(DRIVER.main(sys.argv[1:]))
