"""What the end-to-end drivers of tq-collect share (run_collect.py,
run_tiles.py, run_witness.py, run_witnessed.py, run_metrics.py): their
command line, the case table and its runner, one case's context (its
directory, processes and findings), ports, waiting, keys, HTTP, nginx in
front, and the witnesses of a cosigned log.

A driver makes a Driver, registers its cases with Driver.case and hands its
command line to Driver.main:

    DRIVER.py --collect PATH [options] CASE [CASE ...]
    DRIVER.py --list        (lines: NAME TIMEOUT NEEDS_CERTS)

Every case runs in its own `unshare --mount --net` namespace (the script
re-executes itself there) with loopback up and a private /etc/hosts, so the
fixed ports (tq-collect on 127.0.0.1:8080 as in deploy/, nginx on 443/80)
never clash with another case. Everything the case starts is killed at its
end. Needs root (namespaces, mounts).
"""

import argparse
import base64
import datetime
import glob
import hashlib
import http.client
import http.server
import os
import re
import shutil
import signal
import socket
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TOP, "tests", "net"))
import run_case as net  # noqa: E402  (prompts, console driver, namespace set-up)
import tlog  # noqa: E402

INSIDE_MARK = "TQ_COLLECT_CASE_NAMESPACE"
DEPLOY = os.path.join(TOP, "deploy")
NGINX_CONF = os.path.join(DEPLOY, "nginx", "tq-collect.conf")
NGINX_MAIN_CONF = os.path.join(DEPLOY, "nginx", "tq-collect-main.conf")

ORIGIN = "zgloszenia.tq.example/etap-szkolny-34"
HOST = "zgloszenia.tq.example"
PORT = 8080          # where deploy/ puts tq-collect
START_WAIT = 20      # seconds for a server to listen (sanitizer builds are slow)
TOOL_WAIT = 180      # seconds for one keygen/verify/audit/check run (an audit of a
                     # large log in the sanitizer build, on a busy machine)
PLAIN = "text/plain; charset=utf-8"

WITNESS_PORTS = (7381, 7382)
THIRD_WITNESS_PORT = 7383
COSIGN_WAIT = 30     # seconds for a checkpoint to gather its cosignatures (slow machines)


class Fail(Exception):
    pass


def hexsum(data):
    return hashlib.sha256(data).hexdigest()


