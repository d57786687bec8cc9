#!/usr/bin/env python3
"""End-to-end cases for tq-collect's tiled read API and its mirror.

    run_tiles.py --collect PATH [--certs DIR] --gocache DIR CASE [CASE ...]
    run_tiles.py --list        (lines: NAME TIMEOUT NEEDS_CERTS)

Each case in its own mount+network namespace, as harness.py runs them, the
shipped nginx file in front where nginx is used, and harness.py's witnesses
for the mirror of a witnessed log; the tiles are checked with Go's
golang.org/x/mod/sumdb/tlog (tiles_check.go beside this file), which shares
no code with tq-collect.
"""

import base64
import concurrent.futures
import hashlib
import http.client
import http.server
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time

import harness as h
import tlog

FULL_CACHE = "public, max-age=31536000, immutable"
OCTETS = "application/octet-stream"

DRIVER = h.Driver(__file__, __doc__, "tq-tiles", [
    h.Option("--collect", "the tq-collect program", required=True, exists=True),
    h.Option("--certs", "directory filled by tests/peers/make_certs.sh", for_certs=True,
             exists="certs"),
    h.Option("--gocache", "GOCACHE for building the Go checkers", required=True, directory=True),
])
case = DRIVER.case


# ---------------------------------------------------------------- helpers

def index_path(n):
    """<N> as the tiling writes it: x-led three-digit groups (written here
    from the text, not from tq-collect's code)."""
    groups = []
    while True:
        groups.append("%03d" % (n % 1000))
        n //= 1000
        if n == 0:
            break
    groups.reverse()
    return "/".join(["x" + g for g in groups[:-1]] + [groups[-1]])


def tile_name(prefix, n, width):
    return prefix + index_path(n) + ("" if width == 256 else ".p/%d" % width)