def rfc3339(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def body_for(checksum):
    return ('{"sha256":"%s"}' % checksum).encode()


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def read_text(path):
    return read_bytes(path).decode("utf-8", "replace")


# ---------------------------------------------------------------- processes

def env_file_values(path):
    """NAME=value lines of a systemd EnvironmentFile (comments and blank lines aside)."""
    values = {}
    for line in read_text(path).splitlines():
        m = re.fullmatch(r"([A-Za-z_][A-Za-z0-9_]*)=(.*)", line.strip())
        if m:
            values[m.group(1)] = m.group(2)
    return values


def expand_exec(words, env):
    """ExecStart's words as systemd expands them: "${NAME}" within a word is
    the value as is (an empty value leaves an empty word), a word that is only
    "$NAME" is the value split at white space (nothing when it is empty)."""
    argv = []
    for word in words:
        whole = re.fullmatch(r"\$([A-Za-z_][A-Za-z0-9_]*)", word)
        for name in re.findall(r"\$\{?([A-Za-z_][A-Za-z0-9_]*)", word):
            if name not in env:
                raise Fail("ExecStart uses $%s, which neither the env file nor systemd sets"
                           % name)
        if whole:
            argv += env[whole.group(1)].split()
        else:
            argv.append(re.sub(r"\$\{(\w+)\}", lambda m: env[m.group(1)], word))
    return argv


HELP_POINTER = "Polecenia i opcje: tq-collect --help"


def usage_error_told(stderr):
    """A usage error as tq-collect tells it: its cause on one line, then the
    line pointing to --help, and nothing of the usage text."""
    text = stderr.decode("utf-8", "replace") if isinstance(stderr, bytes) else stderr
    lines = text.splitlines()
    return (len(lines) == 2 and lines[0].startswith("tq-collect: ") and len(lines[0]) > 12
            and lines[1] == HELP_POINTER)


class Server:
    def __init__(self, proc, log):
        self.proc, self.log_path = proc, log

    def log(self):
        return read_text(self.log_path)

    def stop(self, timeout=15, sig=signal.SIGTERM):
        """SIGTERM; returns the exit status (None if it had to be killed)."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


class Ctx:
    """One case's directory, processes and findings."""

    def __init__(self, args, tmp):
        self.args, self.tmp = args, tmp
        self.procs = []
        self.problems = []
        self.counter = 0
        self.vkeys = {}  # key file -> its verifier key
        self.vkey = None  # the log's verifier key, where a case's helpers need it

    # -- findings
    def expect(self, cond, message):
        if not cond:
            self.problems.append(message)
        return cond

    def require(self, cond, message):
        if not cond:
            raise Fail(message)

    # -- files and processes
    def path(self, name):
        return os.path.join(self.tmp, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def spawn(self, name, cmd, **kw):
        log = self.path("%s.%d.log" % (name, len(self.procs)))
        with open(log, "wb") as f:
            try:
                proc = subprocess.Popen(cmd, stdout=f, stderr=f, stdin=subprocess.DEVNULL, **kw)
            except FileNotFoundError:
                raise Fail("%s is not installed" % cmd[0])
        self.procs.append(proc)
        return proc, log

    def start(self, name, cmd, port, **kw):
        """Spawns a server and waits until it listens on `port`."""
        proc, log = self.spawn(name, cmd, **kw)
        wait_port(port, proc, log)
        return Server(proc, log)

    def stop_all(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
        for proc in self.procs:
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def tool(self, *argv, stdin=None):
        try:
            return subprocess.run([self.args.collect] + [str(a) for a in argv],
                                  capture_output=True, timeout=TOOL_WAIT, input=stdin,
                                  cwd=self.tmp)
        except subprocess.TimeoutExpired:
            raise Fail("tq-collect %s did not finish in %d s" % (" ".join(map(str, argv)),
                                                                 TOOL_WAIT))

    # -- keys
    def keygen(self, name="log.key", origin=ORIGIN):
        r = self.tool("keygen", "--origin", origin, "--key", self.path(name))
        self.require(r.returncode == 0, "keygen failed (%d): %s" % (r.returncode, r.stderr))
        vkey = tlog.Verifier(r.stdout.decode())
        self.vkeys[self.path(name)] = vkey
        return self.path(name), vkey

    def cosigner_keygen(self, name, origin):
        """A witness's key (keygen --cosigner): its file and its verifier key."""
        r = self.tool("keygen", "--cosigner", "--origin", origin, "--key", self.path(name))
        self.require(r.returncode == 0, "keygen --cosigner failed: %r" % r.stderr)
        return self.path(name), tlog.CosignatureKey(r.stdout.decode())

    # -- tq-collect
    def init(self, db="log.db", key="log.key"):
        r = self.tool("init", "--db", self.path(db), "--key", self.path(key))
        self.require(r.returncode == 0, "init failed (%d): %s" % (r.returncode, r.stderr))

    def serve(self, db="log.db", key="log.key", closes=None, opens=None, port=PORT, init=True,
              extra=()):
        """Starts serving; a log that does not exist yet is made first, as
        the organisers' steps do (init=False leaves that to the case)."""
        if init and not os.path.exists(self.path(db)):
            self.init(db, key)
        return self.start("tq-collect", self.serve_argv(db, key, closes, opens, port) + list(extra),
                          port)

    def serve_argv(self, db="log.db", key="log.key", closes=None, opens=None, port=PORT):
        cmd = [self.args.collect, "serve", "--db", self.path(db), "--key", self.path(key),
               "--listen", "127.0.0.1:%d" % port,
               "--closes", closes or rfc3339(time.time() + 86400)]
        return cmd + (["--opens", opens] if opens else [])

    def serve_read_only(self, db, port, closes=None):
        """`serve --read-only` of a copy (with --closes when given)."""
        cmd = [self.args.collect, "serve", "--read-only", "--db", self.path(db),
               "--listen", "127.0.0.1:%d" % port]
        return self.start("tq-collect", cmd + (["--closes", closes] if closes else []), port)

    def audit(self, db="log.db", key="log.key", vkey=None):
        """`audit` held to the verifier key keygen printed for `key`."""
        return self.tool("audit", "--db", self.path(db),
                         "--vkey", vkey or self.vkeys[self.path(key)].text)

    def checksum(self, tag="plik"):
        """A fresh file and its checksum."""
        self.counter += 1
        data = ("%s %d %s\n" % (tag, self.counter, self.tmp)).encode() + os.urandom(16)
        name = "plik%d.txt" % self.counter
        self.write(name, data)
        return self.path(name), hexsum(data)


# ---------------------------------------------------------------- ports and waiting

def wait_port(port, proc, log, host="127.0.0.1"):
    deadline = time.monotonic() + START_WAIT
    while time.monotonic() < deadline:
        try:
            socket.create_connection((host, port), 1).close()
            return
        except OSError:
            if proc.poll() is not None:
                break
            time.sleep(0.05)
    raise Fail("nothing listens on %s:%d (exit %r):\n%s"
               % (host, port, proc.poll(), read_text(log)))


def wait_for(predicate, timeout, step=0.2):
    """Whether `predicate()` came true within `timeout` seconds (asked once more at the end)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


# ---------------------------------------------------------------- HTTP

class Reply:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def header(self, name):
        return self.headers.get(name.lower())

    def __repr__(self):
        return "%d %r %r" % (self.status, self.headers, self.body[:300])


def request(method, path, body=None, headers=None, port=PORT, conn=None, timeout=10):
    own = conn is None
    conn = conn or http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        data = r.read()
        return Reply(r.status, {k.lower(): v for k, v in r.getheaders()}, data)
    finally:
        if own:
            conn.close()


def post(checksum, **kw):
    return request("POST", "/", body_for(checksum), **kw)


def one_line_polish(body):
    """Error bodies: one line of UTF-8 text."""
    try:
        text = body.decode("utf-8")
    except UnicodeDecodeError:
        return False
    return bool(text.strip()) and "\n" not in text.rstrip("\n") and text.count("\n") <= 1


def complete_responses(data, count):
    """Whether `data` holds `count` whole responses (no need to wait for more)."""
    for _ in range(count):
        head, sep, rest = data.partition(b"\r\n\r\n")
        m = re.search(rb"\r\ncontent-length: *([0-9]+)", head, re.I)
        if not sep or not m or len(rest) < int(m.group(1)):
            return False
        data = rest[int(m.group(1)):]
    return True


def raw_exchange(payload, timeout=5, shut=True, port=PORT, responses=1):
    """Sends bytes, optionally half-closes, reads until EOF or timeout.
    Returns (bytes read, whether the server closed)."""
    s = socket.create_connection(("127.0.0.1", port), 5)
    s.settimeout(timeout)
    got, closed = b"", False
    try:
        try:
            s.sendall(payload)
            if shut:
                s.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # already closed by the server: read what it said
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and not (
                not shut and complete_responses(got, responses)):
            chunk = s.recv(65536)
            if not chunk:
                closed = True
                break
            got += chunk
    except ConnectionResetError:
        closed = True
    except (socket.timeout, BrokenPipeError):
        pass
    finally:
        s.close()
    return got, closed


class HttpServer:
    """A server of the test's own on 127.0.0.1:`port`, answering with
    `handler` (an http.server.BaseHTTPRequestHandler) in threads of its own."""

    def __init__(self, port, handler):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


# ---------------------------------------------------------------- nginx in front

def nginx_conf_text(ctx):
    """The shipped file with only the certificate paths, ACME root and tile cache swapped."""
    with open(NGINX_CONF, encoding="utf-8") as f:
        text = f.read()
    certs = ctx.args.certs
    for old, new in (("/etc/ssl/tq-collect/fullchain.pem", os.path.join(certs, "server.pem")),
                     ("/etc/ssl/tq-collect/privkey.pem", os.path.join(certs, "server.key")),
                     ("/var/www/tq-collect-acme", ctx.path("acme")),
                     ("/var/lib/nginx/tq-collect-tiles", ctx.path("tile-cache"))):
        ctx.require(old in text, "%s no longer names %s" % (NGINX_CONF, old))
        text = text.replace(old, new)
    if not ipv6_loopback():
        text = "\n".join(l for l in text.split("\n") if "[::]" not in l)
    return text


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def start_nginx(ctx, site="tq-collect.conf", site_text=None, template="nginx.conf.in"):
    """nginx on 443 with a shipped site file as `site` (its text `site_text`,
    by default the log's), in the tests' main file `template`; its prefix."""
    prefix = ctx.path("nginx")
    os.makedirs(prefix)
    os.makedirs(ctx.path("acme"))
    with open(os.path.join(prefix, site), "w", encoding="utf-8") as f:
        f.write(nginx_conf_text(ctx) if site_text is None else site_text)
    shutil.copyfile(NGINX_MAIN_CONF, os.path.join(prefix, "tq-collect-main.conf"))
    conf = net.fill(os.path.join(HERE, template), os.path.join(prefix, "nginx.conf"),
                    PREFIX=prefix)
    ctx.start("nginx", ["nginx", "-p", prefix, "-e", os.path.join(prefix, "error.log"),
                        "-c", conf, "-g", "daemon off;"], 443)
    return prefix


def tls_context(ctx):
    return ssl.create_default_context(cafile=os.path.join(ctx.args.certs, "ca.pem"))


def https(ctx, method, path, body=None, headers=None, **kw):
    conn = http.client.HTTPSConnection(HOST, 443, context=tls_context(ctx), timeout=10)
    try:
        return request(method, path, body, headers, conn=conn, **kw)
    finally:
        conn.close()


# ---------------------------------------------------------------- the log

def receipt_of(ctx, reply, vkey, checksum, what):
    """Checks a 200 answer to a registration; returns the parsed receipt."""
    ctx.require(reply.status == 200, "%s: expected 200, got %r" % (what, reply))
    ctx.expect(reply.header("content-type") == PLAIN,
               "%s: Content-Type %r" % (what, reply.header("content-type")))
    try:
        receipt = tlog.Receipt(reply.body, vkey)
    except tlog.Invalid as exc:
        raise Fail("%s: bad receipt: %s" % (what, exc))
    ctx.expect(receipt.sha256 == checksum.lower(),
               "%s: receipt names %s, sent %s" % (what, receipt.sha256, checksum))
    return receipt


def register_many(ctx, vkey, count, tag, port=PORT):
    """`count` fresh registrations, in order; their receipts."""
    receipts = []
    for i in range(count):
        digest = hexsum(("%s %d %s" % (tag, i, ctx.tmp)).encode())
        receipts.append(receipt_of(ctx, post(digest, port=port), vkey, digest, "%s %d" % (tag, i)))
    return receipts


def fetch_proof(ctx, checksum, vkey, port=PORT):
    r = request("GET", "/proof/" + checksum, port=port)
    ctx.require(r.status == 200, "GET /proof/%s: %r" % (checksum, r))
    try:
        return r.body, tlog.Proof(r.body, vkey)
    except (tlog.Invalid, UnicodeDecodeError) as exc:
        raise Fail("proof for %s does not verify: %s\n%s" % (checksum, exc, r.body))


def checkpoint(ctx, vkey, port=PORT):
    r = request("GET", "/checkpoint", port=port)
    ctx.require(r.status == 200, "GET /checkpoint: %r" % r)
    try:
        return tlog.Checkpoint(r.body, vkey)
    except tlog.Invalid as exc:
        raise Fail("checkpoint does not verify: %s" % exc)


def check_tool(ctx, proof_bytes, vkey_arg, file=None, name="dowod.tlog-proof", options=()):
    """`check` of the proof's bytes, written as `name`, with `options` before the file."""
    path = ctx.write(name, proof_bytes)
    argv = ["check", path, "--vkey", vkey_arg, *options] + ([file] if file else [])
    return ctx.tool(*argv)


def copy_db(ctx, src, name):
    """A consistent copy of a stopped or running log, made through SQLite."""
    dst = ctx.path(name)
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(dst + suffix):
            os.unlink(dst + suffix)
    src_db = sqlite3.connect("file:%s?mode=ro" % ctx.path(src), uri=True)
    dst_db = sqlite3.connect(dst)
    src_db.backup(dst_db)
    src_db.close()
    dst_db.close()
    return dst


def small_disk(ctx, name, size):
    """A directory on a tmpfs of `size` of its own (in the case's mount namespace)."""
    path = ctx.path(name)
    os.makedirs(path, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s" % size, "tmpfs", path], check=True)
    return path


def fill_disk(path):
    """Writes the file `path` until its file system is full; remove it for the space back."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        while True:
            os.write(fd, b"\xaa" * 65536)
    except OSError:
        pass
    finally:
        os.close(fd)


def newest_size(path):
    """The size of the newest checkpoint in the database at `path` (None before it has one)."""
    if not os.path.exists(path):
        return None
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=5)
    try:
        return db.execute("SELECT MAX(size) FROM checkpoints").fetchone()[0]
    except sqlite3.OperationalError:  # not made yet
        return None
    finally:
        db.close()


# ---------------------------------------------------------------- witnesses

class Witness:
    """A `tq-collect witness` process with its own key and database."""

    def __init__(self, ctx, n, port, log_vkey):
        self.ctx, self.port, self.log_vkey = ctx, port, log_vkey
        self.key_path, self.key = ctx.cosigner_keygen("witness%d.key" % n,
                                                      "swiadek.tq.example/w%d" % n)
        self.db = ctx.path("witness%d.db" % n)
        self.server = None

    @property
    def endpoint(self):
        return "%s@http://127.0.0.1:%d" % (self.key.text, self.port)

    def start(self, port=None, env=None, extra=()):
        """Starts a witness process on `port` (its own by default); the
        newest one started is `server`."""
        port = port or self.port
        cmd = [self.ctx.args.collect, "witness", "--db", self.db, "--key", self.key_path,
               "--listen", "127.0.0.1:%d" % port, "--log", self.log_vkey.text]
        self.server = self.ctx.start("witness", cmd + list(extra), port, env=env)
        return self


def faketime_env(ctx, **settings):
    """The environment that runs a program under libfaketime (Debian package
    faketime), preloaded into it, with `settings` as FAKETIME_* variables
    (e.g. TIMESTAMP_FILE=path: the offset read from that file at each call)."""
    preloads = glob.glob("/usr/lib/*/faketime/libfaketimeMT.so.1")
    ctx.require(preloads, "libfaketime is not installed (Debian package faketime)")
    env = dict(os.environ, LD_PRELOAD=preloads[0], FAKETIME_NO_CACHE="1",
               FAKETIME_DONT_FAKE_MONOTONIC="1")
    env.update(("FAKETIME_" + name, value) for name, value in settings.items())
    # A sanitizer build wants its runtime first; libfaketime comes first here.
    env["ASAN_OPTIONS"] = "verify_asan_link_order=0:" + env.get("ASAN_OPTIONS", "")
    return env


def serve_witnessed(ctx, witnesses, quorum=None, db="log.db", port=PORT, extra=()):
    """`serve` with `witnesses` (and --witness-quorum when given)."""
    options = []
    for w in witnesses:
        options += ["--witness", w.endpoint]
    options += ["--witness-quorum", str(quorum)] if quorum else []
    return ctx.serve(db=db, port=port, extra=options + list(extra))


def cosigners(ctx, note, witnesses):
    """The witnesses whose cosignature line on `note` verifies (checked here)."""
    text = tlog.open_note(note, ctx.vkey)
    found = []
    for line in note[len(text) + 1:].splitlines(keepends=True):
        for w in witnesses:
            if line.startswith(tlog.SIG_DASH + " " + w.key.name + " "):
                w.key.check_line(line, text)
                found.append(w)
    return found


def published(ctx, witnesses, port=PORT):
    """(size, cosigners) of the log's /checkpoint."""
    r = request("GET", "/checkpoint", port=port)
    ctx.require(r.status == 200, "GET /checkpoint: %r" % r)
    note = r.body.decode()
    return tlog.Checkpoint(note, ctx.vkey).size, cosigners(ctx, note, witnesses), note


def mirror_once(ctx, witnesses, db):
    """`mirror --once` of the log at PORT into `db`, held to `witnesses`."""
    argv = ["mirror", "--from", "http://127.0.0.1:%d" % PORT, "--vkey", ctx.vkey.text,
            "--db", ctx.path(db), "--once"]
    for w in witnesses:
        argv += ["--witness", w.key.text]
    r = ctx.tool(*argv)
    return r.returncode, r.stderr.decode("utf-8", "replace")


def wait_cosigned(ctx, witnesses, size, port=PORT, wait=COSIGN_WAIT):
    """The /checkpoint note once it has `size` and every witness's cosignature."""
    deadline = time.monotonic() + wait
    seen = None
    while time.monotonic() < deadline:
        seen = published(ctx, witnesses, port)
        if seen[0] == size and len(seen[1]) == len(witnesses):
            return seen[2]
        time.sleep(0.05)
    raise Fail("no checkpoint of %d cosigned by all within %d s; last %r" % (
        size, wait, seen and (seen[0], [w.key.name for w in seen[1]])))


def go_cosig_check(ctx, log_vkey, witness_vkey, note, *, leaves=None, old=None, proof=None,
                   expect_ok=True, what=""):
    """Holds a cosigned `note` to the Go checker (--go-cosig): the log's and
    the witness's signatures, and with `leaves` the tree, with `old` and
    `proof` the consistency; returns what it printed."""
    ctx.counter += 1
    argv = [ctx.args.go_cosig, "-log", log_vkey, "-witness", witness_vkey,
            "-note", ctx.write("cosigned%d.note" % ctx.counter, note.encode())]
    if leaves is not None:
        argv += ["-leaves", ctx.write("leaves%d" % ctx.counter,
                                      b"".join(x + b"\n" for x in leaves))]
    if old is not None:
        argv += ["-old", ctx.write("old%d.note" % ctx.counter, old.encode()),
                 "-proof", ctx.write("proof%d" % ctx.counter, "".join(
                     base64.b64encode(node).decode() + "\n" for node in proof).encode())]
    try:
        r = subprocess.run(argv, capture_output=True, timeout=60)
    except FileNotFoundError:
        raise Fail("the Go checker %s is not built (needs golang-go, "
                   "golang-golang-x-mod-dev)" % ctx.args.go_cosig)
    ok = r.returncode == 0
    ctx.expect(ok == expect_ok, "%s: Go checker %s: %s%s" % (
        what, "accepted" if ok else "refused", r.stdout.decode(), r.stderr.decode()))
    return r.stdout.decode()


# ---------------------------------------------------------------- benchmarks

BENCH_INSIDE = "TQ_BENCH_NAMESPACE"


def run_bench(script, argv, args, tag, bench):
    """Runs `bench(ctx)` in a mount and network namespace of its own: the
    script runs itself again inside (unshare), with the same `argv`. Exit
    status 1 when the bench found problems, each printed."""
    if os.environ.get(BENCH_INSIDE) != "1":
        return subprocess.run(
            ["unshare", "--mount", "--net", "--", sys.executable, os.path.abspath(script)] + argv,
            env=dict(os.environ, **{BENCH_INSIDE: "1"})).returncode
    tmp = tempfile.mkdtemp(prefix="tq-bench-%s-" % tag)
    for name in ("certs", "submit"):
        if not hasattr(args, name):
            setattr(args, name, None)
    ctx = Ctx(args, tmp)
    try:
        net.isolate(tmp)
        bench(ctx)
    finally:
        ctx.stop_all()
    for problem in ctx.problems:
        print("problem: " + problem)
    return 1 if ctx.problems else 0


# ---------------------------------------------------------------- the driver

class Option:
    """A path on a driver's command line. `required`: always needed;
    `for_certs`: needed by the cases that use the certificates; `exists`:
    True (checked whenever given), "certs" (checked when a case that uses the
    certificates runs: they may not be made yet otherwise) or False;
    `directory`: made if missing."""

    def __init__(self, flag, help, required=False, for_certs=False, exists=False,
                 directory=False):
        self.flag, self.help, self.required = flag, help, required
        self.for_certs, self.exists, self.directory = for_certs, exists, directory
        self.attr = flag[2:].replace("-", "_")


class Driver:
    """A driver's cases by name and its command line."""

    def __init__(self, script, doc, prefix, options):
        self.script, self.doc, self.prefix, self.options = script, doc, prefix, options
        self.cases = {}  # name -> (function, timeout in seconds, needs the certificates)

    def case(self, timeout=60, certs=False):
        def register(fn):
            self.cases[fn.__name__] = (fn, timeout, certs)
            return fn
        return register

    def main(self, argv):
        args = self.parse_args(argv)
        if args.list:
            for name, (_, timeout, certs) in self.cases.items():
                print("%s %d %d" % (name, timeout, int(certs)))
            return 0
        if os.environ.get(INSIDE_MARK) == "1":
            return self.run_case(args)
        options = []
        for o in self.options:
            value = getattr(args, o.attr)
            options += [o.flag, value] if value else []
        options += ["--keep"] * args.keep
        return net.run_in_namespaces(self.script, options, args.cases, INSIDE_MARK)

    def parse_args(self, argv):
        p = argparse.ArgumentParser(description=self.doc.split("\n\n")[0])
        for o in self.options:
            p.add_argument(o.flag, help=o.help)
        p.add_argument("--keep", action="store_true", help="keep the case's files after a pass")
        p.add_argument("--list", action="store_true", help="print NAME TIMEOUT NEEDS_CERTS lines")
        p.add_argument("cases", nargs="*", metavar="CASE")
        args = p.parse_args(argv)
        if not args.list:
            self.check_cases(p, args)
            self.check_paths(p, args)
        return args

    def check_cases(self, parser, args):
        required = [o for o in self.options if o.required]
        if any(not getattr(args, o.attr) for o in required) or not args.cases:
            parser.error("%s and at least one CASE are needed"
                         % ", ".join(o.flag for o in required))
        for_certs = [o for o in self.options if o.for_certs]
        for name in args.cases:
            if name not in self.cases:
                parser.error("unknown case %r (see --list)" % name)
            if self.cases[name][2] and any(not getattr(args, o.attr) for o in for_certs):
                parser.error("%s needs %s" % (name, " and ".join(o.flag for o in for_certs)))

    def check_paths(self, parser, args):
        """Makes the paths absolute (the case runs elsewhere), checks them, makes directories."""
        needs_certs = any(self.cases[name][2] for name in args.cases)
        for o in self.options:
            value = getattr(args, o.attr)
            if not value:
                continue
            value = os.path.abspath(value)
            setattr(args, o.attr, value)
            if o.directory:
                os.makedirs(value, exist_ok=True)
            elif (o.exists is True or (o.exists == "certs" and needs_certs)) \
                    and not os.path.exists(value):
                parser.error("%s does not exist" % value)

    def run_case(self, args):
        """Runs the case args.cases[0] here (inside its namespace) in a
        directory of its own, stops what it started and reports, with the logs
        of its processes when it failed."""
        name = args.cases[0]
        fn = self.cases[name][0]
        tmp = tempfile.mkdtemp(prefix="%s-%s-" % (self.prefix, name))
        os.chmod(tmp, 0o755)
        ctx = Ctx(args, tmp)
        started = time.monotonic()
        try:
            net.isolate(tmp)
            fn(ctx)
        except (Fail, tlog.Invalid, net.SetupError) as exc:
            ctx.problems.append(str(exc))
        except Exception:
            ctx.problems.append(traceback.format_exc())
        finally:
            ctx.stop_all()
        took = time.monotonic() - started
        if ctx.problems:
            print("FAIL %s (%.1f s; files kept in %s)" % (name, took, tmp))
            for p in ctx.problems[:30]:
                print("  - " + p.replace("\n", "\n    "))
            for log in sorted(os.listdir(tmp)):
                if log.endswith(".log"):
                    text = read_text(os.path.join(tmp, log)).strip()
                    if text:
                        print("  %s:\n    %s" % (log, text[-3000:].replace("\n", "\n    ")))
            return 1
        if args.keep:
            print("files kept in " + tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)
        print("PASS %s (%.1f s)" % (name, took))
        return 0