def tiles_of(size):
    """Every URL path a tree of `size` leaves is served as: hash tiles of
    every level, entry bundles, and receipt bundles."""
    paths = []
    level = 0
    while size >> (8 * level):
        count = size >> (8 * level)
        prefix = "/tile/%d/" % level
        paths += [tile_name(prefix, n, 256) for n in range(count // 256)]
        if count % 256:
            paths.append(tile_name(prefix, count // 256, count % 256))
        level += 1
    for prefix in ("/tile/entries/", "/receipts/"):
        paths += [tile_name(prefix, n, 256) for n in range(size // 256)]
        if size % 256:
            paths.append(tile_name(prefix, size // 256, size % 256))
    return paths


def post_many(ctx, vkey, count, workers=16, port=h.PORT):
    """Registers `count` fresh checksums over `workers` keep-alive
    connections; returns {index: receipt bytes}."""
    lock = threading.Lock()
    receipts = {}
    sequence = iter(range(count))

    def worker(w):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        try:
            while True:
                with lock:
                    n = next(sequence, None)
                if n is None:
                    return
                digest = h.hexsum(b"tiles %d %d %s" % (w, n, os.urandom(8).hex().encode()))
                r = h.request("POST", "/", h.body_for(digest), conn=conn)
                ctx.require(r.status == 200, "POST %s: %r" % (digest, r))
                receipt = tlog.Receipt(r.body, vkey, signature=False)
                ctx.require(receipt.sha256 == digest, "receipt for another checksum")
                with lock:
                    receipts[receipt.index] = r.body
        finally:
            conn.close()

    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        for done in [pool.submit(worker, w) for w in range(workers)]:
            done.result()
    first = min(receipts)
    ctx.require(sorted(receipts) == list(range(first, first + count)),
                "receipts do not number %d..%d" % (first, first + count - 1))
    return receipts


def split_bundle(data):
    items = []
    while data:
        if len(data) < 2 or len(data) < 2 + (data[0] << 8 | data[1]):
            raise tlog.Invalid("bundle cut short")
        n = data[0] << 8 | data[1]
        items.append(data[2:2 + n])
        data = data[2 + n:]
    return items


def note_text(note):
    return note.decode("utf-8").rpartition("\n\n")[0] + "\n"


def fetch_all(ctx, paths, get):
    """Fetches every path with `get(path) -> Reply` into DIR/<path>; returns
    (directory, {path: Reply})."""
    root = ctx.path("fetched")
    replies = {}
    for path in paths:
        r = get(path)
        replies[path] = r
        ctx.require(r.status == 200, "GET %s: %r" % (path, r))
        target = os.path.join(root, path.lstrip("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(r.body)
    return root, replies


def go_tool(ctx, name):
    """Builds tests/collect/NAME.go with Debian's Go packages."""
    out = ctx.path(name)
    env = dict(os.environ, GO111MODULE="off", GOPATH="/usr/share/gocode",
               GOCACHE=ctx.args.gocache)
    try:
        r = subprocess.run(["go", "build", "-o", out, os.path.join(h.HERE, name + ".go")],
                           env=env, capture_output=True, timeout=300)
    except FileNotFoundError:
        raise h.Fail("go is not installed (golang-go, golang-golang-x-mod-dev)")
    ctx.require(r.returncode == 0, "go build %s: %s" % (name, r.stderr.decode()))
    return out


def check_with_go(ctx, directory, checkpoint):
    tool = go_tool(ctx, "tiles_check")
    r = subprocess.run([tool, directory, str(checkpoint.size),
                        base64.b64encode(checkpoint.root).decode()],
                       capture_output=True, timeout=120)
    ctx.require(r.returncode == 0, "tiles_check: %s" % r.stderr.decode())
    lines = r.stdout.decode().split("\n")
    ctx.require(lines[-2].startswith("ok "), "tiles_check printed %r" % lines[-2:])
    return [base64.b64decode(line) for line in lines[:-2]]


# ---------------------------------------------------------------- cases

@case(timeout=300)
def tiles_rebuild(ctx):
    """A few thousand entries posted through serve; every tile fetched and the
    tree rebuilt by Go's tlog: the checkpoint's root, the receipts' texts."""
    _, vkey = ctx.keygen()
    ctx.serve()
    receipts = post_many(ctx, vkey, 2900)
    cp = h.checkpoint(ctx, vkey)
    ctx.require(cp.size == len(receipts), "checkpoint size %d, %d receipts" % (cp.size,
                                                                               len(receipts)))
    paths = tiles_of(cp.size)
    directory, replies = fetch_all(ctx, paths, lambda p: h.request("GET", p))

    records = check_with_go(ctx, directory, cp)
    ctx.expect(len(records) == cp.size, "Go read %d records" % len(records))
    for index, record in enumerate(records):
        if not ctx.expect(record == note_text(receipts[index]).encode(),
                          "entry %d of the bundles is not its receipt's text: %r"
                          % (index, record)):
            break

    for path, r in replies.items():
        partial = ".p/" in path
        ctx.expect(r.header("content-type") == OCTETS, "%s: Content-Type %r"
                   % (path, r.header("content-type")))
        ctx.expect(r.header("cache-control") == ("no-store" if partial else FULL_CACHE),
                   "%s: Cache-Control %r" % (path, r.header("cache-control")))

    # Receipt bundles: the signed receipts as answered, then the signed
    # checkpoints of the sizes each bundle reaches.
    sizes_seen = []
    for path in [p for p in paths if p.startswith("/receipts/")]:
        items = split_bundle(replies[path].body)
        first = int(path.split("/receipts/")[1].split(".p/")[0].replace("x", "").replace("/", ""))
        width = int(path.split(".p/")[1]) if ".p/" in path else 256
        for i, item in enumerate(items[:width]):
            ctx.expect(item == receipts[first * 256 + i], "%s: item %d is not the receipt"
                       % (path, i))
        for item in items[width:]:
            c = tlog.Checkpoint(item, vkey)
            low = first * 256 + (0 if first == 0 else 1)
            ctx.expect(low <= c.size <= first * 256 + width,
                       "%s carries the checkpoint of size %d" % (path, c.size))
            sizes_seen.append(c.size)
    ctx.expect(sizes_seen == sorted(set(sizes_seen)) and sizes_seen[0] == 0
               and sizes_seen[-1] == cp.size,
               "receipt bundles carry checkpoints %r..." % sizes_seen[:5])


@case(timeout=90)
def tiles_paths(ctx):
    """Which tile paths exist (200), which are beyond the log (404) and which
    are not tile paths at all (400); methods and HEAD. The pages of cosigned
    checkpoints of a log without witnesses are empty, and a path that names
    no page is 404."""
    _, vkey = ctx.keygen()
    ctx.serve()
    post_many(ctx, vkey, 300, workers=4)  # tile 0 full, tile 1 of 44, level 1 of 1
    cp = h.checkpoint(ctx, vkey)
    ctx.require(cp.size == 300, "size %d" % cp.size)
    table = [
        ("/tile/0/000", 200, 8192),
        ("/tile/0/001.p/44", 200, 44 * 32),
        ("/tile/0/001.p/1", 200, 32),        # a narrower width is the same prefix
        ("/tile/1/000.p/1", 200, 32),
        ("/tile/entries/000", 200, None),
        ("/tile/entries/001.p/44", 200, None),
        ("/receipts/001.p/44", 200, None),
        ("/tile/0/000?cache=no", 200, 8192),  # the query is not part of the path
        ("/tile/0/001", 404, None),          # not full yet
        ("/tile/0/001.p/45", 404, None),     # wider than the checkpoint
        ("/tile/0/002.p/1", 404, None),
        ("/tile/1/000", 404, None),
        ("/tile/1/000.p/2", 404, None),
        ("/tile/2/000.p/1", 404, None),
        ("/tile/63/000.p/1", 404, None),
        ("/tile/entries/001", 404, None),
        ("/tile/entries/001.p/45", 404, None),
        ("/receipts/002", 404, None),
        ("/tile/0/x001/000", 404, None),     # index 1000, far beyond
        ("/tile/0/1", 400, None),
        ("/tile/0/0000", 400, None),
        ("/tile/0/x000/001", 400, None),     # index 1 spelled a second way
        ("/tile/0/001/002", 400, None),
        ("/tile/0/000.p/0", 400, None),
        ("/tile/0/000.p/256", 400, None),
        ("/tile/0/001.p/044", 400, None),
        ("/tile/0/000.p/", 400, None),
        ("/tile/00/000", 400, None),
        ("/tile/64/000", 400, None),
        ("/tile/0/", 400, None),
        ("/tile/entries/", 400, None),
        ("/tile/entries/1", 400, None),
        ("/tile/0/000/", 400, None),
        ("/tile/0/%30%30%30", 400, None),
        ("/tile/0/x018/x446/x744/x073/x709/x551/616", 400, None),  # past 2^64
        ("/receipts/0", 400, None),
        ("/tiles/0/000", 404, None),
        ("/cosigned/0", 200, 0),
        ("/cosigned/301", 200, 0),
        ("/cosigned/18446744073709551615", 200, 0),
        ("/cosigned/", 404, None),
        ("/cosigned", 404, None),
        ("/cosigned/00", 404, None),
        ("/cosigned/x001", 404, None),
        ("/cosigned/1/", 404, None),
        ("/cosigned/18446744073709551616", 404, None),
    ]
    for path, status, length in table:
        r = h.request("GET", path)
        ctx.expect(r.status == status, "GET %s: %d, expected %d (%r)" % (path, r.status, status,
                                                                          r.body[:80]))
        if length is not None and r.status == 200:
            ctx.expect(len(r.body) == length, "GET %s: %d bytes" % (path, len(r.body)))
        if r.status != 200:
            ctx.expect(r.header("content-type") == h.PLAIN and h.one_line_polish(r.body),
                       "GET %s: refusal %r" % (path, r))
            ctx.expect(r.header("cache-control") == "no-store",
                       "GET %s: a refusal may be cached: %r" % (path, r.header("cache-control")))
    head = h.request("HEAD", "/tile/0/000")
    ctx.expect(head.status == 200 and head.body == b""
               and head.header("content-length") == "8192"
               and head.header("cache-control") == FULL_CACHE, "HEAD /tile/0/000: %r" % head)
    for method in ("POST", "PUT", "DELETE"):
        for path in ("/tile/0/000", "/cosigned/0"):
            r = h.request(method, path, body=b"")
            ctx.expect(r.status == 405 and r.header("allow") == "GET, HEAD",
                       "%s %s: %r" % (method, path, r))
    page = h.request("GET", "/cosigned/0")
    ctx.expect(page.header("content-type") == OCTETS and page.header("cache-control") == "no-store",
               "/cosigned/0: %r" % page)
    r = h.request("GET", "/checkpoint")
    ctx.expect(r.header("cache-control") == "no-store", "/checkpoint: Cache-Control %r"
               % r.header("cache-control"))
    # What the level-0 tile says agrees with the proofs' hashing.
    leaves = h.request("GET", "/tile/0/001.p/44").body
    entries = split_bundle(h.request("GET", "/tile/entries/001.p/44").body)
    ctx.expect([leaves[i * 32:(i + 1) * 32] for i in range(44)]
               == [tlog.leaf_hash(e) for e in entries], "level-0 tile is not the entries' hashes")


@case(timeout=150, certs=True)
def tiles_nginx_cache(ctx):
    """The shipped nginx file keeps full tiles: the second fetch of a full tile
    never reaches tq-collect (it is served even with tq-collect stopped);
    partial tiles, a tile not there yet, /checkpoint and the pages of cosigned
    checkpoints always go through."""
    _, vkey = ctx.keygen()
    server = ctx.serve()
    h.start_nginx(ctx)
    post_many(ctx, vkey, 300, workers=4)

    def get(path):
        return h.https(ctx, "GET", path)

    first = get("/tile/0/000")
    again = get("/tile/0/000")
    ctx.expect(first.status == 200 and first.header("x-cache-status") == "MISS",
               "first /tile/0/000 through nginx: %r" % first)
    ctx.expect(again.status == 200 and again.header("x-cache-status") == "HIT"
               and again.body == first.body, "second /tile/0/000: %r" % again)
    ctx.expect(again.header("cache-control") == FULL_CACHE,
               "nginx passes Cache-Control %r" % again.header("cache-control"))
    ctx.expect(again.header("strict-transport-security") is not None,
               "the tile location lost the server's HSTS header")
    for path in ("/tile/entries/000", "/receipts/000"):
        get(path)
        ctx.expect(get(path).header("x-cache-status") == "HIT", "%s is not kept" % path)
    # Not full yet: 404, which must not stick once the tile fills.
    ctx.expect(get("/tile/0/001").status == 404, "/tile/0/001 before it is full")
    post_many(ctx, vkey, 212, workers=4)
    late = get("/tile/0/001")
    ctx.expect(late.status == 200 and len(late.body) == 8192,
               "/tile/0/001 once full: %r" % late)
    partial = get("/tile/1/000.p/2")
    ctx.expect(partial.status == 200 and partial.header("x-cache-status") is None,
               "a partial tile went through the cache: %r" % partial)
    for _ in range(2):
        page = get("/cosigned/0")
        ctx.expect(page.status == 200 and page.header("x-cache-status") is None
                   and page.header("cache-control") == "no-store",
                   "/cosigned/0 through nginx: %r" % page)

    ctx.expect(server.stop() == 0, "tq-collect did not stop")
    down = (502, 503)  # nginx's own "unavailable" page
    for path, status in (("/tile/0/000", (200,)), ("/tile/0/001", (200,)),
                         ("/tile/entries/000", (200,)), ("/tile/1/000.p/2", down),
                         ("/checkpoint", down), ("/tile/0/003", down), ("/cosigned/0", down)):
        r = get(path)
        ctx.expect(r.status in status, "with tq-collect stopped, %s: %r" % (path, r))
    ctx.expect(get("/tile/0/000").body == first.body, "the kept tile changed")


# ---------------------------------------------------------------- mirror

MIRROR_WAIT = 300  # seconds for one mirror run of 10,000 entries (sanitizer builds)


def mirror(ctx, url, vkey, db, *extra, env=None, wait=MIRROR_WAIT):
    """One `tq-collect mirror --once` run; returns (status, stderr text)."""
    env = dict(os.environ, **(env or {}))
    try:
        r = subprocess.run([ctx.args.collect, "mirror", "--from", url, "--vkey", vkey.text,
                            "--db", ctx.path(db), "--once"] + list(extra),
                           capture_output=True, timeout=wait, env=env, cwd=ctx.tmp)
    except subprocess.TimeoutExpired:
        raise h.Fail("mirror did not finish in %d s" % wait)
    return r.returncode, r.stderr.decode("utf-8", "replace")


def dump(path):
    """Everything a log database holds that the log signed or hashed."""
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
    try:
        return {
            "entries": db.execute("SELECT idx, sha256, received, receipt FROM entries "
                                  "ORDER BY idx").fetchall(),
            "checkpoints": db.execute("SELECT size, note FROM checkpoints ORDER BY size")
                             .fetchall(),
            "nodes": tlog.stored_nodes(db),
        }
    finally:
        db.close()


def registered_files(ctx, count):
    """`count` files registered in the log at PORT."""
    paths = []
    for _ in range(count):
        path, digest = ctx.checksum("plik")
        r = h.post(digest)
        ctx.require(r.status == 200, "POST for %s: %r" % (path, r))
        paths.append(path)
    return paths


@case(timeout=900, certs=True)
def mirror_copy(ctx):
    """A mirror over HTTPS (through the shipped nginx) of a 10,000-entry log,
    following it while it grows and afresh at the end: entry for entry,
    checkpoint for checkpoint and node for node the same database; audit
    passes on it, verify says the same lines, and serve --read-only answers
    proofs, tiles and /checkpoint as the log does and refuses registrations."""
    _, vkey = ctx.keygen()
    ctx.serve()
    h.start_nginx(ctx)
    env = {"SSL_CERT_FILE": os.path.join(ctx.args.certs, "ca.pem")}
    url = "https://%s/" % h.HOST
    follower, follower_log = ctx.spawn(
        "mirror", [ctx.args.collect, "mirror", "--from", url, "--vkey", vkey.text,
                   "--db", ctx.path("follower.db"), "--interval", "1"],
        env=dict(os.environ, **env))
    files = registered_files(ctx, 5)
    post_many(ctx, vkey, 10000 - 5, workers=16)
    files += registered_files(ctx, 3)
    cp = h.checkpoint(ctx, vkey)
    ctx.require(cp.size == 10003, "the log holds %d entries" % cp.size)

    # The test CA is trusted through SSL_CERT_FILE alone: trusting another
    # root, the mirror refuses the log's certificate, as unavailable (3).
    status, err = mirror(ctx, url, vkey, "untrusting.db",
                         env={"SSL_CERT_FILE": os.path.join(ctx.args.certs, "selfsigned.pem")})
    ctx.expect(status == 3 and "SSL peer certificate" in err,
               "mirror --once trusting another root: %d %s" % (status, err))
    status, err = mirror(ctx, url, vkey, "copy.db", env=env)
    ctx.require(status == 0, "mirror --once: %d %s" % (status, err))
    print("mirror --once of %d entries: %s" % (cp.size, err.strip().splitlines()[-1]))

    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and follower.poll() is None:
        if os.path.exists(ctx.path("follower.db")):
            if dump(ctx.path("follower.db"))["entries"][-1:] and \
                    dump(ctx.path("follower.db"))["entries"][-1][0] == cp.size - 1:
                break
        time.sleep(1)
    follower.send_signal(signal.SIGTERM)
    ctx.expect(follower.wait(30) == 0, "the following mirror did not stop with 0")
    with open(follower_log, "rb") as f:
        steps = f.read().decode("utf-8", "replace")
    ctx.expect(steps.count("rozmiar") >= 3, "the following mirror took %d steps:\n%s"
               % (steps.count("rozmiar"), steps))

    original = dump(ctx.path("log.db"))
    for name in ("copy.db", "follower.db"):
        copy = dump(ctx.path(name))
        for table in ("entries", "checkpoints", "nodes"):
            if copy[table] != original[table]:
                ours = set(copy[table])
                missing = [row[:2] for row in original[table] if row not in ours][:3]
                ctx.expect(False, "%s: %s differ from the log's (%d rows against %d; "
                           "first missing %r)" % (name, table, len(copy[table]),
                                                  len(original[table]), missing))
        r = ctx.tool("audit", "--db", ctx.path(name), "--vkey", vkey.text)
        ctx.expect(r.returncode == 0 and b"jest sp\xc3\xb3jny" in r.stdout,
                   "audit on %s: %d %r %r" % (name, r.returncode, r.stdout, r.stderr))

    # One file never registered, and a deadline before the last three.
    late = dump(ctx.path("log.db"))["entries"][-3][2]
    argv = ["--vkey", vkey.text, "--closes", h.rfc3339(late - 1)] + files + \
        [ctx.checksum("nigdy")[0]]
    theirs = ctx.tool("verify", "--db", ctx.path("log.db"), *argv)
    ours = ctx.tool("verify", "--db", ctx.path("copy.db"), *argv)
    ctx.expect(theirs.stdout.count(b"\n") == len(files) + 1 and ours.stdout == theirs.stdout
               and ours.returncode == theirs.returncode == 1,
               "verify differs:\nlog  %r %r\ncopy %r %r" % (theirs.stdout, theirs.stderr,
                                                         ours.stdout, ours.stderr))

    port = h.PORT + 1
    ctx.serve_read_only("copy.db", port, closes=h.rfc3339(time.time() + 86400))
    same = ["/checkpoint", "/tile/0/000", "/tile/1/000.p/39", "/tile/entries/039.p/19",
            "/receipts/010"]
    for path in same:
        a, b = h.request("GET", path), h.request("GET", path, port=port)
        ctx.expect(a.status == b.status == 200 and a.body == b.body,
                   "GET %s: the copy answers %r, the log %r" % (path, b, a))
    for path in files:
        with open(path, "rb") as f:
            digest = h.hexsum(f.read())
        body, proof = h.fetch_proof(ctx, digest, vkey, port=port)
        ctx.expect(body == h.request("GET", "/proof/" + digest).body,
                   "the copy's proof for %s differs from the log's" % digest)
    page = h.request("GET", "/", port=port)
    ctx.expect(page.status == 200 and vkey.text.encode() in page.body, "page of the copy: %r"
               % page)
    refused = h.post(h.hexsum(b"late"), port=port)
    ctx.expect(refused.status == 503 and h.one_line_polish(refused.body)
               and "kopi" in refused.body.decode(), "POST / to the copy: %r" % refused)
    ctx.expect(dump(ctx.path("copy.db"))["entries"] == original["entries"],
               "the read-only server changed the copy")


class LyingProxy:
    """An HTTP server in front of the log that changes what `alter(path, body)`
    returns for each GET (the body it returns is sent instead; None sends 503)."""

    def __init__(self, port, upstream_port, alter):
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                r = h.request("GET", self.path, port=upstream_port)
                status = r.status
                body = proxy.alter(self.path, r.body) if r.status == 200 else r.body
                if body is None:  # the log went away
                    status, body = 503, b""
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.alter = alter
        self.server = h.HttpServer(port, Handler)

    def close(self):
        self.server.close()


def item_end(bundle, n):
    """Where item `n` of a length-prefixed bundle ends."""
    at = 0
    for _ in range(n + 1):
        at += 2 + (bundle[at] << 8 | bundle[at + 1])
    return at


def with_item(bundle, n, change):
    """The bundle with item `n` changed, lengths and all."""
    items = split_bundle(bundle)
    items[n] = change(items[n])
    return b"".join(len(item).to_bytes(2, "big") + item for item in items)


def flip_byte(data, at):
    return data[:at] + bytes([data[at] ^ 1]) + data[at + 1:]


def expect_refused(ctx, what, status, err, before, db="copy.db"):
    """The mirror stopped with 1, named a new evidence file that holds both
    checkpoints, and kept its copy as it was."""
    ctx.expect(status == 1, "%s: mirror exit %d: %s" % (what, status, err))
    m = re.search(r"dowody zapisano w (\S+)", err)
    if not ctx.expect(m is not None, "%s: no evidence file named in %r" % (what, err)):
        return None
    path = m.group(1)
    with open(path, encoding="utf-8") as f:
        evidence = f.read()
    ctx.expect(evidence.count(h.ORIGIN + "\n") >= 2 or "(brak)" in evidence,
               "%s: evidence lacks the checkpoints:\n%s" % (what, evidence[:1500]))
    ctx.expect(dump(ctx.path(db)) == before, "%s: the copy changed" % what)
    return evidence


UNAVAILABLE = "tq-collect: dziennik niedostępny albo nie do sprawdzenia teraz: "
COPY_FAULT = 4  # mirror's status for a copy it cannot keep: its own fault, not the log's


def evidence_files(ctx, db="copy.db"):
    """The evidence files kept beside the copy `db`."""
    directory, name = os.path.split(ctx.path(db))
    return sorted(os.path.join(directory, n) for n in os.listdir(directory)
                  if n.startswith(name + ".dowod-"))


def expect_unavailable(ctx, what, status, err, before, db="copy.db", kept=()):
    """The mirror stopped with 3, said that the log cannot be read or checked
    now (not that it lied), kept no evidence beyond `kept` and left its copy
    as it was (`before`; None: the case checks what it committed)."""
    ctx.expect(status == 3 and err.startswith(UNAVAILABLE) and "NIEWIARYGODNY" not in err
               and "dowody" not in err, "%s: mirror exit %d: %s" % (what, status, err))
    ctx.expect(evidence_files(ctx, db) == sorted(kept),
               "%s: evidence kept for a log that did not contradict itself: %s"
               % (what, sorted(set(evidence_files(ctx, db)) - set(kept))))
    if before is not None:
        ctx.expect(dump(ctx.path(db)) == before, "%s: the copy changed" % what)


@case(timeout=300)
def mirror_lies(ctx):
    """Only what the log's key signed can condemn it. A fork under the same
    key and a log restored short stop the mirror with exit 1 and evidence
    in a new file; whatever a proxy or a broken server could have done (an
    altered hash tile, an altered or moved receipt, a receipt bundle that
    leaves one out, a tile of the wrong length, a checkpoint that does not
    verify or is an older one of the copy's own tree, a 503) stops it with
    exit 3 and no evidence. Either way the copy stays as it was."""
    key, vkey = ctx.keygen()
    ctx.serve()
    post_many(ctx, vkey, 600, workers=8)
    url = "http://127.0.0.1:%d" % h.PORT
    status, err = mirror(ctx, url, vkey, "copy.db")
    ctx.require(status == 0, "first mirror run: %d %s" % (status, err))
    # The log's signed checkpoint of at most 512 entries that bundle 1 carries:
    # older than the copy, and of its very tree.
    stale = split_bundle(h.request("GET", "/receipts/001").body)[256:][-1]
    ctx.require(tlog.Checkpoint(stale, vkey).size <= 512, "bundle 1 carries a checkpoint of %d"
                % tlog.Checkpoint(stale, vkey).size)
    post_many(ctx, vkey, 100, workers=8)  # new entries for every case below
    before = dump(ctx.path("copy.db"))
    ctx.require(len(before["entries"]) == 600, "copy holds %d entries" % len(before["entries"]))

    alterations = [
        ("altered leaf in a hash tile",
         lambda p, b: flip_byte(b, 32 * 90 + 5) if p.startswith("/tile/0/002") else b),
        # Entry 600 (the copy's first new one) is item 88 of bundle 2.
        ("altered receipt signature",
         lambda p, b: flip_byte(b, item_end(b, 88) - 10) if p.startswith("/receipts/002") else b),
        ("receipt bundle without one receipt",
         lambda p, b: b[:item_end(b, 87)] + b[item_end(b, 88):]
         if p.startswith("/receipts/002") else b),
        ("receipt text that is not its leaf (signed, but of another entry)",
         lambda p, b: b[:item_end(b, 88)] + b[item_end(b, 87):item_end(b, 88)]
         + b[item_end(b, 89):] if p.startswith("/receipts/002") else b),
        # Still signed by the log, but not the log's bytes: `audit` would refuse the copy.
        ("receipt with a second signature line",
         lambda p, b: with_item(b, 88, lambda r: r + "\u2014 obcy QUJDRA==\n".encode())
         if p.startswith("/receipts/002") else b),
        ("hash tile of the wrong length",
         lambda p, b: b[:-32] if p.startswith("/tile/1/") else b),
        ("checkpoint whose signature does not verify",
         lambda p, b: flip_byte(b, len(b) - 10) if p == "/checkpoint" else b),
        ("an older checkpoint of the copy's own tree (a stale cache)",
         lambda p, b: stale if p == "/checkpoint" else b),
        ("the log answers 503", lambda p, b: None if p == "/checkpoint" else b),
    ]
    for number, (what, alter) in enumerate(alterations):
        proxy = LyingProxy(h.PORT + 10 + number, h.PORT, alter)
        try:
            status, err = mirror(ctx, "http://127.0.0.1:%d" % (h.PORT + 10 + number), vkey,
                                 "copy.db")
        finally:
            proxy.close()
        expect_unavailable(ctx, what, status, err, before)

    # The same key, other entries: a fork. And the log restored short.
    fork_port, short_port = h.PORT + 2, h.PORT + 3
    # (Each in a directory of its own: the key's record of what it signed
    # beside the first log would rightly refuse them.)
    for db, port, count in (("fork/log.db", fork_port, 800), ("short/log.db", short_port, 400)):
        os.makedirs(os.path.dirname(ctx.path(db)))
        ctx.serve(db=db, key="log.key", port=port)
        post_many(ctx, vkey, count, workers=8, port=port)
    files = set()
    status, err = mirror(ctx, "http://127.0.0.1:%d" % fork_port, vkey, "copy.db")
    evidence = expect_refused(ctx, "fork", status, err, before)
    if evidence:
        files.add(evidence)
        ctx.expect("dowód spójności 600 -> 800" in evidence and evidence.count("\n") > 12,
                   "the fork's evidence lacks the failing proof:\n%s" % evidence)
    status, err = mirror(ctx, "http://127.0.0.1:%d" % short_port, vkey, "copy.db")
    evidence = expect_refused(ctx, "restored short", status, err, before)
    if evidence:
        files.add(evidence)
        ctx.expect("dowód spójności 400 -> 600" in evidence,
                   "the short log's evidence lacks the copy's proof:\n%s" % evidence)
    ctx.expect(len(files) == 2 and len(evidence_files(ctx)) == 2,
               "evidence files were reused or kept for what was no lie: %s"
               % evidence_files(ctx))

    # A checkpoint the copy's key did not sign proves nothing against the log.
    _, other = ctx.keygen("other.key")
    status, err = mirror(ctx, url, other, "other.db")
    expect_unavailable(ctx, "a checkpoint under another key", status, err,
                       {"entries": [], "checkpoints": [], "nodes": {}}, db="other.db")

    # The honest log again: the copy catches up and still audits.
    status, err = mirror(ctx, url, vkey, "copy.db")
    ctx.expect(status == 0 and len(dump(ctx.path("copy.db"))["entries"]) == 700,
               "after the lies, the honest log: %d %s" % (status, err))
    r = ctx.tool("audit", "--db", ctx.path("copy.db"), "--vkey", vkey.text)
    ctx.expect(r.returncode == 0, "audit of the copy: %r %r" % (r.stdout, r.stderr))


def checkpoint_prefix(original, size):
    """What the log's database holds up to its checkpoint of `size`."""
    return {
        "entries": original["entries"][:size],
        "checkpoints": [c for c in original["checkpoints"] if c[0] <= size],
        "nodes": {(level, at): value for (level, at), value in original["nodes"].items()
                  if level != "unplaced" and (at + 1) << level <= size},
    }


@case(timeout=600)
def mirror_resume(ctx):
    """A first copy is committed in parts, each at one of the log's signed
    checkpoints once it is proven a prefix of the checkpoint being copied. A
    mirror killed between two parts, stopped by SIGTERM (between two bundles,
    exit 0), stopped by a receipt that does not verify, or left by the log
    after the first part keeps a copy that is the log up to one of its
    checkpoints (audit passes); the next run checks as much as the first (an
    altered tile still stops it, with exit 3) and ends with the log's very
    database. Signed
    entries and checkpoints of a log served with its fork's checkpoint are
    never committed."""
    _, vkey = ctx.keygen()
    ctx.serve()
    post_many(ctx, vkey, 5000, workers=16)
    original = dump(ctx.path("log.db"))
    ctx.require(len(original["entries"]) == 5000, "the log holds %d entries"
                % len(original["entries"]))
    url = "http://127.0.0.1:%d" % h.PORT
    # The last bundle (entries 4864..4999): the first part, of 4,096 entries
    # and up to the next checkpoint, is committed before it is asked for.
    last = "/receipts/019"

    class Stall:
        """Holds the mirror's request for `path` until released."""

        def __init__(self, path):
            self.path = path
            self.reached, self.release = threading.Event(), threading.Event()

        def __call__(self, path, body):
            if path.startswith(self.path):
                self.reached.set()
                self.release.wait(120)
            return body

    rows = [
        ("killed between two parts", Stall(last), "kill"),
        # Held at the bundle before the last: the stop ends the step before
        # the last one is asked for, at the part committed before.
        ("stopped (SIGTERM) between two parts", Stall("/receipts/018"), "stop"),
        ("a receipt signature altered after the first part",
         lambda p, b: flip_byte(b, item_end(b, 0) - 10) if p.startswith(last) else b,
         "unavailable"),
        ("the log gone after the first part",
         lambda p, b: None if p.startswith(last) else b, "unavailable"),
    ]
    for number, (what, alter, ending) in enumerate(rows):
        db = "copy%d.db" % number
        port = h.PORT + 10 + number
        proxy = LyingProxy(port, h.PORT, alter)
        try:
            if ending in ("kill", "stop"):
                proc = subprocess.Popen(
                    [ctx.args.collect, "mirror", "--from", "http://127.0.0.1:%d" % port,
                     "--vkey", vkey.text, "--db", ctx.path(db), "--once"],
                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=ctx.tmp)
                deadline = time.monotonic() + MIRROR_WAIT
                while not alter.reached.wait(0.5) and proc.poll() is None and \
                        time.monotonic() < deadline:
                    pass
                stalled = alter.reached.is_set()
                if ending == "kill":
                    proc.kill()
                else:
                    proc.send_signal(signal.SIGTERM)
                alter.release.set()
                try:
                    err = proc.communicate(timeout=MIRROR_WAIT)[1].decode("utf-8", "replace")
                except subprocess.TimeoutExpired:
                    proc.kill()
                    raise h.Fail("%s: the mirror did not stop" % what)
                if not ctx.expect(stalled, "%s: the mirror never asked for %s: %s"
                                  % (what, alter.path, err)):
                    continue
                if ending == "stop":
                    ctx.expect(proc.returncode == 0 and "zatrzymano" in err,
                               "%s: mirror exit %d: %s" % (what, proc.returncode, err))
            else:
                status, err = mirror(ctx, "http://127.0.0.1:%d" % port, vkey, db)
                expect_unavailable(ctx, what, status, err, None, db=db)
        finally:
            proxy.close()

        part = dump(ctx.path(db))
        size = len(part["entries"])
        if not ctx.expect(4096 <= size < 4864, "%s: the copy holds %d entries" % (what, size)):
            continue
        ctx.expect(part == checkpoint_prefix(original, size) and
                   part["checkpoints"][-1][0] == size,
                   "%s: the copy of %d entries is not the log up to its checkpoint %d"
                   % (what, size, size))
        r = ctx.tool("audit", "--db", ctx.path(db), "--vkey", vkey.text)
        ctx.expect(r.returncode == 0, "%s: audit of the part: %r %r" % (what, r.stdout, r.stderr))

        # Resumed through an altered hash tile past the copy: the copy is
        # kept (the log's signed receipts show that only the tile is wrong).
        proxy = LyingProxy(port, h.PORT, lambda p, b: flip_byte(b, 32 * 100 + 3)
                           if p.startswith("/tile/0/019") else b)
        try:
            status, err = mirror(ctx, "http://127.0.0.1:%d" % port, vkey, db)
        finally:
            proxy.close()
        expect_unavailable(ctx, what + ", then an altered tile", status, err, part, db=db)

        status, err = mirror(ctx, url, vkey, db)
        ctx.expect(status == 0 and dump(ctx.path(db)) == original,
                   "%s, then the honest log: %d %s" % (what, status, err))
        r = ctx.tool("audit", "--db", ctx.path(db), "--vkey", vkey.text)
        ctx.expect(r.returncode == 0, "%s: audit at the end: %r %r" % (what, r.stdout, r.stderr))

    # A part is committed only once its checkpoint is proven a prefix of the
    # one being copied: here the receipts, level-0 tiles and bundled
    # checkpoints are this log's, all signed, but /checkpoint and the upper
    # tiles are a fork's under the same key. Nothing of it may be kept.
    fork_port = h.PORT + 2
    os.makedirs(ctx.path("fork"))
    ctx.serve(db="fork/log.db", key="log.key", port=fork_port)
    post_many(ctx, vkey, 5000, workers=16, port=fork_port)

    def mixed(path, body):
        if path == "/checkpoint" or (path.startswith("/tile/") and
                                     not path.startswith(("/tile/0/", "/tile/entries/"))):
            return h.request("GET", path, port=fork_port).body
        return body

    proxy = LyingProxy(h.PORT + 20, h.PORT, mixed)
    try:
        status, err = mirror(ctx, "http://127.0.0.1:%d" % (h.PORT + 20), vkey, "mixed.db")
    finally:
        proxy.close()
    evidence = expect_refused(ctx, "the entries of one log, the checkpoint of its fork", status,
                              err, {"entries": [], "checkpoints": [], "nodes": {}}, db="mixed.db")
    if evidence:
        ctx.expect("dowód spójności" in evidence, "the evidence lacks the failing proof:\n%s"
                   % evidence[:1500])


def log_with_more(ctx, source, target, key_path, checksums):
    """A copy of the log database `source` with entries for `checksums`
    appended, signed with the log's key (by tlog.py, not tq-collect) and
    ended by a signed checkpoint: a log that registered what it must not."""
    with open(key_path) as f:
        signer = tlog.Signer(f.read())
    src = sqlite3.connect("file:%s?mode=ro" % ctx.path(source), uri=True)
    db = sqlite3.connect(ctx.path(target))
    src.backup(db)
    src.close()
    leaves = [note_text(bytes(r[0])).encode() for r in
              db.execute("SELECT receipt FROM entries ORDER BY idx")]
    received = int(time.time())
    for sha256 in checksums:
        index = len(leaves)
        text = tlog.receipt_text(index, received, sha256, signer.name)
        leaves.append(text.encode())
        db.execute("INSERT INTO entries(idx, sha256, received, receipt) VALUES (?, ?, ?, ?)",
                   (index, bytes.fromhex(sha256), received, signer.sign(text)))
        for (level, idx), node in tlog.nodes_added_by_last(leaves).items():
            db.execute("INSERT INTO nodes(id, hash) VALUES (?, ?)", (tlog.node_id(level, idx), node))
    note = signer.sign(tlog.checkpoint_text(signer.name, len(leaves), tlog.tree_root(leaves)))
    db.execute("INSERT INTO checkpoints(seq, size, note) VALUES "
               "((SELECT MAX(seq) + 1 FROM checkpoints), ?, ?)", (len(leaves), note))
    db.commit()
    db.close()


@case(timeout=300)
def mirror_duplicates(ctx):
    """A log that registered a checksum twice (its key signed both receipts
    and the checkpoint) stops the mirror with evidence and leaves the copy as
    it was: again after the copy's own entries, or twice among new ones; or
    twice in one step, on both sides of a part's commit."""
    key, vkey = ctx.keygen()
    ctx.serve()
    post_many(ctx, vkey, 600, workers=8)
    status, err = mirror(ctx, "http://127.0.0.1:%d" % h.PORT, vkey, "copy.db")
    ctx.require(status == 0, "first mirror run: %d %s" % (status, err))
    before = dump(ctx.path("copy.db"))
    held = before["entries"][5][1].hex()
    fresh = h.hexsum(b"registered twice")
    rows = [
        ("a checksum the copy holds, at a new index", [h.hexsum(b"new"), held]),
        ("a new checksum twice", [fresh, h.hexsum(b"between"), fresh]),
    ]
    for number, (what, checksums) in enumerate(rows):
        db, port = "lying%d.db" % number, h.PORT + 10 + number
        log_with_more(ctx, "log.db", db, key, checksums)
        reader = ctx.serve_read_only(db, port, closes=h.rfc3339(time.time() + 86400))
        status, err = mirror(ctx, "http://127.0.0.1:%d" % port, vkey, "copy.db")
        if expect_refused(ctx, what, status, err, before) is not None:
            ctx.expect("drugi raz" in err, "%s: the message names no repeat: %s" % (what, err))
        reader.proc.terminate()
        reader.proc.wait(15)

    # Across a part's commit: the log grows to 4,700 entries (its checkpoint
    # there ends the copy's first part of 4,100), then repeats entry 4,750's
    # checksum at 4,900, after that part is in. The part stays (it was proven).
    post_many(ctx, vkey, 4100, workers=16)
    checksums = [h.hexsum(b"late %d" % n) for n in range(300)]
    checksums[200] = checksums[50]
    log_with_more(ctx, "log.db", "lying-late.db", key, checksums)
    port = h.PORT + 12
    ctx.serve_read_only("lying-late.db", port, closes=h.rfc3339(time.time() + 86400))
    status, err = mirror(ctx, "http://127.0.0.1:%d" % port, vkey, "copy.db")
    expected = checkpoint_prefix(dump(ctx.path("lying-late.db")), 4700)
    ctx.expect(status == 1 and "drugi raz" in err and "dowody zapisano" in err,
               "a repeat across a part's commit: %d %s" % (status, err))
    ctx.expect(dump(ctx.path("copy.db")) == expected,
               "a repeat across a part's commit: the copy is not the log up to 4,700")


@case(timeout=300)
def mirror_takeover(ctx):
    """A complete copy, given the log's key and its record of what it signed,
    takes over with plain `serve` and goes on with the next number; a copy
    that is behind that record is refused by the same guard as a fork."""
    key, vkey = ctx.keygen()
    ctx.serve()
    post_many(ctx, vkey, 600, workers=8)
    url = "http://127.0.0.1:%d" % h.PORT
    os.makedirs(ctx.path("behind"))
    os.makedirs(ctx.path("complete"))
    status, err = mirror(ctx, url, vkey, "behind/copy.db")
    ctx.require(status == 0, "mirror: %d %s" % (status, err))
    post_many(ctx, vkey, 100, workers=8)
    status, err = mirror(ctx, url, vkey, "complete/copy.db")
    ctx.require(status == 0, "mirror: %d %s" % (status, err))
    records = [n for n in os.listdir(ctx.tmp) if ".signed" in n]  # the record and its spare
    ctx.require(records, "the log keeps no record of what it signed")
    for server in list(ctx.procs):
        if server.poll() is None:
            server.send_signal(signal.SIGTERM)
            server.wait(15)
    # The organisers bring the key and its record to the copy's machine.
    for directory in ("behind", "complete"):
        for record in records:
            shutil.copy(ctx.path(record), ctx.path(directory))

    refused = subprocess.run(ctx.serve_argv(db="behind/copy.db"), capture_output=True,
                             timeout=h.TOOL_WAIT)
    message = refused.stderr.decode("utf-8", "replace")
    # The guard names the copy's size and a larger one it recorded (either slot).
    sizes = [int(n) for n in re.findall(r"rozmiarze (\d+)", message)]
    ctx.expect(refused.returncode == 1 and sizes[:1] == [600] and max(sizes) > 600,
               "a copy behind the record: %d %s" % (refused.returncode, message))

    ctx.serve(db="complete/copy.db", init=False)
    path, digest = ctx.checksum("po przejęciu")
    r = h.post(digest)
    receipt = h.receipt_of(ctx, r, vkey, digest, "first registration after the take-over")
    ctx.expect(receipt.index == 700, "the copy went on with number %d" % receipt.index)
    h.fetch_proof(ctx, digest, vkey)
    r = ctx.tool("audit", "--db", ctx.path("complete/copy.db"), "--vkey", vkey.text)
    ctx.expect(r.returncode == 0, "audit after the take-over: %r %r" % (r.stdout, r.stderr))


@case(timeout=120)
def mirror_command_line(ctx):
    """Wrong command lines get 2 and a message; a log that cannot be reached
    gets 3 and no evidence (it did not lie); a copy is bound to one key."""
    _, vkey = ctx.keygen()
    _, cosigner = ctx.keygen("witness.key")  # a log key: not a cosigner key
    base = ["--from", "http://127.0.0.1:%d" % h.PORT, "--vkey", vkey.text,
            "--db", ctx.path("copy.db")]
    table = [
        ("nothing", []),
        ("no --db", base[:4]),
        ("ftp URL", ["--from", "ftp://127.0.0.1/", "--vkey", vkey.text, "--db", "x.db"]),
        ("bad key", ["--from", "http://127.0.0.1/", "--vkey", "klucz", "--db", "x.db"]),
        ("once and interval", base + ["--once", "--interval", "5"]),
        ("interval 0", base + ["--interval", "0"]),
        ("interval not a number", base + ["--interval", "5s"]),
        ("quorum without witnesses", base + ["--quorum", "1"]),
        ("quorum above the witnesses", base + ["--witness", cosigner.text, "--quorum", "2"]),
        ("a log key as witness", base + ["--witness", cosigner.text]),
        ("unknown option", base + ["--fast", "1"]),
        ("stray argument", base + ["extra"]),
    ]
    for what, argv in table:
        r = ctx.tool("mirror", *argv)
        ctx.expect(r.returncode == 2 and h.usage_error_told(r.stderr),
                   "%s: %d %r" % (what, r.returncode, r.stderr[:200]))
    ctx.expect(not os.path.exists(ctx.path("copy.db")), "a wrong command line made a copy")

    status, err = mirror(ctx, "http://127.0.0.1:%d" % h.PORT, vkey, "copy.db")
    ctx.expect(status == 3 and err.startswith(UNAVAILABLE) and "dowody" not in err
               and str(h.PORT) in err, "nothing listening: %d %s" % (status, err))
    ctx.expect(not [n for n in os.listdir(ctx.tmp) if ".dowod-" in n],
               "evidence kept for a log that could not be reached")
    ctx.serve()
    status, err = mirror(ctx, "http://127.0.0.1:%d" % h.PORT, vkey, "copy.db")
    ctx.expect(status == 0, "the log up: %d %s" % (status, err))
    _, other = ctx.keygen("other.key")
    status, err = mirror(ctx, "http://127.0.0.1:%d" % h.PORT, other, "copy.db")
    ctx.expect(status == COPY_FAULT and "innego klucza" in err and "dowody" not in err,
               "a copy of another key's log: %d %s" % (status, err))
    r = ctx.tool("serve", "--read-only", "--db", ctx.path("missing.db"), "--listen",
                 "127.0.0.1:9")
    ctx.expect(r.returncode == 1 and b"missing.db" in r.stderr, "serve --read-only of no "
               "database: %d %r" % (r.returncode, r.stderr))


EMPTY_COPY = {"entries": [], "checkpoints": [], "nodes": {}}
CATCH_UP_WAIT = 40  # seconds for a following mirror to reach the log once a fault ends


@case(timeout=240)
def mirror_waits_out_faults(ctx):
    """What the log's key did not sign never condemns it. Against a log that
    is down, a proxy that cuts its hash tiles short, and a witnessed log
    whose witness is down (its checkpoint not cosigned), `mirror --once`
    exits 3 and keeps no evidence; `mirror --interval 1` says so, tries
    again each second, keeps no evidence and no part of the log, and once
    the fault ends catches up with the log (the copy passes audit)."""
    _, vkey = ctx.keygen()
    ctx.vkey = vkey
    servers = {"log": ctx.serve()}
    post_many(ctx, vkey, 300, workers=8)
    url = "http://127.0.0.1:%d" % h.PORT
    # The copies behind the plain log hold its first 300 entries; it goes on to 400.
    for db in ("down.db", "cut.db"):
        status, err = mirror(ctx, url, vkey, db)
        ctx.require(status == 0, "first mirror run into %s: %d %s" % (db, status, err))
    post_many(ctx, vkey, 100, workers=8)

    cutting = threading.Event()
    cutting.set()
    proxy_port = h.PORT + 10
    proxy = LyingProxy(proxy_port, h.PORT, lambda p, b: b[:-32] if cutting.is_set() and
                       p.startswith("/tile/") and not p.startswith("/tile/entries/") else b)

    # A log whose only witness has not answered since it started: its
    # checkpoint carries the log's signature alone.
    witnessed_port = h.PORT + 1
    os.makedirs(ctx.path("witnessed"))
    witness = h.Witness(ctx, 1, h.WITNESS_PORTS[0], vkey)
    h.serve_witnessed(ctx, [witness], db="witnessed/log.db", port=witnessed_port)
    post_many(ctx, vkey, 250, workers=8, port=witnessed_port)

    def restart_log():
        servers["log"] = ctx.serve(init=False)

    rows = [
        ("the log down", url, [], "down.db", "log.db", "/checkpoint",
         lambda: ctx.require(servers["log"].stop() == 0, "serve did not stop"), restart_log),
        ("a proxy that cuts the hash tiles short", "http://127.0.0.1:%d" % proxy_port, [],
         "cut.db", "log.db", "kafelek", lambda: None, cutting.clear),
        # (Until the witness cosigns, the log serves the checkpoint it started with.)
        ("the witness down", "http://127.0.0.1:%d" % witnessed_port,
         ["--witness", witness.key.text], "witnessed.db", "witnessed/log.db", "kontrasygnat",
         lambda: None, witness.start),
    ]
    try:
        for what, source, extra, db, log_db, why, begin, end in rows:
            size = len(dump(ctx.path(log_db))["entries"])  # what the copy must reach
            begin()
            before = dump(ctx.path(db)) if os.path.exists(ctx.path(db)) else EMPTY_COPY
            status, err = mirror(ctx, source, vkey, db, *extra)
            expect_unavailable(ctx, what + ", --once", status, err, before, db=db)
            ctx.expect(why in err, "%s: the mirror names another fault: %s" % (what, err))

            proc, log = ctx.spawn("mirror", [ctx.args.collect, "mirror", "--from", source,
                                             "--vkey", vkey.text, "--db", ctx.path(db),
                                             "--interval", "1"] + extra)
            retried = h.wait_for(lambda: h.read_text(log).count("kolejna próba za 1 s") >= 3
                               or proc.poll() is not None, 20)
            text = h.read_text(log)
            ctx.expect(retried and proc.poll() is None and text.count(UNAVAILABLE) >= 3,
                       "%s: the following mirror did not wait it out (exit %r):\n%s"
                       % (what, proc.poll(), text))
            ctx.expect(not evidence_files(ctx, db) and dump(ctx.path(db)) == before,
                       "%s: evidence %s kept, or the copy changed, while the fault lasted"
                       % (what, evidence_files(ctx, db)))
            end()
            caught_up = h.wait_for(lambda: h.newest_size(ctx.path(db)) == size
                                 or proc.poll() is not None, CATCH_UP_WAIT)
            status = h.Server(proc, log).stop()
            text = h.read_text(log)
            ctx.expect(caught_up and h.newest_size(ctx.path(db)) == size and status == 0,
                       "%s, then over: the copy is at %r of %d (mirror exit %r):\n%s"
                       % (what, h.newest_size(ctx.path(db)), size, status, text[-2000:]))
            ctx.expect("NIEWIARYGODNY" not in text and not evidence_files(ctx, db),
                       "%s: the following mirror called the log a liar:\n%s" % (what, text))
            r = ctx.tool("audit", "--db", ctx.path(db), "--vkey", vkey.text)
            ctx.expect(r.returncode == 0, "%s: audit of the copy: %r %r"
                       % (what, r.stdout, r.stderr))
    finally:
        proxy.close()


def bundle_width(path):
    """The entries a receipt bundle's path asks for."""
    return int(path.rpartition(".p/")[2]) if ".p/" in path else 256


def with_items(change):
    """A proxy's alteration of every receipt bundle: change(items, receipts)
    edits its list of items, the receipts first."""
    def alter(path, body):
        if not path.startswith("/receipts/"):
            return body
        items = split_bundle(body)
        change(items, bundle_width(path))
        return b"".join(len(item).to_bytes(2, "big") + item for item in items)
    return alter


def swapped(items, i, j):
    items[i], items[j] = items[j], items[i]


@case(timeout=300)
def mirror_bundle_items(ctx):
    """What nobody signed cannot stop the mirror: a proxy without the log's
    key that repeats, drops or moves the signed items of every receipt
    bundle (each item is the log's, byte for byte). `mirror --once` exits 3,
    keeps no evidence and leaves the copy as it was; `mirror --interval 1`
    tries again each second and, once the proxy passes the bundles as they
    are, catches up with the log (the copy passes audit). Exit 1 stays for
    a copy that cannot be written, and the message says so."""
    _, vkey = ctx.keygen()
    ctx.serve()
    post_many(ctx, vkey, 300, workers=8)
    url = "http://127.0.0.1:%d" % h.PORT
    rows = [
        ("the last checkpoint item repeated", lambda i, r: i.append(i[-1])),
        ("the first checkpoint item repeated", lambda i, r: i.insert(r, i[r])),
        ("every checkpoint item a copy of the last",
         lambda i, r: i.__setitem__(slice(r, None), [i[-1]] * (len(i) - r))),
        ("two checkpoint items swapped", lambda i, r: swapped(i, r, r + 1)),
        ("the first item (a receipt) repeated", lambda i, r: i.insert(0, i[0])),
        ("a receipt dropped", lambda i, r: i.pop(r // 2)),
        ("two receipts swapped", lambda i, r: swapped(i, r // 2, r // 2 + 1)),
    ]
    for db in ["copy%d.db" % number for number in range(len(rows))] + ["broken.db"]:
        status, err = mirror(ctx, url, vkey, db)
        ctx.require(status == 0, "first mirror run: %d %s" % (status, err))
    post_many(ctx, vkey, 300, workers=8)
    # Entries 300..599 come from bundles 1 (its first 44 held) and 2.
    for path in ("/receipts/001", "/receipts/002.p/88"):
        items = split_bundle(h.request("GET", path).body)
        ctx.require(len(items) - bundle_width(path) >= 2,
                    "%s carries %d checkpoints" % (path, len(items) - bundle_width(path)))

    behaving = threading.Event()
    proxy_port = h.PORT + 10
    proxy = LyingProxy(proxy_port, h.PORT, None)
    source = "http://127.0.0.1:%d" % proxy_port
    try:
        for number, (what, change) in enumerate(rows):
            db = "copy%d.db" % number
            behaving.clear()
            altered = with_items(change)
            proxy.alter = lambda p, b, altered=altered: b if behaving.is_set() else altered(p, b)
            before = dump(ctx.path(db))
            status, err = mirror(ctx, source, vkey, db)
            expect_unavailable(ctx, what + ", --once", status, err, before, db=db)

            proc, log = ctx.spawn("mirror", [ctx.args.collect, "mirror", "--from", source,
                                             "--vkey", vkey.text, "--db", ctx.path(db),
                                             "--interval", "1"])
            retried = h.wait_for(lambda: h.read_text(log).count("kolejna próba za 1 s") >= 2
                                 or proc.poll() is not None, 20)
            text = h.read_text(log)
            ctx.expect(retried and proc.poll() is None and text.count(UNAVAILABLE) >= 2,
                       "%s: the following mirror did not wait it out (exit %r):\n%s"
                       % (what, proc.poll(), text))
            ctx.expect(not evidence_files(ctx, db) and dump(ctx.path(db)) == before,
                       "%s: evidence %s kept, or the copy changed, while the proxy altered "
                       "the bundles" % (what, evidence_files(ctx, db)))
            behaving.set()
            caught_up = h.wait_for(lambda: h.newest_size(ctx.path(db)) == 600
                                   or proc.poll() is not None, CATCH_UP_WAIT)
            status = h.Server(proc, log).stop()
            text = h.read_text(log)
            ctx.expect(caught_up and status == 0 and "NIEWIARYGODNY" not in text
                       and not evidence_files(ctx, db),
                       "%s, then the bundles as served: the copy is at %r of 600 (mirror exit "
                       "%r):\n%s" % (what, h.newest_size(ctx.path(db)), status, text[-2000:]))
            r = ctx.tool("audit", "--db", ctx.path(db), "--vkey", vkey.text)
            ctx.expect(r.returncode == 0, "%s: audit of the copy: %r %r"
                       % (what, r.stdout, r.stderr))
    finally:
        proxy.close()

    # The copy itself cannot be written: exit 1, saying so, with no evidence
    # (the log is not blamed).
    db = sqlite3.connect(ctx.path("broken.db"))
    db.execute("CREATE TRIGGER broken BEFORE INSERT ON entries "
               "BEGIN SELECT RAISE(ABORT, 'no room'); END")
    db.commit()
    db.close()
    before = dump(ctx.path("broken.db"))
    status, err = mirror(ctx, url, vkey, "broken.db")
    ctx.expect(status == COPY_FAULT and err.startswith("tq-collect: błąd kopii, nie dziennika: ")
               and "no room" in err and "NIEWIARYGODNY" not in err
               and not evidence_files(ctx, "broken.db") and dump(ctx.path("broken.db")) == before,
               "a copy that cannot be written: mirror exit %d: %s" % (status, err))


@case(timeout=180)
def mirror_fork_uncosigned(ctx):
    """A mirror that copies only what its witnesses cosigned still condemns a
    fork by the log's signature alone: forks under the log's key served with
    no witness line (larger than the copy, of its size, smaller) stop it
    with exit 1 and evidence that holds the fork's checkpoint, and the
    verdict is the contradiction, not the missing cosignatures. The log
    itself with its witness lines cut is only not to be copied yet (exit 3).
    The copy stays as it was."""
    _, vkey = ctx.keygen()
    ctx.vkey = vkey
    witness = h.Witness(ctx, 1, h.WITNESS_PORTS[0], vkey).start()
    h.serve_witnessed(ctx, [witness])
    post_many(ctx, vkey, 300, workers=8)
    h.wait_cosigned(ctx, [witness], 300)
    url = "http://127.0.0.1:%d" % h.PORT
    cosigned = ("--witness", witness.key.text)
    status, err = mirror(ctx, url, vkey, "copy.db", *cosigned)
    ctx.require(status == 0, "first mirror run: %d %s" % (status, err))
    before = dump(ctx.path("copy.db"))
    ctx.require(h.newest_size(ctx.path("copy.db")) == 300, "the copy is at %r"
                % h.newest_size(ctx.path("copy.db")))

    forks = [  # (what, entries, what the evidence must show besides the fork's checkpoint)
        ("a larger fork", 500, "dowód spójności 300 -> 500"),
        ("a fork of the copy's size", 300, None),
        ("a fork smaller than the copy", 200, "dowód spójności 200 -> 300"),
    ]
    files = set()
    for number, (what, count, proof) in enumerate(forks):
        port = h.PORT + 2 + number
        db = "fork%d/log.db" % number
        os.makedirs(os.path.dirname(ctx.path(db)))
        ctx.serve(db=db, port=port)  # no --witness: its checkpoints carry no witness line
        post_many(ctx, vkey, count, workers=8, port=port)
        served = h.request("GET", "/checkpoint", port=port).body
        ctx.require(tlog.Checkpoint(served, vkey).size == count and
                    tlog.SIG_DASH + " swiadek" not in served.decode(),
                    "%s serves %r" % (what, served))
        status, err = mirror(ctx, "http://127.0.0.1:%d" % port, vkey, "copy.db", *cosigned)
        evidence = expect_refused(ctx, what, status, err, before)
        ctx.expect("kontrasygnat" not in err, "%s: judged by its cosignatures: %s" % (what, err))
        if evidence:
            files.add(evidence)
            ctx.expect(served.decode() in evidence and
                       (proof is None or proof in evidence),
                       "%s: the evidence lacks the fork's checkpoint or %r:\n%s"
                       % (what, proof, evidence[:2000]))
    ctx.expect(len(files) == len(forks), "evidence files were reused")

    post_many(ctx, vkey, 50, workers=8)

    def uncosigned(path, body):
        if path != "/checkpoint":
            return body
        return body[:body.index(b"\n\n") + 2] + b"".join(
            line for line in body[body.index(b"\n\n") + 2:].splitlines(keepends=True)
            if not line.startswith((tlog.SIG_DASH + " swiadek").encode()))

    kept = evidence_files(ctx)
    proxy = LyingProxy(h.PORT + 10, h.PORT, uncosigned)
    try:
        status, err = mirror(ctx, "http://127.0.0.1:%d" % (h.PORT + 10), vkey, "copy.db",
                             *cosigned)
    finally:
        proxy.close()
    expect_unavailable(ctx, "the log with its witness lines cut", status, err, before,
                       kept=kept)
    ctx.expect("kontrasygnat" in err, "the log without its cosignatures: %s" % err)

    h.wait_cosigned(ctx, [witness], 350)
    status, err = mirror(ctx, url, vkey, "copy.db", *cosigned)
    ctx.expect(status == 0 and h.newest_size(ctx.path("copy.db")) == 350,
               "the honest log, cosigned: %d %s" % (status, err))


def log_lines(note):
    """The signature lines of a stored checkpoint note."""
    text = note.decode("utf-8")
    return text[text.rindex("\n\n") + 2:].splitlines()


@case(timeout=180)
def mirror_empty_witnessed(ctx):
    """A mirror (with --witness) of a witnessed log made while the log was
    still empty keeps in each of its checkpoints the log's text and the
    log's signature line alone, not the witnesses' lines /checkpoint had:
    the copy passes audit, again after three registrations and another
    step, and takes over with plain serve, going on with number 3."""
    _, vkey = ctx.keygen()
    ctx.vkey = vkey
    witness = h.Witness(ctx, 1, h.WITNESS_PORTS[0], vkey).start()
    server = h.serve_witnessed(ctx, [witness])
    served = h.wait_cosigned(ctx, [witness], 0)
    url = "http://127.0.0.1:%d" % h.PORT
    os.makedirs(ctx.path("copy"))
    db = "copy/copy.db"
    for size in (0, 3):
        if size:
            h.register_many(ctx, vkey, size, "po starcie")
            served = h.wait_cosigned(ctx, [witness], size)
        status, err = mirror(ctx, url, vkey, db, "--witness", witness.key.text)
        ctx.expect(status == 0 and h.newest_size(ctx.path(db)) == size,
                   "mirror at %d: %d %s" % (size, status, err))
        checkpoints = dump(ctx.path(db))["checkpoints"]
        ctx.expect(checkpoints and checkpoints[-1][0] == size and
                   note_text(checkpoints[-1][1]) == note_text(served.encode()),
                   "at %d the copy's newest checkpoint is not the log's: %r" % (size,
                                                                                checkpoints[-1:]))
        for stored, note in checkpoints:
            lines = log_lines(note)
            ctx.expect(len(lines) == 1 and lines[0].startswith(tlog.SIG_DASH + " " + h.ORIGIN
                                                               + " "),
                       "at %d the copy's checkpoint %d has the lines %r" % (size, stored, lines))
        r = ctx.tool("audit", "--db", ctx.path(db), "--vkey", vkey.text)
        ctx.expect(r.returncode == 0, "audit of the copy at %d: %r %r" % (size, r.stdout,
                                                                          r.stderr))

    # The organisers bring the key and its record of what it signed to the copy.
    ctx.expect(server.stop() == 0, "serve did not stop")
    for record in [n for n in os.listdir(ctx.tmp) if ".signed" in n]:
        shutil.copy(ctx.path(record), ctx.path("copy"))
    ctx.serve(db=db, init=False)
    path, digest = ctx.checksum("po przejęciu")
    receipt = h.receipt_of(ctx, h.post(digest), vkey, digest, "after the take-over")
    ctx.expect(receipt.index == 3, "the copy went on with number %d" % receipt.index)
    h.fetch_proof(ctx, digest, vkey)
    r = ctx.tool("audit", "--db", ctx.path(db), "--vkey", vkey.text)
    ctx.expect(r.returncode == 0, "audit after the take-over: %r %r" % (r.stdout, r.stderr))


def serve_outcome(ctx, argv, port, wait=15):
    """Runs `serve`: its exit status, or "listening" (then it is stopped), and what it said."""
    proc, log = ctx.spawn("tq-collect", argv)
    server = h.Server(proc, log)
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), 0.5).close()
            server.stop()
            return "listening", server.log()
        except OSError:
            time.sleep(0.05)
    if proc.poll() is None:
        server.kill()
        return "hung", server.log()
    return proc.returncode, server.log()


@case(timeout=120)
def witness_listed_twice(ctx):
    """A quorum counts distinct witnesses: one witness key listed twice (the
    same text, or the same key at two URLs) is a usage error (exit 2) in
    serve, check and mirror, where it would let one witness stand for two;
    serve takes http:// witness URLs on loopback only. Two keys, or one, are
    taken as before (the controls)."""
    _, vkey = ctx.keygen()
    ctx.vkey = vkey
    witness = h.Witness(ctx, 1, h.WITNESS_PORTS[0], vkey).start()
    silent = h.Witness(ctx, 2, h.WITNESS_PORTS[1], vkey)  # never started
    h.serve_witnessed(ctx, [witness])
    path, digest = ctx.checksum()
    ctx.require(h.post(digest).status == 200, "registration refused")
    h.wait_cosigned(ctx, [witness], 1)
    proof = ctx.write("dowod.tlog-proof", h.fetch_proof(ctx, digest, vkey)[0])
    one, other = witness.key.text, silent.key.text
    twice = "dwa razy"

    check = ["check", proof, "--vkey", vkey.text]
    copy = ctx.path("copy.db")
    mirror_argv = ["mirror", "--from", "http://127.0.0.1:%d" % h.PORT, "--vkey", vkey.text,
                   "--db", copy, "--once"]
    tools = [  # (what, argv, exit status, what stderr must say)
        ("check, one key twice, quorum 2",
         check + ["--witness", one, "--witness", one, "--quorum", "2"], 2, twice),
        ("check, one key twice", check + ["--witness", one, "--witness", one], 2, twice),
        ("check, one key", check + ["--witness", one], 0, None),
        ("check, two keys, quorum 2", check + ["--witness", one, "--witness", other,
                                                "--quorum", "2"], 1, None),
        ("mirror, one key twice", mirror_argv + ["--witness", one, "--witness", one], 2, twice),
        ("mirror, one key twice, quorum 1",
         mirror_argv + ["--witness", one, "--witness", one, "--quorum", "1"], 2, twice),
    ]
    for what, argv, want, words in tools:
        r = ctx.tool(*argv)
        out = (r.stdout + r.stderr).decode("utf-8", "replace")
        ctx.expect(r.returncode == want and (words is None or words in out),
                   "%s: exit %d, expected %d: %s" % (what, r.returncode, want, out))
        if want == 2:
            ctx.expect(r.stderr.startswith(b"tq-collect: "), "%s: %r" % (what, r.stderr))
    ctx.expect(not os.path.exists(copy), "a mirror with a key listed twice made its copy")
    for what, argv, want in (
            ("mirror, two keys, quorum 2",
             mirror_argv + ["--witness", one, "--witness", other, "--quorum", "2"], 3),
            ("mirror, one key", mirror_argv + ["--witness", one], 0)):
        r = ctx.tool(*argv)
        ctx.expect(r.returncode == want, "%s: exit %d, expected %d: %r"
                   % (what, r.returncode, want, r.stderr))

    # serve on a log of its own, whose witnesses never answer.
    os.makedirs(ctx.path("idle"))
    ctx.init("idle/log.db")
    port = h.PORT + 1
    base = ctx.serve_argv(db="idle/log.db", port=port)
    at = "%s@http://127.0.0.1:%d/" % (one, h.THIRD_WITNESS_PORT)
    elsewhere = "%s@http://127.0.0.2:%d/" % (one, h.THIRD_WITNESS_PORT)
    url_rule = "https://"
    serves = [
        ("serve, one key twice at one URL", ["--witness", at, "--witness", at], 2, twice),
        ("serve, one key twice, quorum 2",
         ["--witness", at, "--witness", at, "--witness-quorum", "2"], 2, twice),
        ("serve, one key at two URLs", ["--witness", at, "--witness", elsewhere], 2, twice),
        ("serve, http:// off loopback", ["--witness", one + "@http://192.0.2.1/"], 2, url_rule),
        ("serve, http:// to loopback's name in the user part",
         ["--witness", one + "@http://127.0.0.1@192.0.2.1/"], 2, url_rule),
        ("serve, http:// to a name that starts like loopback",
         ["--witness", one + "@http://127.0.0.1.example/"], 2, url_rule),
        ("serve, two keys on loopback",
         ["--witness", at, "--witness", "%s@http://127.0.0.1:%d/" % (other,
                                                                   h.THIRD_WITNESS_PORT + 1)],
         "listening", None),
        ("serve, https:// off loopback", ["--witness", one + "@https://192.0.2.1/"],
         "listening", None),
    ]
    for what, extra, want, words in serves:
        got, text = serve_outcome(ctx, base + extra, port)
        ctx.expect(got == want and (words is None or words in text),
                   "%s: %r, expected %r:\n%s" % (what, got, want, text))


def relabelled_key(key, name):
    """The witness key `key` (tlog.CosignatureKey) under another name, with
    the key ID that name makes: a valid key text of the same witness."""
    body = b"\x04" + key.ed25519.public_key
    key_id = hashlib.sha256(name.encode() + b"\n" + body).digest()[:4]
    return "%s+%s+%s" % (name, key_id.hex(), base64.b64encode(body).decode())


def relabelled_lines(note, key, other):
    """The cosignature lines of `key` in `note`, relabelled as the key text
    `other`'s: a cosignature does not sign the witness's name, so each still
    verifies under the other name."""
    name, key_id, _ = other.split("+", 2)
    lines = b""
    for line in note.splitlines(keepends=True):
        prefix = ("%s %s " % (tlog.SIG_DASH, key.name)).encode()
        if line.startswith(prefix):
            payload = base64.b64decode(line[len(prefix):])
            lines += ("%s %s %s\n" % (tlog.SIG_DASH, name, base64.b64encode(
                bytes.fromhex(key_id) + payload[4:]).decode())).encode()
    return lines


@case(timeout=120)
def witness_key_under_two_names(ctx):
    """A witness counts once, by its public key: one key under two names
    (each a valid key text) is a usage error (exit 2) in serve, check,
    verify, audit and mirror, whose message names both, even where the proof
    and the kept notes carry the witness's line relabelled under the second
    name, which verifies (it would make one witness a quorum of 2). The
    witness alone still passes (the controls)."""
    _, vkey = ctx.keygen()
    ctx.vkey = vkey
    witness = h.Witness(ctx, 1, h.WITNESS_PORTS[0], vkey).start()
    h.serve_witnessed(ctx, [witness])
    path, digest = ctx.checksum()
    ctx.require(h.post(digest).status == 200, "registration refused")
    h.wait_cosigned(ctx, [witness], 1)
    one = witness.key.text
    again = relabelled_key(witness.key, "swiadek.tq.example/drugi")
    tlog.CosignatureKey(again)  # a key text tq-collect takes on its own
    # The proof and a copy of the log whose kept notes carry the relabelled line too.
    proof = h.request("GET", "/cosigned-proof/" + digest).body
    ctx.require(b"\n\n" in proof, "/cosigned-proof: %r" % proof)
    proof += relabelled_lines(proof, witness.key, again)
    proof_path = ctx.write("dowod.tlog-proof", proof)
    h.copy_db(ctx, "log.db", "relabelled.db")
    db = sqlite3.connect(ctx.path("relabelled.db"))
    kept = db.execute("SELECT size, note FROM cosigned").fetchall()
    for size, note in kept:
        db.execute("UPDATE cosigned SET note = ? WHERE size = ?",
                   (bytes(note) + relabelled_lines(bytes(note), witness.key, again), size))
    db.commit()
    db.close()
    ctx.require(kept, "the log kept no cosigned checkpoint")

    both = ["--witness", one, "--witness", again]
    reversed_ = ["--witness", again, "--witness", one]
    said = ("świadek %s podany drugi raz jako %s (ten sam klucz publiczny): kworum liczy "
            "różnych świadków")
    named = said % (witness.key.name, "swiadek.tq.example/drugi")
    named_reversed = said % ("swiadek.tq.example/drugi", witness.key.name)
    closes = h.rfc3339(time.time() + 3600)
    check = ["check", proof_path, "--vkey", vkey.text]
    verify = ["verify", "--db", ctx.path("relabelled.db"), "--vkey", vkey.text,
              "--closes", closes]
    audit = ["audit", "--db", ctx.path("relabelled.db"), "--vkey", vkey.text]
    copy = ctx.path("copy.db")
    mirror_argv = ["mirror", "--from", "http://127.0.0.1:%d" % h.PORT, "--vkey", vkey.text,
                   "--db", copy, "--once"]
    tools = [  # (what, argv, exit status, what stderr must say)
        ("check, quorum 2", check + both + ["--quorum", "2", path], 2, named),
        ("check, quorum all", check + both + [path], 2, named),
        ("check, the second name first", check + reversed_ + [path], 2, named_reversed),
        ("verify, quorum 2", verify + both + ["--quorum", "2", path], 2, named),
        ("audit, quorum 2", audit + both + ["--quorum", "2"], 2, named),
        ("mirror, quorum 2", mirror_argv + both + ["--quorum", "2"], 2, named),
        ("mirror, quorum 1", mirror_argv + both + ["--quorum", "1"], 2, named),
        # The controls: either name alone is the witness.
        ("check, the witness alone", check + ["--witness", one, path], 0, None),
        ("check, the second name alone", check + ["--witness", again, path], 0, None),
        ("verify, the witness alone", verify + ["--witness", one, path], 0, None),
        ("audit, the witness alone", audit + ["--witness", one], 0, None),
    ]
    for what, argv, want, words in tools:
        r = ctx.tool(*argv)
        err = r.stderr.decode("utf-8", "replace")
        ctx.expect(r.returncode == want and (words is None or
                                             (err.startswith("tq-collect: " + words)
                                              and h.usage_error_told(err))),
                   "%s: exit %d, expected %d: %s%s" % (what, r.returncode, want,
                                                       r.stdout.decode(), err))
    ctx.expect(not os.path.exists(copy), "a mirror with one key under two names made its copy")

    # serve on a log of its own, whose witnesses never answer.
    os.makedirs(ctx.path("idle"))
    ctx.init("idle/log.db")
    port = h.PORT + 1
    base = ctx.serve_argv(db="idle/log.db", port=port)
    at = "@http://127.0.0.1:%d/" % h.THIRD_WITNESS_PORT
    serves = [
        ("serve, quorum 2", ["--witness", one + at, "--witness", again + at,
                             "--witness-quorum", "2"], 2, "--witness: " + named),
        ("serve, the second name first", ["--witness", again + at, "--witness", one + at],
         2, "--witness: " + named_reversed),
        ("serve, the witness alone", ["--witness", one + at], "listening", None),
    ]
    for what, extra, want, words in serves:
        got, text = serve_outcome(ctx, base + extra, port)
        ctx.expect(got == want and (words is None or "tq-collect: " + words in text),
                   "%s: %r, expected %r:\n%s" % (what, got, want, text))


# ---------------------------------------------------------------- edits of the database

def resigned_receipt(ctx, db_path, index, key_path, sha256):
    """Entry `index`'s receipt rewritten for `sha256` and signed with the
    log's key (by tlog.py), as its holder could edit the database."""
    with open(key_path) as f:
        signer = tlog.Signer(f.read())
    with sqlite3.connect("file:%s?mode=ro" % db_path, uri=True) as db:
        (received,) = db.execute("SELECT received FROM entries WHERE idx = ?",
                                 (index,)).fetchone()
    db.close()
    return signer.sign(tlog.receipt_text(index, received, sha256, signer.name))


def edit_db(path, sql, params=()):
    """What an organiser's `sqlite3 PATH SQL` does."""
    db = sqlite3.connect(path, timeout=10)
    db.execute(sql, params)
    db.commit()
    db.close()


def read_only_argv(ctx, db, port):
    return [ctx.args.collect, "serve", "--read-only", "--db", ctx.path(db),
            "--listen", "127.0.0.1:%d" % port]


@case(timeout=300)
def serve_refuses_edited_entries(ctx):
    """An entry edited in the stopped log's database (its checksum, its time,
    its receipt, re-signed or not, or a tree node) stops `serve` and `serve
    --read-only` at their start (exit 1, "odmowa startu"), naming what
    differs; the database as the log left it starts both."""
    key, vkey = ctx.keygen()
    server = ctx.serve()
    post_many(ctx, vkey, 600, workers=8)
    ctx.require(server.stop() == 0, "serve did not stop")
    h.copy_db(ctx, "log.db", "pristine.db")
    with sqlite3.connect("file:%s?mode=ro" % ctx.path("log.db"), uri=True) as db:
        (receipt,) = db.execute("SELECT receipt FROM entries WHERE idx = 300").fetchone()
        (node,) = db.execute("SELECT hash FROM nodes WHERE id = ?",
                             (tlog.node_id(1, 150),)).fetchone()
    db.close()
    held = note_text(bytes(receipt)).split("SHA-256: ")[1][:64]
    other = h.hexsum(b"edited in")
    edited_text = bytes(receipt).replace(held.encode(), other.encode())
    rows = [
        ("the checksum column", "UPDATE entries SET sha256 = ? WHERE idx = 300",
         (bytes.fromhex(other),), "wpis 300: zapisana suma kontrolna " + other),
        ("the time column", "UPDATE entries SET received = received - 3600 WHERE idx = 300", (),
         "wpis 300: zapisany czas"),
        ("the receipt and the checksum column",
         "UPDATE entries SET receipt = ?, sha256 = ? WHERE idx = 300",
         (edited_text, bytes.fromhex(other)), "wpis 300: treść potwierdzenia"),
        ("the receipt re-signed with the key, and the checksum column",
         "UPDATE entries SET receipt = ?, sha256 = ? WHERE idx = 300",
         (resigned_receipt(ctx, ctx.path("log.db"), 300, key, other), bytes.fromhex(other)),
         "wpis 300: treść potwierdzenia"),
        ("a tree node", "UPDATE nodes SET hash = ? WHERE id = ?",
         (bytes([node[0] ^ 1]) + node[1:], tlog.node_id(1, 150)), "węzeł drzewa 1/150"),
    ]
    port = h.PORT + 1
    for what, sql, params, named in rows:
        h.copy_db(ctx, "pristine.db", "edited.db")
        edit_db(ctx.path("edited.db"), sql, params)
        for role, argv in (("serve", ctx.serve_argv("edited.db", port=port)),
                           ("serve --read-only", read_only_argv(ctx, "edited.db", port))):
            outcome, said = serve_outcome(ctx, argv, port)
            ctx.expect(outcome == 1 and "odmowa startu: " + named in said,
                       "%s, %s: %r, said:\n%s" % (what, role, outcome, said[-1500:]))
    for role, argv in (("serve --read-only", read_only_argv(ctx, "pristine.db", port)),
                       ("serve", ctx.serve_argv(port=port))):
        outcome, said = serve_outcome(ctx, argv, port)
        ctx.expect(outcome == "listening", "the unedited log, %s: %r, said:\n%s"
                   % (role, outcome, said[-1500:]))


@case(timeout=300)
def mirror_sweep(ctx):
    """A mirror following the log (--interval 1) reads the entries it copied
    again, a bundle a step. Against an honest log it accuses nothing round
    after round, nor when a proxy spoils a copied receipt (the log
    unavailable, no evidence); once the running log's database holds
    another receipt for a copied entry, signed with its key, the mirror
    stops with exit 1 and evidence holding both receipts, its copy as it
    was; and the log, restarted, refuses to start on that entry."""
    key, vkey = ctx.keygen()
    server = ctx.serve()
    post_many(ctx, vkey, 600, workers=8)
    url = "http://127.0.0.1:%d" % h.PORT
    status, err = mirror(ctx, url, vkey, "copy.db")
    ctx.require(status == 0, "first mirror run: %d %s" % (status, err))
    before = dump(ctx.path("copy.db"))
    kept = bytes(before["entries"][300][3])

    read = {}
    spoiling = threading.Event()

    def alter(path, body):
        read[path] = read.get(path, 0) + 1
        if spoiling.is_set() and path == "/receipts/001":  # entry 300 is its item 44
            return flip_byte(body, item_end(body, 44) - 10)
        return body

    proxy_port = h.PORT + 10
    proxy = LyingProxy(proxy_port, h.PORT, alter)
    try:
        proc, log = ctx.spawn("mirror", [ctx.args.collect, "mirror", "--from",
                                         "http://127.0.0.1:%d" % proxy_port, "--vkey", vkey.text,
                                         "--db", ctx.path("copy.db"), "--interval", "1"])
        bundles = ("/receipts/000", "/receipts/001", "/receipts/002.p/88")
        rounds = h.wait_for(lambda: all(read.get(b, 0) >= 3 for b in bundles)
                            or proc.poll() is not None, 60)
        text = h.read_text(log)
        ctx.expect(rounds and proc.poll() is None and "NIEWIARYGODNY" not in text
                   and UNAVAILABLE not in text and not evidence_files(ctx),
                   "an honest log under the sweep: bundles read %r, mirror exit %r:\n%s"
                   % (read, proc.poll(), text[-2000:]))

        spoiling.set()
        spoiled = h.wait_for(lambda: h.read_text(log).count(UNAVAILABLE) >= 2
                             or proc.poll() is not None, 30)
        spoiling.clear()
        text = h.read_text(log)
        ctx.expect(spoiled and proc.poll() is None and "NIEWIARYGODNY" not in text
                   and not evidence_files(ctx) and "wpis 300" in text,
                   "a proxy spoiling a copied receipt: mirror exit %r:\n%s"
                   % (proc.poll(), text[-2000:]))

        # The running log's database edited: another receipt for entry 300 under its key.
        other = h.hexsum(b"edited under the mirror")
        edit_db(ctx.path("log.db"), "UPDATE entries SET receipt = ?, sha256 = ? WHERE idx = 300",
                (resigned_receipt(ctx, ctx.path("log.db"), 300, key, other),
                 bytes.fromhex(other)))
        ended = h.wait_for(lambda: proc.poll() is not None, 30)
        text = h.read_text(log)
        evidence = expect_refused(ctx, "an edited entry under the sweep",
                                  proc.returncode if ended else -1,  # -1: still running
                                  text, before)
        ctx.expect("wpis 300" in text, "the accusation names no entry:\n%s" % text[-2000:])
        if evidence:
            ctx.expect(kept.decode() in evidence and other in evidence,
                       "the evidence lacks one of the receipts:\n%s" % evidence[-3000:])
    finally:
        proxy.close()
    ctx.require(server.stop() == 0, "serve did not stop")
    outcome, said = serve_outcome(ctx, ctx.serve_argv(), h.PORT)
    ctx.expect(outcome == 1 and "odmowa startu: wpis 300" in said,
               "the edited log restarted: %r, said:\n%s" % (outcome, said[-1500:]))


# ---------------------------------------------------------------- stops, copies, takeover

class Blackhole:
    """A peer that accepts every connection on `port` and never answers: a
    machine gone while its address still routes."""

    def __init__(self, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(64)
        self.held, self.closed = [], False
        threading.Thread(target=self.hold, daemon=True).start()

    def hold(self):
        while not self.closed:
            try:
                self.held.append(self.sock.accept()[0])
            except OSError:
                return

    def close(self):
        self.closed = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)  # wakes the accept, which holds the port
        except OSError:
            pass
        self.sock.close()
        for conn in self.held:
            conn.close()


def unit_stop_timeout(unit):
    """The TimeoutStopSec of a shipped unit, in seconds."""
    path = os.path.join(os.path.dirname(__file__), "..", "..", "deploy", "systemd", unit)
    found = re.search(r"^TimeoutStopSec=(\d+)s?$", h.read_text(path), re.M)
    if not found:
        raise h.Fail("%s sets no TimeoutStopSec" % unit)
    return int(found.group(1))


def cosigned_sizes(path):
    """The sizes of the cosigned checkpoints the database at `path` keeps."""
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=5)
    try:
        return [size for size, in db.execute("SELECT size FROM cosigned")]
    finally:
        db.close()


def audited_alone(ctx, db, vkey, *extra):
    """audit of the main database file of `db` copied alone (no -wal, no
    -shm): (exit status, the size it says, its output)."""
    ctx.counter += 1
    directory = ctx.path("alone%d" % ctx.counter)
    os.makedirs(directory)
    shutil.copyfile(ctx.path(db), os.path.join(directory, "log.db"))
    r = ctx.tool("audit", "--db", os.path.join(directory, "log.db"), "--vkey", vkey.text, *extra)
    out = (r.stdout + r.stderr).decode("utf-8", "replace")
    size = re.search(r"rozmiar (\d+)", out)
    return r.returncode, size and int(size.group(1)), out


@case(timeout=300)
def whole_file_after_stops(ctx):
    """After every clean stop (serve, serve with a witness, the mirror beside
    serve --read-only on its copy, then that serve --read-only) the main
    database file alone, copied without -wal and -shm, audits to the full
    size."""
    _, vkey = ctx.keygen()
    ctx.vkey = vkey
    url = "http://127.0.0.1:%d" % h.PORT
    log = ctx.serve()
    post_many(ctx, vkey, 50, workers=8)
    status, err = mirror(ctx, url, vkey, "copy.db")
    ctx.require(status == 0, "the copy's first step: %d %s" % (status, err))
    copy = ctx.serve_read_only("copy.db", h.PORT + 2, closes=h.rfc3339(time.time() + 86400))
    post_many(ctx, vkey, 30, workers=8)
    proc, mirror_log = ctx.spawn("mirror", [ctx.args.collect, "mirror", "--from", url, "--vkey",
                                            vkey.text, "--db", ctx.path("copy.db"),
                                            "--interval", "1"])
    ctx.require(h.wait_for(lambda: h.newest_size(ctx.path("copy.db")) == 80, CATCH_UP_WAIT),
                "the mirror did not reach 80: %s" % h.read_text(mirror_log))
    os.makedirs(ctx.path("witnessed"))
    witness = h.Witness(ctx, 1, h.WITNESS_PORTS[0], vkey).start()
    witnessed = h.serve_witnessed(ctx, [witness], db="witnessed/log.db", port=h.PORT + 1)
    post_many(ctx, vkey, 40, workers=8, port=h.PORT + 1)
    h.wait_cosigned(ctx, [witness], 40, port=h.PORT + 1)

    rows = [
        ("mirror, its copy still served read-only", h.Server(proc, mirror_log), "copy.db", 80),
        ("serve --read-only", copy, "copy.db", 80),
        ("serve", log, "log.db", 80),
        ("serve --witness", witnessed, "witnessed/log.db", 40),
    ]
    for what, server, db, size in rows:
        ctx.expect(server.stop() == 0, "%s: exit after SIGTERM" % what)
        status, got, out = audited_alone(ctx, db, vkey)
        ctx.expect(status == 0 and got == size, "%s stopped: the file alone audits to %r of %d:"
                   "\n%s" % (what, got, size, out))


@case(timeout=240)
def mirror_full_disk(ctx):
    """The mirror's own disk full is its own fault, never the log's: --once
    exits with the copy's status (not 1), --interval says so and tries again
    each step, keeps no evidence, and once space is back catches up; audit
    passes on the copy."""
    _, vkey = ctx.keygen()
    ctx.serve()
    post_many(ctx, vkey, 200, workers=8)
    url = "http://127.0.0.1:%d" % h.PORT
    small = h.small_disk(ctx, "small", "3m")
    db = "small/copy.db"
    status, err = mirror(ctx, url, vkey, db)
    ctx.require(status == 0, "the first step: %d %s" % (status, err))
    filler = os.path.join(small, "zapychacz")
    h.fill_disk(filler)
    status, err = mirror(ctx, url, vkey, db)
    ctx.expect(status == COPY_FAULT and "błąd kopii, nie dziennika" in err
               and "NIEWIARYGODNY" not in err and not evidence_files(ctx, db),
               "--once on a full disk: %d %s" % (status, err))
    os.unlink(filler)
    proc, log = ctx.spawn("mirror", [ctx.args.collect, "mirror", "--from", url, "--vkey",
                                     vkey.text, "--db", ctx.path(db), "--interval", "1"])
    ctx.require(h.wait_for(lambda: "rozmiar 200" in h.read_text(log), 20),
                "the following mirror's first step: %s" % h.read_text(log))
    h.fill_disk(filler)
    post_many(ctx, vkey, 1500, workers=8)
    retried = h.wait_for(lambda: h.read_text(log).count("błąd kopii, nie dziennika") >= 3
                         or proc.poll() is not None, 30)
    ctx.expect(retried and proc.poll() is None,
               "--interval on a full disk did not try again (exit %r):\n%s"
               % (proc.poll(), h.read_text(log)))
    ctx.expect(h.newest_size(ctx.path(db)) == 200, "the copy moved on a full disk")
    os.unlink(filler)
    caught_up = h.wait_for(lambda: h.newest_size(ctx.path(db)) == 1700
                           or proc.poll() is not None, CATCH_UP_WAIT)
    status = h.Server(proc, log).stop()
    text = h.read_text(log)
    ctx.expect(caught_up and status == 0, "space back: the copy is at %r of 1700 (exit %r):\n%s"
               % (h.newest_size(ctx.path(db)), status, text[-2000:]))
    ctx.expect("NIEWIARYGODNY" not in text and not evidence_files(ctx, db),
               "the mirror accused the log of its own full disk:\n%s" % text)
    r = ctx.tool("audit", "--db", ctx.path(db), "--vkey", vkey.text)
    ctx.expect(r.returncode == 0, "audit of the copy: %r %r" % (r.stdout, r.stderr))


STOP_WITHIN = 5  # seconds for the mirror to answer SIGTERM in the middle of a fetch


@case(timeout=120)
def mirror_stops_mid_fetch(ctx):
    """A log that accepts connections and never answers holds a fetch until
    its timeout; SIGTERM in the middle of it ends the mirror within a few
    seconds, exit 0, both with --once and between --interval steps."""
    _, vkey = ctx.keygen()
    hole = Blackhole(h.PORT)
    try:
        for what, extra in (("--interval", ["--interval", "60"]), ("--once", ["--once"])):
            before = len(hole.held)
            proc, log = ctx.spawn("mirror", [ctx.args.collect, "mirror", "--from",
                                             "http://127.0.0.1:%d" % h.PORT, "--vkey", vkey.text,
                                             "--db", ctx.path("copy.db")] + extra)
            ctx.require(h.wait_for(lambda: len(hole.held) > before, 10),
                        "%s: the mirror never connected" % what)
            time.sleep(1)
            began = time.monotonic()
            proc.send_signal(signal.SIGTERM)
            try:
                status = proc.wait(30)
            except subprocess.TimeoutExpired:
                proc.kill()
                status = proc.wait()
            took = time.monotonic() - began
            print("%s: SIGTERM mid-fetch answered in %.1f s, exit %r" % (what, took, status))
            ctx.expect(took < STOP_WITHIN and status == 0 and "zatrzymano" in h.read_text(log),
                       "%s: SIGTERM mid-fetch took %.1f s, exit %r:\n%s"
                       % (what, took, status, h.read_text(log)))
    finally:
        hole.close()


@case(timeout=400)
def takeover_as_documented(ctx):
    """The log's machine lost (its address a blackhole) while its witnessed
    mirror and the read-only copy run: the mirror answers its unit's SIGTERM
    within the unit's stop timeout; `backup` makes the log's database from
    the copy, audited (and refuses to overwrite, or to keep a copy another
    key's audit fails); audit --witness of what was taken over holds every
    entry the mirror had; serve on it goes on with the next number and the
    witness keeps cosigning."""
    _, vkey = ctx.keygen()
    ctx.vkey = vkey
    url = "http://127.0.0.1:%d" % h.PORT
    witness = h.Witness(ctx, 1, h.WITNESS_PORTS[0], vkey).start()
    log = h.serve_witnessed(ctx, [witness])
    post_many(ctx, vkey, 120, workers=8)
    h.wait_cosigned(ctx, [witness], 120)
    os.makedirs(ctx.path("mirror"))
    copy_db = "mirror/log.db"
    held_to = ["--witness", witness.key.text]
    status, err = mirror(ctx, url, vkey, copy_db, *held_to)
    ctx.require(status == 0, "the mirror's first step: %d %s" % (status, err))
    copy = ctx.serve_read_only(copy_db, h.PORT + 2, closes=h.rfc3339(time.time() + 86400))
    proc, mirror_log = ctx.spawn("mirror", [ctx.args.collect, "mirror", "--from", url, "--vkey",
                                            vkey.text, "--db", ctx.path(copy_db),
                                            "--interval", "1"] + held_to)
    post_many(ctx, vkey, 40, workers=8)
    h.wait_cosigned(ctx, [witness], 160)
    ctx.require(h.wait_for(lambda: 160 in cosigned_sizes(ctx.path(copy_db)), CATCH_UP_WAIT),
                "the mirror did not copy the note of 160:\n%s" % h.read_text(mirror_log))
    records = [n for n in os.listdir(ctx.tmp) if ".signed" in n]
    ctx.require(records, "the log keeps no record of what it signed")

    log.kill()
    hole = Blackhole(h.PORT)
    try:
        time.sleep(2)  # the mirror's next step now waits on the blackhole
        limit = unit_stop_timeout("tq-collect-mirror.service")
        began = time.monotonic()
        status = h.Server(proc, mirror_log).stop(timeout=limit)
        took = time.monotonic() - began
        print("the mirror answered SIGTERM in %.1f s (the unit allows %d s)" % (took, limit))
        ctx.expect(status == 0, "the mirror did not stop within its unit's %d s: %r\n%s"
                   % (limit, status, h.read_text(mirror_log)[-2000:]))
        ctx.expect(copy.stop() == 0, "serve --read-only: exit after SIGTERM")

        # The takeover's commands: the copy made the log's database, audited.
        os.makedirs(ctx.path("taken"))
        taken = ctx.path("taken/log.db")
        r = ctx.tool("backup", "--db", ctx.path(copy_db), "--to", taken, "--vkey", vkey.text,
                     *held_to)
        ctx.require(r.returncode == 0 and b"rozmiar 160" in r.stdout,
                    "backup of the copy: %d %r %r" % (r.returncode, r.stdout, r.stderr))
        made = h.read_bytes(taken)
        r = ctx.tool("backup", "--db", ctx.path(copy_db), "--to", taken, "--vkey", vkey.text)
        ctx.expect(r.returncode == 1 and b"taken/log.db" in r.stderr
                   and h.read_bytes(taken) == made,
                   "backup over an existing file: %d %r" % (r.returncode, r.stderr))
        _, other = ctx.keygen("other.key")
        r = ctx.tool("backup", "--db", ctx.path(copy_db), "--to", ctx.path("taken/other.db"),
                     "--vkey", other.text)
        ctx.expect(r.returncode == 1 and os.listdir(ctx.path("taken")) == ["log.db"],
                   "a copy that fails its audit: %d %r, left %r"
                   % (r.returncode, r.stderr, os.listdir(ctx.path("taken"))))
        for record in records:
            shutil.copy(ctx.path(record), ctx.path("taken"))
        r = ctx.tool("audit", "--db", taken, "--vkey", vkey.text, *held_to)
        ctx.expect(r.returncode == 0 and b"rozmiar 160" in r.stdout,
                   "audit --witness of what was taken over: %r %r" % (r.stdout, r.stderr))
        ctx.expect(dump(taken)["entries"] == dump(ctx.path(copy_db))["entries"],
                   "what was taken over is not the mirror's copy")
    finally:
        hole.close()

    h.serve_witnessed(ctx, [witness], db="taken/log.db")
    path, digest = ctx.checksum("po przejęciu")
    receipt = h.receipt_of(ctx, h.post(digest), vkey, digest, "after the takeover")
    ctx.expect(receipt.index == 160, "the taken-over log went on with number %d" % receipt.index)
    h.wait_cosigned(ctx, [witness], 161)


if __name__ == "__main__":
    sys.exit(DRIVER.main(sys.argv[1:]))
