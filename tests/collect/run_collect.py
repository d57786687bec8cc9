#!/usr/bin/env python3
"""End-to-end cases for tq-collect (and tq-submit through nginx in front of it).

    run_collect.py --collect PATH [--submit PATH] [--submit-http PATH] [--certs DIR] CASE [CASE ...]
    run_collect.py --list        (lines: NAME TIMEOUT NEEDS_CERTS)

Each case in its own mount+network namespace, as harness.py runs them; the
cases with nginx and tq-submit use the certificates --certs names.
"""

import asyncio
import base64
import concurrent.futures
import datetime
import hashlib
import http.client
import os
import random
import re
import resource
import shutil
import signal
import socket
import sqlite3
import ssl
import struct
import subprocess
import sys
import threading
import time

import tlog
from harness import (DEPLOY, HOST, INSIDE_MARK, NGINX_CONF, NGINX_MAIN_CONF, ORIGIN, PORT,
                     START_WAIT, TOOL_WAIT, Driver, Fail, Option, body_for, check_tool,
                     checkpoint, complete_responses, copy_db, env_file_values, expand_exec,
                     fetch_proof, fill_disk, hexsum, https, net, newest_size, one_line_polish,
                     post, raw_exchange, read_bytes, read_text, receipt_of, register_many,
                     request, rfc3339, small_disk, start_nginx, tls_context, usage_error_told,
                     wait_for)

UNIT = os.path.join(DEPLOY, "systemd", "tq-collect.service")
UNIT_ENV = os.path.join(DEPLOY, "systemd", "tq-collect.env")
SYSUSERS = os.path.join(DEPLOY, "systemd", "tq-collect.sysusers")

DRIVER = Driver(__file__, __doc__, "tq-collect", [
    Option("--collect", "the tq-collect program", required=True, exists=True),
    Option("--submit", "the tq-submit program (e2e)", for_certs=True, exists="certs"),
    Option("--submit-http", "tq-submit built with an http:// URL", exists="certs"),
    Option("--certs", "directory filled by tests/peers/make_certs.sh", for_certs=True,
           exists="certs"),
])
case = DRIVER.case


def submit(ctx, file_name, program=None):
    """Runs tq-submit (or `program`) on `file_name` (in the case directory) like a
    person would; returns the server body it printed after "OK! ..."."""
    env = {k: v for k, v in os.environ.items()
           if k not in net.CLEARED_VARS and k not in (INSIDE_MARK, net.INSIDE_MARK)}
    env["SSL_CERT_FILE"] = os.path.join(ctx.args.certs, "ca.pem")
    run = net.Run([program or ctx.args.submit, file_name], env, ctx.tmp, ctx.path("submit.stderr"))
    run.drive({net.CONTEST_PROMPT: "t\n", net.SEND_PROMPT: "t\n", net.CLOSE_PROMPT: "\n"})
    ctx.require(not run.timed_out, "tq-submit: %s" % run.timed_out)
    with open(ctx.path(file_name), "rb") as f:
        digest = hexsum(f.read())
    before = (net.CONTEST_PROMPT + b"\n" if run.asked_contest else b"")
    before += ("%s: %s\n" % (file_name, digest)).encode() + net.SEND_PROMPT + b"\n"
    head = before + "OK! Odpowiedź serwera: ".encode()
    tail = b"\n" + net.CLOSE_PROMPT + b"\n"
    out = bytes(run.out)
    ctx.require(out.startswith(head) and out.endswith(tail) and len(out) > len(head + tail),
                "tq-submit printed %r (stderr %r)" % (out, open(ctx.path("submit.stderr")).read()))
    ctx.expect(run.status == 0, "tq-submit exit status %r" % run.status)
    return out[len(head):-len(tail)]


@case(timeout=120, certs=True)
def e2e(ctx):
    """tq-submit -> nginx (shipped config) -> tq-collect, and the receipt checked
    independently, by `tq-collect check` and by openssl."""
    key, vkey = ctx.keygen()
    vkey_path = ctx.write("log.vkey", vkey.text.encode() + b"\n")
    server = ctx.serve()
    start_nginx(ctx)
    data = bytes(range(256)) + "zadanie 1: zażółć gęślą jaźń\r\n".encode() * 5
    ctx.write("rozwiazanie.bin", data)
    digest = hexsum(data)

    before = time.time()
    first = submit(ctx, "rozwiazanie.bin")
    receipt = tlog.Receipt(first, vkey)  # openssl checks the Ed25519 signature
    ctx.expect(receipt.sha256 == digest, "receipt line 2 names %s, file is %s"
               % (receipt.sha256, digest))
    ctx.expect(receipt.index == 0, "first receipt has number %d" % receipt.index)
    ctx.expect(before - 2 <= receipt.time.timestamp() <= time.time() + 1,
               "receipt time %s is not now" % receipt.time)
    ctx.expect(first.decode().startswith("Przyjęto zgłoszenie nr 0 o "), "receipt %r" % first)

    again = submit(ctx, "rozwiazanie.bin")
    ctx.expect(again == first, "second submission's receipt differs:\n%r\n%r" % (first, again))

    r = https(ctx, "GET", "/proof/" + digest)
    ctx.require(r.status == 200, "GET /proof through nginx: %r" % r)
    proof = tlog.Proof(r.body, vkey)
    ctx.expect(proof.extra == receipt.text.encode(), "proof's extra is not the receipt's text")
    for vkey_arg in (vkey.text, vkey_path):
        c = check_tool(ctx, r.body, vkey_arg, ctx.path("rozwiazanie.bin"))
        ctx.expect(c.returncode == 0, "check --vkey %s rejected a good proof: %s%s"
                   % (vkey_arg, c.stdout, c.stderr))
    other, _ = ctx.checksum()
    c = check_tool(ctx, r.body, vkey.text, other)
    ctx.expect(c.returncode != 0, "check accepted the proof for another file")

    # HTTP/2 through nginx with curl, a second entry.
    other_path, other_sum = ctx.checksum()
    ctx.write("body.json", body_for(other_sum))
    c = subprocess.run(["curl", "-sS", "--http2", "--cacert", os.path.join(ctx.args.certs, "ca.pem"),
                        "-m", "10", "-o", ctx.path("curl.out"), "-w", "%{http_version} %{http_code}",
                        "--data-binary", "@" + ctx.path("body.json"), "https://%s/" % HOST],
                       capture_output=True, text=True, timeout=30)
    ctx.require(c.stdout == "2 200", "curl --http2: %r %r" % (c.stdout, c.stderr))
    with open(ctx.path("curl.out"), "rb") as f:
        second = tlog.Receipt(f.read(), vkey)
    ctx.expect(second.index == 1 and second.sha256 == other_sum,
               "curl's receipt: nr %d for %s" % (second.index, second.sha256))
    cp = tlog.Checkpoint(https(ctx, "GET", "/checkpoint").body, vkey)
    ctx.expect(cp.size == 2 and cp.root == tlog.tree_root([receipt.text.encode(),
                                                            second.text.encode()]),
               "checkpoint through nginx: size %d, root does not match the receipts" % cp.size)
    ctx.expect(server.stop() == 0, "tq-collect did not exit 0 on SIGTERM")


@case(timeout=90, certs=True)
def nginx_front(ctx):
    """What the shipped nginx file itself does, apart from passing requests on."""
    ctx.keygen()
    server = ctx.serve()
    prefix = start_nginx(ctx)
    ca = os.path.join(ctx.args.certs, "ca.pem")

    def handshake(version):
        c = tls_context(ctx)
        c.minimum_version = c.maximum_version = version
        c.set_alpn_protocols(["h2", "http/1.1"])
        try:
            with socket.create_connection(("127.0.0.1", 443), 5) as raw:
                with c.wrap_socket(raw, server_hostname=HOST) as t:
                    return t.version(), t.selected_alpn_protocol()
        except (ssl.SSLError, OSError) as exc:
            return "refused", str(exc)

    for version, wanted in ((ssl.TLSVersion.TLSv1_2, ("TLSv1.2", "h2")),
                            (ssl.TLSVersion.TLSv1_3, ("TLSv1.3", "h2"))):
        got = handshake(version)
        ctx.expect(got == wanted, "TLS %s: got %r, expected %r" % (version.name, got, wanted))
    # TLS 1.1: the local OpenSSL may refuse to offer it at all; curl can force it.
    c = subprocess.run(["curl", "-sS", "--cacert", ca, "--tlsv1.1", "--tls-max", "1.1",
                        "--ciphers", "DEFAULT@SECLEVEL=0", "-m", "10", "https://%s/" % HOST],
                       capture_output=True, text=True, timeout=30)
    with open(os.path.join(prefix, "error.log"), encoding="utf-8", errors="replace") as f:
        refused = "unsupported protocol" in f.read()
    ctx.expect(c.returncode == 35 and refused, "TLS 1.1 was not refused by nginx (curl %d %r)"
               % (c.returncode, c.stderr))

    r = request("GET", "/proof/x", headers={"Host": HOST}, port=80)
    ctx.expect(r.status == 308 and r.header("location") == "https://%s/proof/x" % HOST,
               "plain HTTP: %r" % r)

    # 30 submissions in a row from one address: well within the per-address limit.
    statuses = [https(ctx, "POST", "/", body_for(hexsum(b"%d" % i))).status for i in range(30)]
    ctx.expect(statuses == [200] * 30, "30 posts from one address: %r" % statuses)
    # nginx keeps its upstream connection open for the next request.
    time.sleep(0.3)
    ss = subprocess.run(["ss", "-Htn", "state", "established", "( dport = :%d )" % PORT],
                        capture_output=True, text=True)
    ctx.expect(ss.stdout.strip() != "", "no idle keep-alive connection from nginx to tq-collect")

    # tq-collect's own refusals pass through unchanged.
    direct = request("POST", "/", b"[1]")
    via = https(ctx, "POST", "/", b"[1]")
    ctx.expect((via.status, via.body) == (400, direct.body) and direct.status == 400,
               "400 through nginx %r, direct %r" % (via, direct))

    big = b" " * 1025
    for proto, wants_polish in (("--http1.1", True), ("--http2", False)):
        c = subprocess.run(["curl", "-sS", proto, "--cacert", ca, "-m", "10", "-o",
                            ctx.path("big.out"), "-w", "%{http_code}", "--data-binary", "@-",
                            "https://%s/" % HOST], input=big, capture_output=True, timeout=30)
        with open(ctx.path("big.out"), "rb") as f:
            text = f.read()
        ctx.expect(c.stdout == b"413", "%s 1025-byte body: status %r" % (proto, c.stdout))
        if wants_polish:
            ctx.expect(text == "Zgłoszenie jest za duże.\n".encode(), "413 body %r" % text)

    ctx.expect(server.stop() == 0, "tq-collect did not exit 0 on SIGTERM")
    r = https(ctx, "POST", "/", body_for(hexsum(b"down")))
    ctx.expect(r.status == 502 and r.body.decode("utf-8", "replace").startswith(
        "Serwer zgłoszeń jest chwilowo niedostępny.") and one_line_polish(r.body),
        "tq-collect down: %r" % r)
    with open(os.path.join(prefix, "error.log"), encoding="utf-8", errors="replace") as f:
        warnings = [l for l in f if "[warn]" in l or "[emerg]" in l]
    ctx.expect(not warnings, "nginx warns about the shipped file:\n" + "".join(warnings))


TOO_MANY = "Zbyt wiele zgłoszeń z tego adresu. Odczekaj chwilę i spróbuj ponownie.\n".encode()


def https_from(ctx, address, method, path, body=None):
    """One request through nginx from the given loopback address (a client's own)."""
    conn = http.client.HTTPSConnection(HOST, 443, context=tls_context(ctx), timeout=30,
                                       source_address=(address, 0))
    try:
        return request(method, path, body, conn=conn)
    finally:
        conn.close()


def posts_at_once(ctx, address, checksums):
    """Every checksum posted at the same moment, each on a connection of its own."""
    start = threading.Barrier(len(checksums))

    def one(checksum):
        conn = http.client.HTTPSConnection(HOST, 443, context=tls_context(ctx), timeout=30,
                                           source_address=(address, 0))
        try:
            conn.connect()
            start.wait(30)
            return request("POST", "/", body_for(checksum), conn=conn)
        finally:
            conn.close()

    with concurrent.futures.ThreadPoolExecutor(len(checksums)) as pool:
        return list(pool.map(one, checksums))


@case(timeout=120, certs=True)
def plain_http_client(ctx):
    """A tq-submit built with an http:// URL meets the shipped redirect, which must
    keep the POST (308): the program prints a receipt, never the page."""
    ctx.require(ctx.args.submit_http, "needs --submit-http (tq-submit built with an http:// URL)")
    _, vkey = ctx.keygen()
    ctx.serve()
    start_nginx(ctx)
    path, digest = ctx.checksum()
    answer = submit(ctx, os.path.basename(path), program=ctx.args.submit_http)
    try:
        receipt = tlog.Receipt(answer, vkey)
        ctx.expect(receipt.sha256 == digest, "receipt names %s, file is %s"
                   % (receipt.sha256, digest))
    except tlog.Invalid as exc:
        ctx.expect(False, "tq-submit over http:// printed no receipt (%s): %r" % (exc, answer[:200]))
    r = request("POST", "/", body_for(digest), headers={"Host": HOST}, port=80)
    ctx.expect(r.status == 308 and r.header("location") == "https://%s/" % HOST,
               "POST over plain HTTP: %r" % r)


@case(timeout=180, certs=True)
def per_address_limit(ctx):
    """The shipped per-address limit on POST /: a school's burst passes, one host's
    flood meets 429 with one Polish line, and nobody else notices."""
    ctx.keygen()
    ctx.serve()
    start_nginx(ctx)
    school, neighbour = "127.0.0.2", "127.0.0.3"

    burst = posts_at_once(ctx, school, [ctx.checksum()[1] for _ in range(200)])
    statuses = sorted(r.status for r in burst)
    ctx.expect(statuses == [200] * 200, "200 registrations at once from one address: %s"
               % {s: statuses.count(s) for s in set(statuses)})

    flood_replies, stop = [], threading.Event()

    def flood():
        conn = http.client.HTTPSConnection(HOST, 443, context=tls_context(ctx), timeout=30,
                                           source_address=(school, 0))
        try:
            while not stop.is_set():
                flood_replies.append(request("POST", "/", body_for(hexsum(os.urandom(16))),
                                             conn=conn))
        finally:
            conn.close()

    flooders = [threading.Thread(target=flood) for _ in range(4)]
    for t in flooders:
        t.start()
    time.sleep(0.5)
    neighbours = [https_from(ctx, neighbour, "POST", "/", body_for(ctx.checksum()[1]))
                  for _ in range(30)]
    reads = [https_from(ctx, school, method, path)
             for method, path in (("GET", "/"), ("GET", "/checkpoint"))]
    time.sleep(1.0)
    stop.set()
    for t in flooders:
        t.join(30)

    refused = [r for r in flood_replies if r.status == 429]
    ctx.expect(len(refused) > len(flood_replies) // 2,
               "a flood of %d posts from one address: only %d refused with 429"
               % (len(flood_replies), len(refused)))
    odd = [r for r in flood_replies if r.status not in (200, 429)]
    ctx.expect(not odd, "the flood got other answers: %r" % odd[:3])
    ctx.expect(all(r.body == TOO_MANY and (r.header("content-type") or "").startswith("text/plain")
                   for r in refused), "429 body: %r" % (refused[:1],))
    ctx.expect([r.status for r in neighbours] == [200] * 30,
               "another address during the flood: %r" % [r.status for r in neighbours])
    ctx.expect([r.status for r in reads] == [200, 200],
               "GET from the flooding address: %r" % [r.status for r in reads])


async def read_answer(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    length = re.search(rb"\r\ncontent-length: *([0-9]+)", head, re.I)
    body = await reader.readexactly(int(length.group(1))) if length else b""
    return head.split(b" ", 2)[1].decode("ascii", "replace"), body


async def contestant(ctx, address, checksum, handshakes, ready, go):
    """One contestant's connection: opened with the page's first request (kept
    alive by nginx), then the registration when every other one is open too."""
    look = b"GET /checkpoint HTTP/1.1\r\nHost: %s\r\n\r\n" % HOST.encode()
    async with handshakes:
        reader, writer = await asyncio.open_connection(
            HOST, 443, ssl=tls_context(ctx), local_addr=(address, 0))
        writer.write(look)
        await read_answer(reader)
    try:
        ready.release()
        while True:
            try:
                await asyncio.wait_for(go.wait(), 10)
                break
            except asyncio.TimeoutError:  # look again well within nginx's keep-alive time
                writer.write(look)
                await read_answer(reader)
        body = body_for(checksum)
        writer.write(b"POST / HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\n"
                     b"Content-Length: %d\r\n\r\n%s" % (HOST.encode(), len(body), body))
        return await read_answer(reader)
    finally:
        writer.close()


async def many_at_once(ctx, clients):
    handshakes, ready, go = asyncio.Semaphore(64), asyncio.Semaphore(0), asyncio.Event()
    tasks = [asyncio.create_task(contestant(ctx, address, checksum, handshakes, ready, go))
             for address, checksum in clients]
    opened = 0
    try:
        for _ in clients:  # all connections open at once before any registration goes
            await asyncio.wait_for(ready.acquire(), 30)
            opened += 1
    except asyncio.TimeoutError:
        pass  # a connection that failed to open is reported by its task
    go.set()
    return opened, await asyncio.gather(*tasks, return_exceptions=True)


@case(timeout=600, certs=True)
def many_contestants(ctx):
    """2,000 contestants at once (20 schools of 100), each holding a connection
    through the shipped nginx settings: every one is kept and every
    registration answered 200."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    _, vkey = ctx.keygen()
    ctx.serve()
    start_nginx(ctx)
    clients = [("127.0.1.%d" % (1 + i % 20), hexsum(b"contestant %d" % i)) for i in range(2000)]
    opened, results = asyncio.run(many_at_once(ctx, clients))
    ctx.expect(opened == len(clients), "only %d of 2000 connections were open at once" % opened)
    failures = [r for r in results if isinstance(r, BaseException) or r[0] != "200"]
    ctx.expect(not failures, "%d of 2000 registrations failed, e.g. %r"
               % (len(failures), failures[:3]))
    indexes = {tlog.Receipt(r[1], vkey).index for r in results
               if not isinstance(r, BaseException) and r[0] == "200"}
    ctx.expect(indexes == set(range(2000 - len(failures))),
               "receipt numbers are not 0..%d" % (1999 - len(failures)))


@case(timeout=60)
def nginx_main_context(ctx):
    """The shipped main-context file, installed into Debian's own nginx.conf the
    way its header says: one events block, the sizes it sets, and nginx -t passes."""
    debian = "/etc/nginx/nginx.conf"
    ctx.require(os.path.exists(debian), "%s is missing (Debian's nginx-common)" % debian)
    with open(NGINX_MAIN_CONF, encoding="utf-8") as f:
        shipped = f.read()
    sed = re.search(r"^#\s+sed (.*?)\\\n#\s+(\S+)$", shipped, re.MULTILINE)
    ctx.require(sed, "no sed line in the header of %s" % NGINX_MAIN_CONF)
    conf_dir = ctx.path("etc-nginx")
    shutil.copytree("/etc/nginx", conf_dir, symlinks=True)
    shutil.copyfile(NGINX_MAIN_CONF, os.path.join(conf_dir, "tq-collect-main.conf"))
    script = sed.group(1).replace("/etc/nginx/", conf_dir + "/")
    target = os.path.join(conf_dir, "nginx.conf")
    r = subprocess.run("sed " + script + " " + target, shell=True, capture_output=True, text=True)
    ctx.require(r.returncode == 0, "the header's sed failed: %s" % r.stderr)
    r = subprocess.run(["nginx", "-T", "-c", target],
                       capture_output=True, text=True)
    ctx.expect(r.returncode == 0, "nginx -T with the installed file: %s" % r.stderr)
    dump = r.stdout
    ctx.expect(len(re.findall(r"^\s*events\s*\{", dump, re.MULTILINE)) == 1,
               "not exactly one events block")
    connections = re.findall(r"^\s*worker_connections\s+(\d+);", dump, re.MULTILINE)
    files = re.findall(r"^\s*worker_rlimit_nofile\s+(\d+);", dump, re.MULTILINE)
    ctx.expect(connections == ["16384"] and files and int(files[0]) >= 2 * 16384,
               "worker_connections %r, worker_rlimit_nofile %r" % (connections, files))


@case(timeout=60)
def keygen(ctx):
    key = ctx.path("log.key")
    r = ctx.tool("keygen", "--origin", ORIGIN, "--key", key)
    ctx.require(r.returncode == 0, "keygen: %d %r" % (r.returncode, r.stderr))
    ctx.expect(os.stat(key).st_mode & 0o777 == 0o600, "key file mode %o" % os.stat(key).st_mode)
    with open(key, "rb") as f:
        key_text = f.read()
    m = re.fullmatch(rb"PRIVATE\+KEY\+([^+\s]+)\+([0-9a-f]{8})\+([A-Za-z0-9+/=]+)\n?", key_text)
    ctx.require(m, "key file holds %r" % key_text)
    ctx.expect(m.group(1).decode() == ORIGIN, "key file names %r" % m.group(1))
    seed = base64.b64decode(m.group(3))
    ctx.require(len(seed) == 33 and seed[0] == 1, "key body is not 0x01 + 32 bytes")
    out = r.stdout.decode()
    ctx.expect(out.endswith("\n") and out.count("\n") == 1, "stdout is not one line: %r" % out)
    vkey = tlog.Verifier(out)  # recomputes the key ID with hashlib
    ctx.expect(vkey.name == ORIGIN, "verifier key names %r" % vkey.name)
    ctx.expect(m.group(2).decode() == vkey.id_hex, "key IDs differ between the two texts")
    ctx.expect(tlog.seed_public_key(seed[1:]) == vkey.public_key,
               "the printed public key is not the seed's")

    # An existing file is never overwritten.
    os.chmod(key, 0o640)
    r = ctx.tool("keygen", "--origin", ORIGIN, "--key", key)
    with open(key, "rb") as f:
        ctx.expect(r.returncode != 0 and f.read() == key_text
                   and os.stat(key).st_mode & 0o777 == 0o640,
                   "keygen over an existing file: exit %d, file changed?" % r.returncode)
    # A second key is a different key.
    k2, v2 = ctx.keygen("second.key")
    ctx.expect(v2.public_key != vkey.public_key, "two keygens gave the same key")
    # Names the key texts cannot carry.
    for bad in ("a+b", "with space", ""):
        path = ctx.path("bad.key")
        r = ctx.tool("keygen", "--origin", bad, "--key", path)
        ctx.expect(r.returncode != 0 and not os.path.exists(path),
                   "keygen accepted origin %r (exit %d)" % (bad, r.returncode))
        if os.path.exists(path):
            os.unlink(path)


BAD_BODIES = [
    ("not JSON", b"sha256=" + b"a" * 64),
    ("array", b'["%s"]' % (b"a" * 64)),
    ("extra member", b'{"sha256":"%s","x":1}' % (b"a" * 64)),
    ("wrong name", b'{"sha":"%s"}' % (b"a" * 64)),
    ("name case", b'{"SHA256":"%s"}' % (b"a" * 64)),
    ("number", b'{"sha256":12345}'),
    ("null", b'{"sha256":null}'),
    ("63 hex", b'{"sha256":"%s"}' % (b"a" * 63)),
    ("65 hex", b'{"sha256":"%s"}' % (b"a" * 65)),
    ("non-hex", b'{"sha256":"%s"}' % (b"g" + b"a" * 63)),
    ("hex with space", b'{"sha256":" %s"}' % (b"a" * 63)),
    ("duplicate", b'{"sha256":"%s","sha256":"%s"}' % (b"a" * 64, b"b" * 64)),
    ("duplicate same", b'{"sha256":"%s","sha256":"%s"}' % (b"a" * 64, b"a" * 64)),
    ("empty", b""),
    ("empty object", b"{}"),
    ("trailing garbage", b'{"sha256":"%s"}x' % (b"a" * 64)),
    ("two objects", b'{"sha256":"%s"}{}' % (b"a" * 64)),
    ("unterminated", b'{"sha256":"%s"' % (b"a" * 64)),
    ("not UTF-8", b'{"sha256":"%s\xff"}' % (b"a" * 63)),
    ("NUL inside", b'{"sha256":"%s"}\x00' % (b"a" * 64)),
]


@case(timeout=60)
def contract_bodies(ctx):
    _, vkey = ctx.keygen()
    ctx.serve()
    for what, body in BAD_BODIES:
        r = request("POST", "/", body)
        ctx.expect(r.status == 400 and one_line_polish(r.body),
                   "%s %r: expected 400 with a one-line body, got %r" % (what, body, r))
    r = request("POST", "/", b" " * 1025)
    ctx.expect(r.status == 413 and one_line_polish(r.body), "1025 spaces: %r" % r)
    r = request("POST", "/", b'{"sha256":"%s"}' % (b"a" * 64) + b" " * 1000)
    ctx.expect(r.status == 413, "valid object + 1000 spaces (1076 bytes): %r" % r)
    # The same bound when the body comes in chunks.
    chunked = b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
    got, _ = raw_exchange(chunked + b"200\r\n" + b" " * 512 + b"\r\n" * 1
                          + b"200\r\n" + b" " * 512 + b"\r\n" + b"1\r\n \r\n0\r\n\r\n")
    ctx.expect(got.startswith(b"HTTP/1.1 413") or (got == b""),
               "1025 bytes in chunks: %r" % got[:200])
    ctx.expect(checkpoint(ctx, vkey).size == 0, "a refused body left an entry")

    # Exactly 1024 bytes, white space around a valid object: accepted.
    digest = hexsum(b"1024")
    core = body_for(digest)
    pad = 1024 - len(core) - 4
    body = b" \t\r\n" + core[:1] + b" " * pad + core[1:]
    ctx.require(len(body) == 1024, "fixture is %d bytes" % len(body))
    first = receipt_of(ctx, request("POST", "/", body), vkey, digest, "1024-byte body")
    variants = [
        ("upper case", body_for(digest.upper())),
        ("mixed case", body_for(digest[:32].upper() + digest[32:])),
        ("spaced", b'\n{ "sha256" : "%s" }\n' % digest.encode()),
        ("with Content-Type", body_for(digest)),
    ]
    for what, variant in variants:
        hdr = {"Content-Type": "application/json"} if "Content-Type" in what else {}
        r = request("POST", "/", variant, hdr)
        ctx.expect(r.status == 200 and r.body == first.note,
                   "%s: not the same receipt: %r" % (what, r))
    upper = hexsum(b"UPPER")
    rec = receipt_of(ctx, post(upper.upper()), vkey, upper, "upper-case first")
    ctx.expect(rec.sha256 == upper, "stored %s, expected lower case" % rec.sha256)
    ctx.expect(post(upper).body == rec.note, "lower case after upper gave another receipt")
    ctx.expect(request("GET", "/proof/" + upper).status == 200, "proof by lower-case checksum")
    ctx.expect(checkpoint(ctx, vkey).size == 2, "repeats added entries")


@case(timeout=60)
def contract_routes(ctx):
    ctx.keygen()
    ctx.serve()
    table = [
        ("PUT", "/", 405), ("DELETE", "/", 405), ("PATCH", "/", 405), ("OPTIONS", "/", 405),
        ("POST", "/checkpoint", 405), ("DELETE", "/checkpoint", 405),
        ("POST", "/proof/" + "a" * 64, 405),
        ("GET", "/nope", 404), ("POST", "/nope", 404), ("GET", "/proof/", 404),
        ("GET", "/checkpoint/", 404), ("GET", "/proof/" + "a" * 64, 404),
        ("GET", "/proof/" + "a" * 64 + "/x", 404),
        ("POST", "/cosigned-proof/" + "a" * 64, 405), ("GET", "/cosigned-proof/", 404),
        ("GET", "/cosigned-proof/" + "a" * 64, 404), ("GET", "/cosigned-proof/zz", 404),
        ("GET", "/cosigned-proof/" + "a" * 64 + "/x", 404),
    ]
    for method, path, status in table:
        r = request(method, path, body_for("a" * 64) if method in ("POST", "PUT", "PATCH") else None)
        ok = r.status == status and one_line_polish(r.body)
        if status == 405:
            allow = {m.strip() for m in (r.header("allow") or "").split(",")}
            wanted = {"POST"} if path == "/" else {"GET"}
            ok = ok and wanted <= allow and method not in allow
        ctx.expect(ok, "%s %s: expected %d, got %r" % (method, path, status, r))
    # Reading the front page: 405 with Allow until a page exists, then a page.
    for method in ("GET", "HEAD"):
        r = request(method, "/")
        if r.status == 405:
            ctx.expect("POST" in (r.header("allow") or ""), "%s /: %r" % (method, r))
        else:
            ctx.expect(r.status == 200 and (r.header("content-type") or "").startswith("text/html"),
                       "%s /: %r" % (method, r))
    for path in ("/proof/zz", "/proof/" + "a" * 63, "/proof/" + "a" * 65):
        r = request("GET", path)
        ctx.expect(r.status in (400, 404), "GET %s: %r" % (path, r))
    # One keep-alive connection: several requests, in order.
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
    got = [request(m, p, b, conn=conn).status
           for m, p, b in (("GET", "/nope", None), ("POST", "/", b"[]"),
                           ("POST", "/", body_for(hexsum(b"ka"))), ("GET", "/checkpoint", None))]
    conn.close()
    ctx.expect(got == [404, 400, 200, 200], "one connection, four requests: %r" % got)
    # Pipelined: two requests in one write, two answers in order.
    a, b = hexsum(b"pipe a"), hexsum(b"pipe b")
    payload = b"".join(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s"
                       % (len(body_for(x)), body_for(x)) for x in (a, b))
    got, _ = raw_exchange(payload, shut=False, timeout=3, responses=2)
    ctx.expect(got.count(b"HTTP/1.1 200") == 2 and got.find(a.encode()) < got.find(b.encode())
               and got.find(a.encode()) >= 0, "pipelined answers: %r" % got[:400])


@case(timeout=90)
def contract_tree(ctx):
    """Checkpoints and proofs against a tree recomputed here, at every size 1..9."""
    _, vkey = ctx.keygen()
    ctx.serve()
    empty = checkpoint(ctx, vkey)
    ctx.expect(empty.size == 0 and empty.root == hashlib.sha256(b"").digest(),
               "empty log's checkpoint: size %d root %s" % (empty.size, empty.root.hex()))
    receipts = []
    for n in range(9):
        digest = hexsum(b"entry %d" % n)
        rec = receipt_of(ctx, post(digest), vkey, digest, "entry %d" % n)
        ctx.expect(rec.index == n, "entry %d got number %d" % (n, rec.index))
        receipts.append(rec)
        cp = checkpoint(ctx, vkey)
        leaves = [x.text.encode() for x in receipts]
        ctx.expect(cp.size == n + 1 and cp.root == tlog.tree_root(leaves),
                   "after %d entries the checkpoint has size %d, root %s, recomputed %s"
                   % (n + 1, cp.size, cp.root.hex(), tlog.tree_root(leaves).hex()))
        for old in receipts:
            _, proof = fetch_proof(ctx, old.sha256, vkey)
            ctx.expect((proof.index, proof.extra, proof.checkpoint.size)
                       == (old.index, old.text.encode(), n + 1),
                       "proof of entry %d at size %d: index %d size %d"
                       % (old.index, n + 1, proof.index, proof.checkpoint.size))
    times = [r.time for r in receipts]
    ctx.expect(times == sorted(times), "receipt times go backwards: %s" % times)
    r = request("GET", "/proof/" + hexsum(b"never"))
    ctx.expect(r.status == 404 and one_line_polish(r.body), "unknown checksum's proof: %r" % r)
    got, _ = raw_exchange(b"HEAD /checkpoint HTTP/1.1\r\nHost: x\r\n\r\n")
    length = re.search(rb"\r\ncontent-length: *([0-9]+)\r\n", got, re.I)
    ctx.expect(got.startswith(b"HTTP/1.1 200") and got.endswith(b"\r\n\r\n") and length
               and int(length.group(1)) == len(request("GET", "/checkpoint").body),
               "HEAD /checkpoint: %r" % got)


def window_case(ctx, opens):
    _, vkey = ctx.keygen()
    ctx.init()  # before the clock starts: the sanitizer build is slow at it
    edge = int(time.time()) + 8
    server = ctx.serve(opens=rfc3339(edge) if opens else None,
                       closes=rfc3339(edge) if not opens else None)
    early, late = hexsum(b"early"), hexsum(b"late")
    ctx.require(time.time() < edge - 0.5, "the server took too long to start")
    r = post(early)
    if opens:
        ctx.expect(r.status == 403 and one_line_polish(r.body), "before --opens: %r" % r)
    else:
        first = receipt_of(ctx, r, vkey, early, "before --closes")
    time.sleep(max(0, edge - time.time()) + 0.3)
    r = post(late)
    if opens:
        rec = receipt_of(ctx, r, vkey, late, "after --opens")
        ctx.expect(rec.time.timestamp() >= edge, "receipt time %s before opening" % rec.time)
        ctx.expect(rec.index == 0, "the refused request left an entry")
    else:
        ctx.expect(r.status == 403 and one_line_polish(r.body), "after --closes: %r" % r)
        # A checksum already in the log gets its receipt again, even now.
        r = post(early)
        ctx.expect(r.status == 200 and r.body == first.note, "repeat after --closes: %r" % r)
        fetch_proof(ctx, early, vkey)  # proofs stay available
        ctx.expect(request("GET", "/proof/" + late).status == 404, "late checksum was stored")
    ctx.expect(server.stop() == 0, "exit status after SIGTERM")


@case(timeout=60)
def window_opens(ctx):
    window_case(ctx, opens=True)


@case(timeout=60)
def window_closes(ctx):
    window_case(ctx, opens=False)


def load(stop, results, lock, worker, conn_errors):
    """Posts fresh checksums over one keep-alive connection until `stop`."""
    conn = None
    n = 0
    while not stop.is_set():
        digest = hexsum(b"load %d %d %f" % (worker, n, time.time()))
        n += 1
        with lock:
            results[digest] = None  # sent, no answer yet
        try:
            conn = conn or http.client.HTTPConnection("127.0.0.1", PORT, timeout=5)
            r = request("POST", "/", body_for(digest), conn=conn)
            with lock:
                results[digest] = r
        except (OSError, http.client.HTTPException) as exc:
            # An answer cut short is not the same as none at all.
            conn_errors.append("truncated" if isinstance(exc, http.client.IncompleteRead)
                               else "none")
            if conn:
                conn.close()
            conn = None
            time.sleep(0.05)
    if conn:
        conn.close()


@case(timeout=180)
def crash(ctx):
    """SIGKILL under load, twice; every 200 survives byte for byte."""
    _, vkey = ctx.keygen()
    acked = {}   # checksum -> receipt bytes
    sent = set()
    for round_ in range(2):
        server = ctx.serve()
        stop, lock, results, errors = threading.Event(), threading.Lock(), {}, []
        threads = [threading.Thread(target=load, args=(stop, results, lock, i, errors))
                   for i in range(8)]
        for t in threads:
            t.start()
        time.sleep(0.7 + 0.5 * round_)
        server.kill()
        time.sleep(0.3)
        stop.set()
        for t in threads:
            t.join(15)
        ctx.require(not any(t.is_alive() for t in threads), "a load thread hangs")
        with lock:
            sent |= set(results)
            for digest, r in results.items():
                if r is not None:
                    ctx.expect(r.status == 200, "under load: %r" % r)
                    if r.status == 200:
                        acked[digest] = r.body
        ctx.require(len(acked) > 20, "only %d receipts before the kill" % len(acked))

    server = ctx.serve()
    indices = {}
    signed = set(random.sample(sorted(acked), min(20, len(acked))))
    for digest, note in acked.items():
        r = post(digest)
        ctx.expect(r.status == 200 and r.body == note,
                   "after the restart %s got %r, before %r" % (digest, r, note))
        rec = tlog.Receipt(note, vkey, signature=digest in signed)
        ctx.expect(rec.index not in indices, "number %d given twice" % rec.index)
        indices[rec.index] = digest
    # Whatever was sent but not acknowledged may or may not be there; send it again.
    for digest in sent - set(acked):
        r = post(digest)
        ctx.expect(r.status == 200, "re-sending %s: %r" % (digest, r))
        if r.status == 200:
            rec = tlog.Receipt(r.body, vkey, signature=False)
            ctx.expect(rec.index not in indices, "number %d given twice" % rec.index)
            indices[rec.index] = digest
    cp = checkpoint(ctx, vkey)
    ctx.expect(cp.size == len(sent) and sorted(indices) == list(range(len(sent))),
               "%d distinct checksums sent, log has %d entries, numbers %s..."
               % (len(sent), cp.size, sorted(set(range(cp.size)) - set(indices))[:10]))
    # Proofs: all in Python, a sample (the last acknowledged too) through `check`.
    last = indices[max(i for i, d in indices.items() if d in acked)]
    sample = set(random.sample(sorted(acked), min(5, len(acked)))) | {last}
    for digest in acked:
        raw, proof = fetch_proof(ctx, digest, vkey)
        if digest in sample:
            c = check_tool(ctx, raw, vkey.text)
            ctx.expect(c.returncode == 0, "check rejected the proof of %s: %s"
                       % (digest, c.stdout + c.stderr))
    ctx.expect(server.stop() == 0, "exit status after SIGTERM")
    a = ctx.audit()
    ctx.expect(a.returncode == 0, "audit after the crashes: %s" % (a.stdout + a.stderr))
    with sqlite3.connect("file:%s?mode=ro" % ctx.path("log.db"), uri=True) as db:
        table, column = find_checksum_column(db, list(acked)[:3])
        rows = [row[0] for row in db.execute('SELECT "%s" FROM "%s"' % (column, table))]
    ctx.expect(len(rows) == len(set(rows)) == len(sent),
               "%d stored rows, %d distinct, %d sent" % (len(rows), len(set(rows)), len(sent)))


@case(timeout=60)
def hostile_garbage(ctx):
    _, vkey = ctx.keygen()
    server = ctx.serve()
    table = [
        ("TLS hello", bytes.fromhex("16030100c4010000c00303") + os.urandom(190)),
        ("NULs", b"\x00" * 300),
        ("random", os.urandom(4096)),
        ("no version", b"GET /\r\n\r\n"),
        ("bad version", b"POST / HTTP/9.9\r\nContent-Length: 2\r\n\r\n{}"),
        ("negative length", b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n"),
        ("huge length", b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n"),
        ("two lengths", b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}"),
        ("header without colon", b"POST / HTTP/1.1\r\nHost x\r\nContent-Length: 2\r\n\r\n{}"),
        ("bare LF flood", b"\n" * 5000),
        ("chunked garbage", b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"),
    ]
    for what, payload in table:
        got, closed = raw_exchange(payload)
        status = re.match(rb"HTTP/1\.[01] ([0-9]{3})", got)
        ctx.expect((closed and not got) or (status and status.group(1)[:1] == b"4"),
                   "%s: got %r (closed %s), expected a 4xx or a closed connection"
                   % (what, got[:200], closed))
        ctx.require(server.proc.poll() is None, "tq-collect died on %s" % what)
    digest = hexsum(b"after garbage")
    receipt_of(ctx, post(digest), vkey, digest, "after the garbage")
    ctx.expect(checkpoint(ctx, vkey).size == 1, "garbage made entries")
    ctx.expect(server.stop() == 0, "exit status after SIGTERM")


def timed_post(ctx, vkey, what, bound=2.0):
    digest = hexsum(what.encode() + os.urandom(8))
    started = time.monotonic()
    r = post(digest, timeout=bound + 5)
    took = time.monotonic() - started
    receipt_of(ctx, r, vkey, digest, what)
    ctx.expect(took <= bound, "%s: receipt took %.2f s (bound %.1f s)" % (what, took, bound))


@case(timeout=120)
def hostile_stalled(ctx):
    """Clients that stop mid-request or never read delay nobody."""
    _, vkey = ctx.keygen()
    server = ctx.serve()
    socks = []
    try:
        for i in range(64):
            s = socket.create_connection(("127.0.0.1", PORT), 5)
            s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Le")
            socks.append(s)
        timed_post(ctx, vkey, "64 stalled headers")
        for i in range(8):  # body declared longer than sent
            s = socket.create_connection(("127.0.0.1", PORT), 5)
            s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 80\r\n\r\n{\"sha256\":\"")
            socks.append(s)
        timed_post(ctx, vkey, "8 stalled bodies")
        readers = []
        for i in range(8):  # pipelines requests and never reads the answers
            s = socket.create_connection(("127.0.0.1", PORT), 5)
            s.setblocking(False)
            try:
                s.send(b"GET /checkpoint HTTP/1.1\r\nHost: x\r\n\r\n" * 4000)
            except BlockingIOError:
                pass
            readers.append(s)
        socks += readers
        timed_post(ctx, vkey, "8 clients that never read")
        # The server drops them after its read timeout; 30 s allowed.
        deadline = time.monotonic() + 30
        open_ = list(socks[:72])
        while open_ and time.monotonic() < deadline:
            for s in list(open_):
                s.settimeout(0.05)
                try:
                    data = s.recv(4096)
                except socket.timeout:
                    continue
                except OSError:
                    data = b""
                if not data or data.startswith(b"HTTP/1.1 4"):
                    open_.remove(s)
            time.sleep(0.2)
        ctx.expect(not open_, "%d stalled connections still open after 30 s" % len(open_))
        timed_post(ctx, vkey, "after the stalled ones went")
    finally:
        for s in socks:
            s.close()
    ctx.expect(server.stop() == 0, "exit status after SIGTERM")


@case(timeout=60)
def hostile_headers(ctx):
    _, vkey = ctx.keygen()
    server = ctx.serve()
    digest = hexsum(b"headers")
    body = body_for(digest)

    def with_headers(extra):
        return (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n%s\r\n%s"
                % (len(body), extra, body))

    for what, extra in (("one 64 KiB header", b"X-Big: " + b"a" * 65536 + b"\r\n"),
                        ("80 KiB of small headers", b"X-A: b\r\n" * 10000),
                        ("1 MiB request line", None)):
        payload = (b"GET /" + b"a" * (1 << 20) + b" HTTP/1.1\r\nHost: x\r\n\r\n"
                   if extra is None else with_headers(extra))
        got, closed = raw_exchange(payload, shut=False, timeout=5)
        status = re.match(rb"HTTP/1\.[01] ([0-9]{3})", got)
        ctx.expect((closed and not got) or (status and status.group(1) in (b"400", b"413", b"414",
                                                                           b"431")),
                   "%s: got %r closed %s" % (what, got[:200], closed))
        ctx.require(server.proc.poll() is None, "tq-collect died on %s" % what)
    # Ordinary clients send a few hundred bytes of headers; 4 KiB must pass.
    got, _ = raw_exchange(with_headers(b"X-Pad: " + b"p" * 4000 + b"\r\n"), shut=False, timeout=3)
    ctx.expect(got.startswith(b"HTTP/1.1 200") and digest.encode() in got,
               "4 KiB of headers: %r" % got[:200])
    ctx.expect(checkpoint(ctx, vkey).size == 1, "an oversized request made an entry")
    ctx.expect(server.stop() == 0, "exit status after SIGTERM")


@case(timeout=60)
def hostile_sigterm(ctx):
    """SIGTERM: the request under way is answered, new ones are not taken, exit 0."""
    _, vkey = ctx.keygen()
    server = ctx.serve()
    digest = hexsum(b"in flight")
    body = body_for(digest)
    idle = socket.create_connection(("127.0.0.1", PORT), 5)  # keep-alive, nothing sent
    s = socket.create_connection(("127.0.0.1", PORT), 5)
    s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s"
              % (len(body), body[:20]))
    time.sleep(0.3)
    server.proc.send_signal(signal.SIGTERM)
    time.sleep(0.5)
    refused = False
    try:
        c = socket.create_connection(("127.0.0.1", PORT), 2)
        c.sendall(b"GET /checkpoint HTTP/1.1\r\nHost: x\r\n\r\n")
        c.settimeout(3)
        refused = not c.recv(100)
        c.close()
    except OSError:
        refused = True
    ctx.expect(refused, "a new connection was served after SIGTERM")
    s.sendall(body[20:])
    s.settimeout(10)
    got = b""
    try:
        while not complete_responses(got, 1):
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
    except socket.timeout:
        pass
    head, _, note = got.partition(b"\r\n\r\n")
    ctx.expect(head.startswith(b"HTTP/1.1 200"), "the request in flight got %r" % got[:300])
    if head.startswith(b"HTTP/1.1 200"):
        ctx.expect(tlog.Receipt(note, vkey).sha256 == digest, "wrong receipt")
    try:
        status = server.proc.wait(15)
    except subprocess.TimeoutExpired:
        status = "still running 15 s after SIGTERM (an idle connection is open)"
    ctx.expect(status == 0, "exit status %r after SIGTERM" % status)
    s.close()
    idle.close()
    # Committed before exiting: a new run gives the same receipt.
    server = ctx.serve()
    if head.startswith(b"HTTP/1.1 200"):
        ctx.expect(post(digest).body == note, "the receipt changed after the restart")

    # SIGTERM under load: answers are whole or absent, every 200 was committed.
    stop, lock, results, errors = threading.Event(), threading.Lock(), {}, []
    threads = [threading.Thread(target=load, args=(stop, results, lock, i, errors))
               for i in range(8)]
    for t in threads:
        t.start()
    time.sleep(0.7)
    server.proc.send_signal(signal.SIGTERM)
    try:
        status = server.proc.wait(15)
    except subprocess.TimeoutExpired:
        status = "still running 15 s after SIGTERM under load"
    stop.set()
    for t in threads:
        t.join(15)
    ctx.expect(status == 0, "exit status %r after SIGTERM under load" % status)
    ctx.expect("truncated" not in errors, "%d answers cut short by SIGTERM"
               % errors.count("truncated"))
    acked = {d: r.body for d, r in results.items() if r is not None and r.status == 200}
    ctx.expect(len(acked) > 20, "only %d receipts under load" % len(acked))
    ctx.expect(all(r is None or r.status == 200 for r in results.values()),
               "statuses under load: %r" % sorted({r.status for r in results.values() if r}))
    server = ctx.serve()
    lost = [d for d, note in acked.items() if post(d).body != note]
    ctx.expect(not lost, "%d receipts given before SIGTERM changed or vanished" % len(lost))
    ctx.expect(server.stop(sig=signal.SIGINT) == 0, "exit status after SIGINT")


@case(timeout=90)
def full_disk(ctx):
    _, vkey = ctx.keygen()
    small = small_disk(ctx, "small", "2m")
    db = os.path.join(small, "log.db")
    server = ctx.serve(db=db)
    before = {}
    for i in range(5):
        d = hexsum(b"before %d" % i)
        before[d] = receipt_of(ctx, post(d), vkey, d, "before filling").note
    filler = os.path.join(small, "filler")
    fill_disk(filler)
    statuses, accepted, refused = [], {}, []
    for i in range(60):
        d = hexsum(b"full %d" % i)
        r = post(d)
        statuses.append(r.status)
        if r.status == 200:
            accepted[d] = r.body
        else:
            refused.append(d)
            ctx.expect(r.status == 503 and one_line_polish(r.body), "disk full: %r" % r)
        if len(refused) >= 5:
            break
    ctx.expect(len(refused) >= 5, "no 503 with the disk full: %r" % statuses)
    ctx.require(server.proc.poll() is None, "tq-collect died on a full disk")
    for d, note in before.items():
        r = post(d)
        ctx.expect(r.status == 503 or (r.status == 200 and r.body == note),
                   "known checksum on a full disk: %r" % r)
    os.unlink(filler)
    after = hexsum(b"after freeing")
    rec = receipt_of(ctx, post(after), vkey, after, "after freeing space")
    ctx.expect(server.stop() == 0, "exit status after SIGTERM")
    # Every 200 was committed; no 503 left an entry behind.
    server = ctx.serve(db=db)
    for d, note in list(before.items()) + list(accepted.items()):
        r = post(d)
        ctx.expect(r.status == 200 and r.body == note, "%s after restart: %r" % (d, r))
    for d in refused:
        r = request("GET", "/proof/" + d)
        ctx.expect(r.status == 404, "refused %s has a proof: %r" % (d, r))
    cp = checkpoint(ctx, vkey)
    ctx.expect(cp.size == len(before) + len(accepted) + 1 and rec.index == cp.size - 1,
               "log size %d after %d+%d+1 registrations" % (cp.size, len(before), len(accepted)))
    ctx.expect(server.stop() == 0, "exit status after SIGTERM")
    a = ctx.audit(db)
    ctx.expect(a.returncode == 0, "audit after the full disk: %s" % (a.stdout + a.stderr))


def find_checksum_column(db, known):
    """(table, column) holding the checksums, found by their values."""
    forms = set()
    for d in known:
        forms |= {d, d.upper(), bytes.fromhex(d)}
    tables = [r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type='table'")]
    for t in tables:
        for col in [r[1] for r in db.execute('PRAGMA table_info("%s")' % t)]:
            vals = [r[0] for r in db.execute('SELECT "%s" FROM "%s"' % (col, t))]
            if vals and any(v in forms for v in vals if isinstance(v, (str, bytes))):
                return t, col
    raise Fail("no column of %s holds the checksums" % tables)


def tampered(value, how):
    if isinstance(value, bytes) and len(value) == 32:
        b = bytearray(value)
        if how == "flip":
            b[-1] ^= 1
        elif how == "upper":  # no case in raw bytes: flip another bit instead
            b[0] ^= 0x80
        return bytes(b)
    if isinstance(value, str):
        if how == "flip":
            return value[:-1] + ("0" if value[-1] != "0" else "1")
        return value.upper()
    raise Fail("unexpected stored checksum %r" % (value,))


@case(timeout=120)
def audit_verify(ctx):
    _, vkey = ctx.keygen()
    server = ctx.serve()
    files = []
    for i in range(5):
        path, digest = ctx.checksum("zgłoszenie")
        rec = receipt_of(ctx, post(digest), vkey, digest, "file %d" % i)
        files.append((path, digest, rec))
    stray, stray_sum = ctx.checksum("niezgłoszony")
    ctx.expect(server.stop() == 0, "exit status after SIGTERM")

    def verify(paths):
        r = ctx.tool("verify", "--db", ctx.path("log.db"), "--vkey", vkey.text,
                     "--closes", rfc3339(time.time() + 3600), *paths)
        return r.returncode, r.stdout.decode("utf-8", "replace").splitlines()

    code, lines = verify([f[0] for f in files])
    ctx.expect(code == 0 and len(lines) == len(files), "verify of registered files: %d %r"
               % (code, lines))
    for (path, digest, rec), line in zip(files, lines):
        stamp = rec.time.strftime("%Y-%m-%d %H:%M:%S")
        ctx.expect(path in line and digest in line and re.search(r"\b%d\b" % rec.index, line)
                   and stamp in line, "verify line %r lacks path/checksum/nr %d/%s"
                   % (line, rec.index, stamp))
    code, lines = verify([files[0][0], stray])
    ctx.expect(code != 0 and len(lines) == 2 and stray in lines[1] and stray_sum in lines[1]
               and files[0][1] in lines[0], "verify with an unregistered file: %d %r"
               % (code, lines))
    code, lines = verify([stray])
    ctx.expect(code != 0, "verify of only an unregistered file exited 0: %r" % lines)
    code, lines = verify([ctx.path("missing.txt")])
    ctx.expect(code != 0, "verify of a missing file exited 0: %r" % lines)

    a = ctx.audit()
    ctx.require(a.returncode == 0, "audit of an untouched log: %s" % (a.stdout + a.stderr))
    digests = [f[1] for f in files]
    for what, index, how in (("first entry, one bit", 0, "flip"), ("middle entry", 2, "flip"),
                             ("last entry", 4, "flip"), ("case of the text", 1, "upper"),
                             ("two entries swapped", None, "swap")):
        copy = ctx.path("tampered.db")
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(copy + suffix):
                os.unlink(copy + suffix)
        with sqlite3.connect(ctx.path("log.db")) as src, sqlite3.connect(copy) as dst:
            src.backup(dst)
        with sqlite3.connect(copy) as db:
            table, col = find_checksum_column(db, digests)
            stored = {bytes.fromhex(d): d for d in digests}
            stored.update({d: d for d in digests})
            values = {stored[v]: v for (v,) in db.execute('SELECT "%s" FROM "%s"' % (col, table))
                      if v in stored}
            update = 'UPDATE "%s" SET "%s"=? WHERE "%s"=?' % (table, col, col)
            if how == "swap":
                v1, v2 = values[digests[1]], values[digests[3]]
                # Through a placeholder: the column may be UNIQUE.
                db.execute(update, (b"x", v1))
                db.execute(update, (v1, v2))
                db.execute(update, (v2, b"x"))
            else:
                value = values[digests[index]]
                db.execute(update, (tampered(value, how), value))
        a = ctx.audit(copy)
        ctx.expect(a.returncode != 0, "audit passed with the stored checksum changed (%s)" % what)
    # The receipt texts (the tree's leaves) are stored too: changing one must fail as well.
    with sqlite3.connect(ctx.path("log.db")) as src, sqlite3.connect(ctx.path("t2.db")) as dst:
        src.backup(dst)
    with sqlite3.connect(ctx.path("t2.db")) as db:
        hit = None
        tables = [r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type='table'")]
        for t in tables:
            for col in [r[1] for r in db.execute('PRAGMA table_info("%s")' % t)]:
                for (v,) in db.execute('SELECT "%s" FROM "%s"' % (col, t)):
                    if isinstance(v, (bytes, str)) and (v.encode() if isinstance(v, str) else v) \
                            .startswith("Przyjęto zgłoszenie nr 2 ".encode()):
                        hit = (t, col, v)
        if hit:
            t, col, v = hit
            new = v.replace(b" nr 2 " if isinstance(v, bytes) else " nr 2 ",
                            b" nr 3 " if isinstance(v, bytes) else " nr 3 ")
            db.execute('UPDATE "%s" SET "%s"=? WHERE "%s"=?' % (t, col, col), (new, v))
    if ctx.expect(hit, "no stored receipt text found"):
        a = ctx.audit("t2.db")
        ctx.expect(a.returncode != 0, "audit passed with a stored receipt text changed")


@case(timeout=60)
def check_offline(ctx):
    """`tq-collect check` accepts a good proof and nothing altered."""
    _, vkey = ctx.keygen()
    _, other = ctx.keygen("other.key", origin="inny.example/log")
    _, same_name = ctx.keygen("same-name.key")
    ctx.serve()
    files = []
    for i in range(6):
        path, digest = ctx.checksum()
        receipt_of(ctx, post(digest), vkey, digest, "entry %d" % i)
        files.append((path, digest))
    path, digest = files[2]
    good, proof = fetch_proof(ctx, digest, vkey)
    c = check_tool(ctx, good, vkey.text, path)
    ctx.require(c.returncode == 0, "check of a good proof: %s" % (c.stdout + c.stderr))
    c = check_tool(ctx, good, vkey.text)
    ctx.expect(c.returncode == 0, "check without FILE: %s" % (c.stdout + c.stderr))

    text = good.decode()
    lines = text.split("\n")
    hash_at = lines.index("index %d" % proof.index) + 1
    cp_at = text.index("\n\n") + 2

    def flip_b64(line):
        raw = bytearray(base64.b64decode(line))
        raw[len(raw) // 2] ^= 1
        return base64.b64encode(bytes(raw)).decode()

    def with_line(i, new):
        return "\n".join(lines[:i] + [new] + lines[i + 1:]).encode()

    cp_lines = text[cp_at:].split("\n")
    table = [
        ("another file", good, vkey.text, files[3][0]),
        ("another log's key", good, other.text, path),
        ("same name, other key", good, same_name.text, path),
        ("index changed", with_line(hash_at - 1, "index %d" % (proof.index + 1)), vkey.text, path),
        ("hash line changed", with_line(hash_at, flip_b64(lines[hash_at])), vkey.text, path),
        ("hash line dropped", with_line(hash_at, "").replace(b"\n\n", b"\n", 1), vkey.text, path),
        ("extra changed", with_line(1, "extra " + base64.b64encode(
            proof.extra.replace(b"nr 2", b"nr 3")).decode()), vkey.text, path),
        ("checkpoint size changed", (text[:cp_at] + "\n".join(
            cp_lines[:1] + [str(proof.checkpoint.size + 1)] + cp_lines[2:])).encode(),
         vkey.text, path),
        ("signature changed", (text[:text.rindex(" ") + 1] + flip_b64(
            text[text.rindex(" ") + 1:].strip()) + "\n").encode(), vkey.text, path),
        ("truncated", good[:len(good) // 2], vkey.text, path),
        ("empty", b"", vkey.text, path),
    ]
    for what, data, key_text, file in table:
        c = check_tool(ctx, data, key_text, file, name="bad.tlog-proof")
        ctx.expect(c.returncode != 0, "check accepted: %s" % what)


def unit_directives(text):
    """key -> list of values from a unit file, with continuation lines joined."""
    out = {}
    text = re.sub(r"\\\n\s*", " ", text)
    for line in text.split("\n"):
        m = re.match(r"([A-Za-z]+)=(.*)", line)
        if m:
            out.setdefault(m.group(1), []).append(m.group(2).strip())
    return out


@case(timeout=120)
def deploy_unit(ctx):
    """The unit file is valid, agrees with the nginx file, and its ExecStart
    line (with its variables filled in as systemd would) runs a server."""
    with open(UNIT, encoding="utf-8") as f:
        unit = f.read()
    d = unit_directives(unit)
    exec_start = d["ExecStart"][0].split()
    binary = exec_start[0]
    ctx.require(binary.startswith("/"), "ExecStart %r" % exec_start)
    local_unit = ctx.write("tq-collect.service", unit.replace(binary, ctx.args.collect).encode())
    for tool in ("systemd-analyze", "systemd-sysusers"):
        ctx.require(shutil.which(tool), "%s is not installed (Debian: systemd)" % tool)
    r = subprocess.run(["systemd-analyze", "verify", local_unit], capture_output=True, text=True,
                       timeout=60)
    ctx.expect(r.returncode == 0 and not r.stderr.strip() and not r.stdout.strip(),
               "systemd-analyze verify: %d %s%s" % (r.returncode, r.stdout, r.stderr))
    for key, value in (("User", "tq-collect"), ("Group", "tq-collect"), ("DynamicUser", "no"),
                       ("StateDirectory", "tq-collect"), ("KillSignal", "SIGTERM"),
                       ("Restart", "on-failure"), ("ProtectSystem", "strict"),
                       ("NoNewPrivileges", "yes"), ("PrivateTmp", "yes"), ("LimitCORE", "0")):
        ctx.expect(d.get(key) == [value], "%s=%r, expected %r" % (key, d.get(key), value))
    cred = d.get("LoadCredential", [""])[0]
    ctx.expect(cred == "log.key:/etc/tq-collect/log.key", "LoadCredential=%r" % cred)

    # Every setting comes from the env file: the address tq-collect listens on
    # is the one nginx sends to.
    env = env_file_values(UNIT_ENV)
    ctx.require({"TQ_LISTEN", "TQ_OPENS", "TQ_CLOSES", "TQ_METRICS", "TQ_WITNESS_OPTIONS"}
                <= set(env), "env file sets %s" % sorted(env))
    ctx.expect(exec_start[exec_start.index("--listen") + 1] == "${TQ_LISTEN}",
               "ExecStart's --listen is not the env file's: %r" % exec_start)
    listen = env["TQ_LISTEN"]
    with open(NGINX_CONF, encoding="utf-8") as f:
        upstream = re.search(r"upstream\s+\w+\s*\{[^}]*?server\s+(\S+);", f.read())
    ctx.expect(upstream and upstream.group(1) == listen,
               "unit listens on %s, nginx sends to %s" % (listen, upstream and upstream.group(1)))
    ctx.expect(listen.startswith("127.0.0.1:"), "the service listens beyond loopback: %s" % listen)

    # sysusers makes the user the unit runs as.
    root = ctx.path("root")
    os.makedirs(os.path.join(root, "etc"))
    r = subprocess.run(["systemd-sysusers", "--root", root, SYSUSERS], capture_output=True,
                       text=True, timeout=30)
    with open(os.path.join(root, "etc", "passwd")) as f:
        ctx.expect(r.returncode == 0 and re.search(r"^tq-collect:x:\d+:\d+:", f.read(), re.M),
                   "systemd-sysusers: %d %s" % (r.returncode, r.stderr))

    # Run the ExecStart line: env file values, the credential directory and
    # the state directory in places of ours (a tmpfs over /var/lib, this
    # namespace only), everything else verbatim.
    ctx.expect(d.get("EnvironmentFile") == ["/etc/tq-collect/tq-collect.env"],
               "EnvironmentFile=%r" % d.get("EnvironmentFile"))
    # The credential as systemd hands it over: a copy of root's 0600 key, 0400,
    # root's, with the service user (here nobody) named in its ACL.
    key, vkey = ctx.keygen()
    creds = ctx.path("credentials")
    os.makedirs(creds)
    shutil.copy(key, os.path.join(creds, "log.key"))
    os.chmod(os.path.join(creds, "log.key"), 0o400)
    os.setxattr(os.path.join(creds, "log.key"), "system.posix_acl_access",
                systemd_credential_acl(NOBODY))
    # The example window has passed: run it as if now were inside it, by
    # moving its end; the ExecStart still takes it from the variable. TQ_OPENS
    # is optional: empty, systemd passes it as one empty argument.
    env["TQ_OPENS"] = ""
    env["TQ_CLOSES"] = rfc3339(time.time() + 3600)
    env["CREDENTIALS_DIRECTORY"] = creds
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/var/lib"], check=True)
    # The unit makes no log: the init steps from its header, as root.
    steps = [l[1:].strip() for l in unit.split("\n") if l.startswith("#   ")]
    ctx.require(len(steps) == 3 and "tq-collect init" in steps[1], "init steps: %r" % steps)
    for step in steps:
        words = step.replace("tq-collect:tq-collect", "%d:%d" % (NOBODY, NOBODY)) \
                    .replace("-o tq-collect -g tq-collect", "-o %d -g %d" % (NOBODY, NOBODY)) \
                    .replace("/etc/tq-collect/log.key", key).split()
        if words[0] == "tq-collect":
            words[0] = ctx.args.collect
        r = subprocess.run(words, capture_output=True, text=True, timeout=TOOL_WAIT)
        ctx.require(r.returncode == 0, "%s: %d %s" % (step, r.returncode, r.stderr))
    argv = as_user(NOBODY, [ctx.args.collect]) + expand_exec(exec_start[1:], env)
    unit = ctx.start("unit", argv, int(listen.rsplit(":", 1)[1]))
    digest = hexsum(b"unit")
    receipt_of(ctx, post(digest), vkey, digest, "POST to the unit's server")
    ctx.expect(any(n.endswith(".signed") for n in os.listdir("/var/lib/tq-collect")),
               "no record of the signed checkpoint in the state directory")
    metrics_host, metrics_port = env["TQ_METRICS"].rsplit(":", 1)
    scrape = request("GET", "/metrics", port=int(metrics_port))
    ctx.expect(metrics_host == "127.0.0.1" and scrape.status == 200 and
               b'tq_collect_registrations_total{kind="new"} 1' in scrape.body,
               "the env file's metrics address %s: %r" % (env["TQ_METRICS"], scrape))
    # nginx must drop an idle upstream connection before tq-collect does, or a
    # request can be sent down a connection tq-collect is closing.
    with open(NGINX_CONF, encoding="utf-8") as f:
        upstream = re.search(r"upstream\s+\w+\s*\{([^}]*)\}", f.read()).group(1)
    keep = re.search(r"keepalive_timeout\s+([0-9]+)s?;", upstream)
    ctx.require(keep, "no keepalive_timeout in the upstream block")
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
    ctx.require(request("GET", "/checkpoint", conn=conn).status == 200, "GET /checkpoint")
    started = time.monotonic()  # idle after an answer, as nginx leaves it
    conn.sock.settimeout(60)
    try:
        conn.sock.recv(1)
    except OSError:
        pass
    held = time.monotonic() - started
    conn.close()
    ctx.expect(int(keep.group(1)) < held - 1,
               "nginx keeps idle upstream connections %s s, tq-collect closes them after %.1f s"
               % (keep.group(1), held))
    ctx.expect(unit.stop() == 0, "exit status after SIGTERM")


# ---------------------------------------------------------------- the log's integrity

def refused_start(ctx, what, db="log.db", key="log.key", wanted=()):
    """`serve` must exit 1 without ever listening; returns what it said."""
    proc, log = ctx.spawn("tq-collect", ctx.serve_argv(db, key))
    try:
        code = proc.wait(START_WAIT)
    except subprocess.TimeoutExpired:
        code = "still running"
    text = read_text(log)
    ctx.expect(code == 1, "%s: serve exit %r, expected 1:\n%s" % (what, code, text))
    ctx.expect("przyjmuje zgłoszenia" not in text, "%s: it listened first:\n%s" % (what, text))
    for word in wanted:
        ctx.expect(word in text, "%s: the message lacks %r:\n%s" % (what, word, text))
    return text


def checkpoint_rows(ctx, db="log.db"):
    with sqlite3.connect("file:%s?mode=ro" % ctx.path(db), uri=True) as conn:
        return conn.execute("SELECT seq, size, note FROM checkpoints ORDER BY seq").fetchall()


def record_bytes(ctx):
    """The record's slot files beside the database, name -> bytes."""
    slots = {n: read_bytes(ctx.path(n)) for n in os.listdir(ctx.tmp) if ".signed" in n}
    ctx.require(slots, "no record beside the database")
    return slots


@case(timeout=180)
def fork(ctx):
    """A database behind what the key has signed (a restored backup, a fresh
    log under the same key) never starts, and so never signs a fork."""
    _, vkey = ctx.keygen()
    server = ctx.serve()
    first = register_many(ctx, vkey, 100, "first")
    ctx.expect(server.stop() == 0, "exit status after SIGTERM")
    shutil.copy(ctx.path("log.db"), ctx.path("backup.db"))  # the database file alone
    server = ctx.serve()
    second = register_many(ctx, vkey, 100, "second")
    ctx.expect([r.index for r in first + second] == list(range(200)), "numbers are not 0..199")
    ctx.expect(server.stop() == 0, "exit status after SIGTERM")
    shutil.copy(ctx.path("log.db"), ctx.path("full.db"))
    recorded = record_bytes(ctx)
    ctx.expect(max(tlog.Checkpoint(slot.rstrip(b"\0"), vkey).size for slot in recorded.values())
               == 200, "the record does not hold the checkpoint of size 200")

    for suffix in ("-wal", "-shm"):
        if os.path.exists(ctx.path("log.db" + suffix)):
            os.unlink(ctx.path("log.db" + suffix))
    shutil.copy(ctx.path("backup.db"), ctx.path("log.db"))
    rows = checkpoint_rows(ctx)
    refused_start(ctx, "restored backup", wanted=("100", "200", "w całości"))
    ctx.expect(checkpoint_rows(ctx) == rows, "the refused start signed a checkpoint")
    ctx.expect(record_bytes(ctx) == recorded, "the refused start changed the record")

    # A fresh log under the same key meets the same record, wherever it lies.
    os.unlink(ctx.path("log.db"))
    ctx.init("log.db")
    refused_start(ctx, "fresh log at the same path", wanted=("200", "w całości"))
    ctx.init("elsewhere.db")
    refused_start(ctx, "fresh log at another path", db="elsewhere.db",
                  wanted=("200", "w całości"))
    ctx.expect(checkpoint_rows(ctx, "elsewhere.db") == checkpoint_rows(ctx)
               and len(checkpoint_rows(ctx)) == 1, "a refused fresh log signed more")
    ctx.expect(record_bytes(ctx) == recorded, "a refused start changed the record")

    # Restored in full, the log goes on where it stopped.
    os.unlink(ctx.path("log.db"))
    shutil.copy(ctx.path("full.db"), ctx.path("log.db"))
    server = ctx.serve()
    third = register_many(ctx, vkey, 1, "third")
    ctx.expect(third[0].index == 200, "after the full restore the next number is %d"
               % third[0].index)
    ctx.expect(server.stop() == 0, "exit status after SIGTERM")
    a = ctx.audit()
    ctx.expect(a.returncode == 0 and b"rozmiar 201" in a.stdout,
               "audit after the full restore: %s" % (a.stdout + a.stderr))


def writer_files(ctx, db):
    """Size, mtime and SHA-256 of the database `db`, its WAL and the record
    files beside it: what a writing process could change."""
    directory, name = os.path.split(ctx.path(db))
    state = {}
    for n in sorted(os.listdir(directory)):
        if n in (name, name + "-wal") or (n.startswith("tq-collect-") and ".signed" in n):
            path = os.path.join(directory, n)
            st = os.stat(path)
            state[n] = (st.st_size, st.st_mtime_ns, hexsum(read_bytes(path)))
    return state


def wait_size(path, size, proc, wait=30):
    wait_for(lambda: newest_size(path) == size or proc.poll() is not None, wait)
    return newest_size(path) == size


@case(timeout=180)
def one_writer_per_database(ctx):
    """One writing process per database. A second serve on the database a
    serve holds (on another port), a mirror into it, and a serve or a second
    mirror on the copy a following mirror holds each exit at once (serve 1,
    the mirror 4: its own fault, which its unit restarts) with a message
    that names the lock and the database, having written nothing
    (the database, its WAL and the record files: size, mtime and SHA-256
    before and after) and never listening. The holders go on: 200
    registrations, the mirror follows them, audit passes; audit, verify and
    serve --read-only work beside the running serve; the copy's lock goes
    with its mirror."""
    _, vkey = ctx.keygen()
    server = ctx.serve()
    files = []
    for _ in range(3):
        path, digest = ctx.checksum()
        receipt_of(ctx, post(digest), vkey, digest, "registration")
        files.append((path, digest))
    url = "http://127.0.0.1:%d" % PORT
    os.makedirs(ctx.path("copy"))
    copy = ctx.path("copy/copy.db")
    follower, follower_log = ctx.spawn("mirror", [ctx.args.collect, "mirror", "--from", url,
                                                  "--vkey", vkey.text, "--db", copy,
                                                  "--interval", "1"])
    ctx.require(wait_size(copy, 3, follower), "the following mirror did not copy the log:\n%s"
                % read_text(follower_log))

    other = PORT + 1
    mirror_once = [ctx.args.collect, "mirror", "--from", url, "--vkey", vkey.text, "--once",
                   "--db"]
    intruders = [
        ("a second serve on another port", "log.db", ctx.serve_argv(port=other), 1),
        ("a mirror into the served database", "log.db", mirror_once + [ctx.path("log.db")], 4),
        ("a serve on the copy a mirror follows", "copy/copy.db",
         ctx.serve_argv(db="copy/copy.db", port=other), 1),
        ("a second mirror on the copy", "copy/copy.db", mirror_once + [copy], 4),
    ]
    # The following mirror's steps write to the copy (the sweeps' places)
    # even with nothing new: it is held still, its lock kept, while the
    # intruders try, so that any change to the files is theirs.
    follower.send_signal(signal.SIGSTOP)
    for what, db, argv, status in intruders:
        before = writer_files(ctx, db)
        began = time.monotonic()
        proc, log = ctx.spawn("intruder", argv)
        try:
            code = proc.wait(START_WAIT)
        except subprocess.TimeoutExpired:
            code = "still running"
            proc.kill()
            proc.wait()
        took = time.monotonic() - began
        text = read_text(log)
        ctx.expect(code == status and "zablokowana" in text and ctx.path(db) in text,
                   "%s: exit %r:\n%s" % (what, code, text))
        ctx.expect(took < 10 and "przyjmuje zgłoszenia" not in text,
                   "%s: it took %.1f s to be refused, or listened:\n%s" % (what, took, text))
        after = writer_files(ctx, db)
        ctx.expect(after == before, "%s: the files changed:\nbefore %r\nafter  %r"
                   % (what, before, after))
    follower.send_signal(signal.SIGCONT)

    ctx.expect(server.proc.poll() is None and follower.poll() is None,
               "a holder stopped: serve %r, mirror %r" % (server.proc.poll(), follower.poll()))
    register_many(ctx, vkey, 200, "load")
    ctx.expect(wait_size(copy, 203, follower), "the following mirror did not follow to 203:\n%s"
               % read_text(follower_log)[-2000:])
    for db in ("log.db", "copy/copy.db"):
        r = ctx.audit(db)
        ctx.expect(r.returncode == 0 and audit_size(r.stdout) == 203,
                   "audit of %s beside its writer: %d %r %r" % (db, r.returncode, r.stdout,
                                                                r.stderr))
    r = ctx.tool("verify", "--db", ctx.path("log.db"), "--vkey", vkey.text,
                 "--closes", rfc3339(time.time() + 3600), *[f[0] for f in files])
    ctx.expect(r.returncode == 0 and r.stdout.count(b"\n") == len(files),
               "verify beside serve: %d %r %r" % (r.returncode, r.stdout, r.stderr))
    ctx.serve_read_only("log.db", other)
    ours, theirs = request("GET", "/checkpoint", port=other), request("GET", "/checkpoint")
    ctx.expect(ours.status == 200 and ours.body == theirs.body,
               "serve --read-only beside serve: /checkpoint %r, the log's %r" % (ours, theirs))
    fetch_proof(ctx, files[0][1], vkey, port=other)

    # The copy's lock goes with its mirror.
    follower.send_signal(signal.SIGTERM)
    ctx.expect(follower.wait(15) == 0, "the following mirror did not stop with 0")
    r = subprocess.run(mirror_once + [copy], capture_output=True, timeout=TOOL_WAIT)
    ctx.expect(r.returncode == 0, "a mirror after the first stopped: %d %r"
               % (r.returncode, r.stderr))


@case(timeout=60)
def init_and_missing(ctx):
    """`init` makes a log only where there is nothing; `serve` makes none."""
    key, vkey = ctx.keygen()
    refused_start(ctx, "no database", wanted=("tq-collect init",))
    ctx.expect(not os.path.exists(ctx.path("log.db")), "serve created a database")
    for content in (b"", b"not a database\n", os.urandom(4096)):
        ctx.write("taken.db", content)
        r = ctx.tool("init", "--db", ctx.path("taken.db"), "--key", key)
        ctx.expect(r.returncode == 1 and read_bytes(ctx.path("taken.db")) == content,
                   "init over a %d-byte file: exit %d, file changed?" % (len(content), r.returncode))
    ctx.init()
    before = read_bytes(ctx.path("log.db"))
    r = ctx.tool("init", "--db", ctx.path("log.db"), "--key", key)
    ctx.expect(r.returncode == 1 and read_bytes(ctx.path("log.db")) == before,
               "init over a log: exit %d, file changed?" % r.returncode)
    ctx.expect(os.stat(ctx.path("log.db")).st_mode & 0o077 == 0, "the database is readable by others")
    rows = checkpoint_rows(ctx)
    ctx.expect(len(rows) == 1 and rows[0][:2] == (0, 0)
               and tlog.Checkpoint(rows[0][2], vkey).root == hashlib.sha256(b"").digest(),
               "a new log holds %r" % (rows,))
    a = ctx.audit()
    ctx.expect(a.returncode == 0 and b"rozmiar 0" in a.stdout, "audit of a new log: %r" % a.stdout)
    # Each usage error: its cause and the line pointing to --help, not the
    # usage text that would push the cause out of view.
    for argv in (["init", "--db", ctx.path("x.db")], ["init", "--key", key], ["audit", "--db",
                 ctx.path("log.db")], ["vkey"], ["nie-ma-takiego"],
                 ["serve", "--read-only", "--db", ctx.path("log.db"), "--listen", "127.0.0.1:1",
                  "--fast", "1"],
                 ["witness", "--db", ctx.path("w.db")]):
        r = ctx.tool(*argv)
        ctx.expect(r.returncode == 2 and usage_error_told(r.stderr),
                   "%s: exit %d, expected 2 and the cause with a pointer to --help: %r"
                   % (" ".join(argv), r.returncode, r.stderr))
    ctx.expect(not os.path.exists(ctx.path("x.db")), "a usage error made a database")


def audit_size(output):
    m = re.search(rb"rozmiar ([0-9]+)", output)
    return int(m.group(1)) if m else None


@case(timeout=300)
def audit_under_load(ctx):
    """Audits while 8 clients keep registering: every one passes and names
    the size it checked, which lies between the sizes before and after it."""
    _, vkey = ctx.keygen()
    server = ctx.serve()
    stop, lock, results, errors = threading.Event(), threading.Lock(), {}, []
    threads = [threading.Thread(target=load, args=(stop, results, lock, i, errors))
               for i in range(8)]
    for t in threads:
        t.start()
    sizes, took = [], []
    try:
        time.sleep(0.5)
        for n in range(12):
            before = checkpoint(ctx, vkey).size
            started = time.monotonic()
            a = ctx.audit()
            took.append(time.monotonic() - started)
            after = checkpoint(ctx, vkey).size
            size = audit_size(a.stdout)
            ctx.expect(a.returncode == 0 and size is not None and before <= size <= after,
                       "audit %d under load: exit %d, size %r, log %d..%d:\n%s%s"
                       % (n, a.returncode, size, before, after, a.stdout.decode(),
                          a.stderr.decode()))
            sizes.append(size)
    finally:
        stop.set()
        for t in threads:
            t.join(15)
    posted = sum(1 for r in results.values() if r is not None and r.status == 200)
    sizes = [size for size in sizes if size is not None]
    ctx.require(len(set(sizes)) >= 6, "the log hardly grew while auditing: %r" % sizes)
    ctx.expect(all(r is None or r.status == 200 for r in results.values()),
               "statuses under load: %r" % sorted({r.status for r in results.values() if r}))
    print("audit under load: %d audits, sizes %d..%d, %.2f-%.2f s each (median %.2f s); "
          "%d registrations meanwhile" % (len(took), min(sizes), max(sizes), min(took), max(took),
                                         sorted(took)[len(took) // 2], posted))
    final = checkpoint(ctx, vkey).size
    ctx.expect(server.stop() == 0, "exit status after SIGTERM")
    a = ctx.audit()
    ctx.expect(a.returncode == 0 and audit_size(a.stdout) == final,
               "audit after the load: %s (log size %d)" % (a.stdout + a.stderr, final))


def signature_lines(note):
    return note[note.rindex(b"\n\n") + 2:]


@case(timeout=180)
def audit_tampered(ctx):
    """audit fails, naming the fault first, on each kind of change to what
    the receipts, checkpoints and proofs rest on."""
    key, vkey = ctx.keygen()
    _, other = ctx.keygen("other.key")  # same log name, another key
    server = ctx.serve()
    files = [ctx.checksum("plik") for _ in range(6)]
    for i, (_, digest) in enumerate(files):
        receipt_of(ctx, post(digest), vkey, digest, "entry %d" % i)
    ctx.expect(server.stop() == 0, "exit status after SIGTERM")
    # The same registrations in a log of the other key: a whole, valid re-signed copy.
    server = ctx.serve(db="copy.db", key="other.key", port=PORT + 1)
    for i, (_, digest) in enumerate(files):
        receipt_of(ctx, post(digest, port=PORT + 1), other, digest, "copy %d" % i)
    ctx.expect(server.stop() == 0, "exit status after SIGTERM")

    a = ctx.audit()
    ctx.require(a.returncode == 0 and audit_size(a.stdout) == 6,
                "audit of the untouched log: %s" % (a.stdout + a.stderr))
    a = ctx.audit("copy.db", key="other.key")
    ctx.require(a.returncode == 0, "the re-signed copy is not whole under its own key: %s"
                % (a.stdout + a.stderr))
    with sqlite3.connect("file:%s?mode=ro" % ctx.path("copy.db"), uri=True) as conn:
        foreign = signature_lines(conn.execute("SELECT receipt FROM entries WHERE idx = 1")
                                  .fetchone()[0])
    rows = checkpoint_rows(ctx)
    ctx.require(len(rows) >= 4, "only %d checkpoints" % len(rows))
    middle = rows[len(rows) // 2][0]

    def receipt_extra(db):
        (note,) = db.execute("SELECT receipt FROM entries WHERE idx = 2").fetchone()
        db.execute("UPDATE entries SET receipt = ? WHERE idx = 2", (note + foreign,))

    def receipt_own_twice(db):
        (note,) = db.execute("SELECT receipt FROM entries WHERE idx = 3").fetchone()
        db.execute("UPDATE entries SET receipt = ? WHERE idx = 3", (note + signature_lines(note),))

    def checkpoint_extra(db, seq):
        (note,) = db.execute("SELECT note FROM checkpoints WHERE seq = ?", (seq,)).fetchone()
        db.execute("UPDATE checkpoints SET note = ? WHERE seq = ?", (note + foreign, seq))

    def receipt_text(db):
        (note,) = db.execute("SELECT receipt FROM entries WHERE idx = 4").fetchone()
        db.execute("UPDATE entries SET receipt = ? WHERE idx = 4",
                   (note.replace(b" UTC\n", b" UTC \n", 1),))

    def node(db):
        at = tlog.node_id(1, 0)
        (value,) = db.execute("SELECT hash FROM nodes WHERE id = ?", (at,)).fetchone()
        db.execute("UPDATE nodes SET hash = ? WHERE id = ?", (bytes([value[0] ^ 1]) + value[1:], at))

    table = [
        ("another key's signature line on a receipt", receipt_extra),
        ("the log's own signature line twice on a receipt", receipt_own_twice),
        ("another key's signature line on the newest checkpoint",
         lambda db: checkpoint_extra(db, rows[-1][0])),
        ("another key's signature line on a middle checkpoint",
         lambda db: checkpoint_extra(db, middle)),
        ("a middle checkpoint row deleted",
         lambda db: db.execute("DELETE FROM checkpoints WHERE seq = ?", (middle,))),
        ("the first checkpoint row deleted",
         lambda db: db.execute("DELETE FROM checkpoints WHERE seq = 0")),
        ("the newest checkpoint row deleted",
         lambda db: db.execute("DELETE FROM checkpoints WHERE seq = ?", (rows[-1][0],))),
        ("a checkpoint's size column changed",
         lambda db: db.execute("UPDATE checkpoints SET size = size + 100 WHERE seq = ?",
                               (rows[-1][0],))),
        ("an entry's receipt text changed", receipt_text),
        ("an entry's unsigned time changed",
         lambda db: db.execute("UPDATE entries SET received = received - 3600 WHERE idx = 1")),
        ("a tree node changed", node),
        ("a tree node deleted",
         lambda db: db.execute("DELETE FROM nodes WHERE id = ?", (tlog.node_id(0, 5),))),
    ]
    for what, change in table:
        copy = copy_db(ctx, "log.db", "tampered.db")
        db = sqlite3.connect(copy)
        change(db)
        db.commit()
        db.close()
        a = ctx.audit("tampered.db")
        out = a.stdout.decode("utf-8", "replace")
        ctx.expect(a.returncode == 1 and out.startswith("błąd: ") and "NIE przeszedł" in out,
                   "audit of a log with %s: exit %d:\n%s%s"
                   % (what, a.returncode, out, a.stderr.decode("utf-8", "replace")))
    # The re-signed copy under the published key.
    a = ctx.audit("copy.db", vkey=vkey.text)
    ctx.expect(a.returncode == 1 and a.stdout.startswith("błąd: ".encode()),
               "audit of a copy re-signed with another key: %d %s" % (a.returncode, a.stdout))
    # The published key may be given as a file too; a wrong one is refused either way.
    ctx.write("log.vkey", vkey.text.encode() + b"\n")
    a = ctx.audit(vkey=ctx.path("log.vkey"))
    ctx.expect(a.returncode == 0, "audit --vkey FILE: %s" % (a.stdout + a.stderr))
    a = ctx.audit(vkey="not a key")
    ctx.expect(a.returncode == 2, "audit --vkey with garbage: exit %d" % a.returncode)


def stored_leaves(db_path, vkey):
    """Each entry's receipt text (its leaf), its signature checked, in order."""
    with sqlite3.connect("file:%s?mode=ro" % db_path, uri=True) as db:
        notes = [note for (note,) in db.execute("SELECT receipt FROM entries ORDER BY idx")]
    return [tlog.open_note(note, vkey).encode() for note in notes]


def extended_log(ctx, signer, src, name, checksum, received):
    """A copy of log `src` with one more entry for `checksum`, written as the
    log's operator could with the key: the signed receipt, the tree nodes the
    entry completes and a signed checkpoint, next in signing order."""
    leaves = stored_leaves(ctx.path(src), signer.verifier)
    index = len(leaves)
    text = tlog.receipt_text(index, received, checksum, signer.name)
    leaves.append(text.encode())
    path = copy_db(ctx, src, name)
    with sqlite3.connect(path) as db:
        db.execute("INSERT INTO entries(idx, sha256, received, receipt) VALUES (?, ?, ?, ?)",
                   (index, bytes.fromhex(checksum), received, signer.sign(text)))
        for (level, at), value in tlog.nodes_added_by_last(leaves).items():
            db.execute("INSERT INTO nodes(id, hash) VALUES (?, ?)", (tlog.node_id(level, at), value))
        (seq,) = db.execute("SELECT max(seq) + 1 FROM checkpoints").fetchone()
        note = signer.sign(tlog.checkpoint_text(signer.name, len(leaves), tlog.tree_root(leaves)))
        db.execute("INSERT INTO checkpoints(seq, size, note) VALUES (?, ?, ?)",
                   (seq, len(leaves), note))
    db.close()
    return path


@case(timeout=120)
def audit_duplicate(ctx):
    """A log whose every signature and node is valid, extended by its key's
    holder with an entry repeating an earlier checksum: audit names the
    checksum and its first entry; verify still gives that first entry."""
    key, vkey = ctx.keygen()
    signer = tlog.Signer(read_bytes(key).decode())
    ctx.require(signer.verifier.text == vkey.text, "the key file's key %s is not the published %s"
                % (signer.verifier.text, vkey.text))
    server = ctx.serve()
    files = [ctx.checksum("plik") for _ in range(7)]
    receipts = [receipt_of(ctx, post(digest), vkey, digest, "entry %d" % i)
                for i, (_, digest) in enumerate(files)]
    ctx.expect(server.stop() == 0, "exit status after SIGTERM")

    # What the server wrote, made again here byte for byte (Ed25519 signs
    # deterministically): the writer below makes what the server makes.
    with sqlite3.connect("file:%s?mode=ro" % ctx.path("log.db"), uri=True) as db:
        stored = db.execute("SELECT idx, sha256, received, receipt FROM entries ORDER BY idx") \
            .fetchall()
        nodes = tlog.stored_nodes(db)
    rows = checkpoint_rows(ctx)
    leaves = stored_leaves(ctx.path("log.db"), vkey)
    ctx.require(len(stored) == 7 and [r.note for r in receipts] == [row[3] for row in stored],
                "the stored receipts are not the ones sent: %r" % stored)
    for (index, checksum, received, note), rec in zip(stored, receipts):
        ctx.expect(checksum == bytes.fromhex(rec.sha256) and received == rec.time.timestamp(),
                   "entry %d: columns %r, %r beside receipt %s at %s"
                   % (index, checksum, received, rec.sha256, rec.time))
        again = signer.sign(tlog.receipt_text(index, received, checksum.hex(), signer.name))
        ctx.expect(again == note, "receipt %d made here differs:\n%r\n%r" % (index, again, note))
    ctx.expect(nodes == tlog.complete_subtrees(leaves), "stored nodes %r are not the complete "
               "subtrees %r" % (sorted(nodes), sorted(tlog.complete_subtrees(leaves))))
    again = signer.sign(tlog.checkpoint_text(signer.name, 7, tlog.tree_root(leaves)))
    ctx.expect(rows[-1][1:] == (7, again), "the newest checkpoint made here differs:\n%r\n%r"
               % (again, rows[-1]))

    received = int(receipts[-1].time.timestamp()) + 60  # a stamp no earlier entry has
    later = rfc3339(received + 3600)

    def verify(db, path):
        r = ctx.tool("verify", "--db", ctx.path(db), "--vkey", vkey.text, "--closes", later, path)
        return r.returncode, r.stdout.decode("utf-8", "replace") + r.stderr.decode()

    def registered(index, when):
        stamp = when.strftime("%Y-%m-%d %H:%M:%S")
        return " zgłoszono w terminie: nr %d, %s UTC\n" % (index, stamp)

    # The control: a new checksum added the same way makes a whole log.
    fresh_path, fresh = ctx.checksum("nowy")
    extended_log(ctx, signer, "log.db", "fresh.db", fresh, received)
    a = ctx.audit("fresh.db")
    ctx.require(a.returncode == 0 and audit_size(a.stdout) == 8
                and ("punktów kontrolnych %d." % (len(rows) + 1)).encode() in a.stdout,
                "audit of the log extended here by a new checksum: %d\n%s%s"
                % (a.returncode, a.stdout.decode(), a.stderr.decode()))
    code, out = verify("fresh.db", fresh_path)
    ctx.expect(code == 0 and out == fresh_path + " " + fresh + registered(
        7, datetime.datetime.fromtimestamp(received, datetime.timezone.utc)),
        "verify of the entry added here: exit %d: %s" % (code, out))

    table = [
        # what, entry repeated
        ("the first entry's checksum", 0),
        ("a middle entry's checksum", 3),
        ("the entry just before", 6),
    ]
    for what, earlier in table:
        path, digest = files[earlier]
        extended_log(ctx, signer, "log.db", "duplicate.db", digest, received)
        a = ctx.audit("duplicate.db")
        out = a.stdout.decode("utf-8", "replace")
        errors = [line for line in out.splitlines() if line.startswith("błąd: ")]
        ctx.expect(a.returncode == 1 and "NIE przeszedł" in out and errors == [
            "błąd: wpis 7: suma kontrolna %s jest już we wpisie %d" % (digest, earlier)],
            "audit of a log repeating %s: exit %d:\n%s%s"
            % (what, a.returncode, out, a.stderr.decode("utf-8", "replace")))
        code, out = verify("duplicate.db", path)
        ctx.expect(code == 0 and out == path + " " + digest + registered(
            earlier, receipts[earlier].time), "verify in a log repeating %s: exit %d: %s"
            % (what, code, out))


@case(timeout=120)
def verify_table(ctx):
    """verify trusts only the signed receipt and the published key and deadline."""
    _, vkey = ctx.keygen()
    _, other = ctx.keygen("other.key")
    server = ctx.serve()
    named = {}
    for tag in ("valid", "badsig", "moved"):
        path, digest = ctx.checksum(tag)
        named[tag] = (path, digest, receipt_of(ctx, post(digest), vkey, digest, tag))
        time.sleep(1.1)  # distinct signed seconds
    stray, _ = ctx.checksum("never")
    ctx.expect(server.stop() == 0, "exit status after SIGTERM")

    def stamp(tag):
        return named[tag][2].time.timestamp()

    # A receipt whose signature fails, and unsigned times moved both ways.
    copy_db(ctx, "log.db", "altered.db")
    with sqlite3.connect(ctx.path("altered.db")) as db:
        idx = named["badsig"][2].index
        (note,) = db.execute("SELECT receipt FROM entries WHERE idx = ?", (idx,)).fetchone()
        cut = note.rindex(b" ") + 1
        sig = bytearray(base64.b64decode(note[cut:]))
        sig[10] ^= 1
        db.execute("UPDATE entries SET receipt = ? WHERE idx = ?",
                   (note[:cut] + base64.b64encode(bytes(sig)) + b"\n", idx))
        db.execute("UPDATE entries SET received = received - 86400 WHERE idx = ?",
                   (named["moved"][2].index,))
        db.execute("UPDATE entries SET received = received + 86400 WHERE idx = ?",
                   (named["valid"][2].index,))
    later = rfc3339(time.time() + 3600)
    valid, badsig, moved = (named[t][0] for t in ("valid", "badsig", "moved"))
    table = [
        # what, db, vkey, closes, files, exit, words per line
        ("valid and in time", "log.db", vkey.text, later, [valid], 0, [["w terminie", "nr 0"]]),
        ("all three in time", "log.db", vkey.text, later, [valid, badsig, moved], 0,
         [["w terminie"]] * 3),
        ("late: signed at the deadline", "log.db", vkey.text, rfc3339(stamp("badsig")),
         [valid, badsig], 1, [["w terminie"], ["po terminie"]]),
        ("never registered", "log.db", vkey.text, later, [valid, stray], 1,
         [["w terminie"], ["nie zgłoszono"]]),
        ("a missing file", "log.db", vkey.text, later, [ctx.path("missing")], 1, [[]]),
        ("a receipt whose signature fails", "altered.db", vkey.text, later, [badsig], 1,
         [["nieważne"]]),
        ("unsigned time moved earlier: the signed one is late", "altered.db", vkey.text,
         rfc3339(stamp("moved")), [moved], 1, [["po terminie"]]),
        ("unsigned time moved later: the signed one is in time", "altered.db", vkey.text,
         rfc3339(stamp("valid") + 1), [valid], 0, [["w terminie"]]),
        ("another key", "log.db", other.text, later, [valid], 1, [["nieważne"]]),
    ]
    for what, db, key_text, closes, paths, code, words in table:
        r = ctx.tool("verify", "--db", ctx.path(db), "--vkey", key_text, "--closes", closes, *paths)
        lines = r.stdout.decode("utf-8", "replace").splitlines()
        ok = r.returncode == code and len(lines) == len(paths) and all(
            p in line and all(w in line for w in ws) for p, line, ws in zip(paths, lines, words))
        ctx.expect(ok, "verify, %s: exit %d (expected %d):\n%s%s"
                   % (what, r.returncode, code, r.stdout.decode(), r.stderr.decode()))
    for what, argv in (("no --closes", ["--vkey", vkey.text]), ("no --vkey", ["--closes", later]),
                       ("a bad --closes", ["--vkey", vkey.text, "--closes", "jutro"]),
                       ("a bad --vkey", ["--vkey", "x+1+2", "--closes", later])):
        r = ctx.tool("verify", "--db", ctx.path("log.db"), *argv, valid)
        ctx.expect(r.returncode == 2 and not r.stdout, "verify with %s: exit %d %r"
                   % (what, r.returncode, r.stdout))


@case(timeout=60)
def output_failures(ctx):
    """A result that cannot be written is a failure; keygen takes its key back."""
    def to_full(*argv):
        with open("/dev/full", "w") as full:
            return subprocess.run([ctx.args.collect] + list(argv), stdout=full,
                                  stderr=subprocess.PIPE, timeout=TOOL_WAIT, cwd=ctx.tmp)

    r = to_full("keygen", "--origin", ORIGIN, "--key", ctx.path("lost.key"))
    ctx.expect(r.returncode == 1 and not os.path.exists(ctx.path("lost.key")),
               "keygen > /dev/full: exit %d, key left: %s" % (r.returncode,
                                                             os.path.exists(ctx.path("lost.key"))))
    key, vkey = ctx.keygen()
    server = ctx.serve()
    path, digest = ctx.checksum()
    receipt_of(ctx, post(digest), vkey, digest, "one entry")
    proof, _ = fetch_proof(ctx, digest, vkey)
    ctx.write("p.tlog-proof", proof)
    ctx.expect(server.stop() == 0, "exit status after SIGTERM")
    later = rfc3339(time.time() + 3600)
    for argv in (["vkey", "--key", key],
                 ["verify", "--db", ctx.path("log.db"), "--vkey", vkey.text, "--closes", later, path],
                 ["audit", "--db", ctx.path("log.db"), "--vkey", vkey.text],
                 ["check", ctx.path("p.tlog-proof"), "--vkey", vkey.text, path]):
        ok = ctx.tool(*argv)
        ctx.expect(ok.returncode == 0, "%s: exit %d %s" % (argv[0], ok.returncode, ok.stderr))
        r = to_full(*argv)
        ctx.expect(r.returncode == 1, "%s > /dev/full: exit %d" % (argv[0], r.returncode))
    r = ctx.tool("vkey", "--key", key)
    ctx.expect(r.stdout.decode() == vkey.text + "\n", "vkey printed %r, keygen %r"
               % (r.stdout, vkey.text))
    for argv in (["--version"], ["help"]):
        r = to_full(*argv)
        ctx.expect(r.returncode == 1 and ctx.tool(*argv).returncode == 0,
                   "%s > /dev/full: exit %d" % (argv[0], r.returncode))


NOBODY = 65534


def posix_acl(*entries):
    """The kernel's system.posix_acl_access value: version 2, (tag, perm, id) entries."""
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in entries)


def systemd_credential_acl(uid):
    """What systemd puts on a credential copy: root's file, its service user named."""
    return posix_acl((0x01, 4, 0xffffffff), (0x02, 4, uid), (0x04, 0, 0xffffffff),
                     (0x10, 4, 0xffffffff), (0x20, 0, 0xffffffff))


def as_user(uid, argv):
    return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"] + argv


@case(timeout=90)
def key_access(ctx):
    """A key others may read is refused; systemd's credential copy is not; the
    serving process cannot be dumped or traced."""
    key, vkey = ctx.keygen()
    ctx.init()
    for mode in (0o644, 0o640, 0o604):
        os.chmod(key, mode)
        r = ctx.tool("vkey", "--key", key)
        ctx.expect(r.returncode == 1 and "chmod 600".encode() in r.stderr and not r.stdout,
                   "vkey with a key of mode %o: %d %r" % (mode, r.returncode, r.stderr))
        refused_start(ctx, "key of mode %o" % mode, wanted=("chmod 600",))
        r = ctx.tool("init", "--db", ctx.path("new.db"), "--key", key)
        ctx.expect(r.returncode == 1 and not os.path.exists(ctx.path("new.db")),
                   "init with a key of mode %o: %d" % (mode, r.returncode))
    os.chmod(key, 0o600)
    r = ctx.tool("vkey", "--key", key)
    ctx.expect(r.returncode == 0 and r.stdout.decode() == vkey.text + "\n", "vkey: %r" % r.stdout)

    # systemd's copy: 0400 root's, the service user in its ACL, so the mode shows 0440.
    creds = ctx.path("credentials")
    os.makedirs(creds)
    cred = os.path.join(creds, "log.key")
    shutil.copy(key, cred)
    os.chmod(cred, 0o400)
    os.setxattr(cred, "system.posix_acl_access", systemd_credential_acl(NOBODY))
    ctx.expect(os.stat(cred).st_mode & 0o777 == 0o440, "ACL'd copy has mode %o"
               % (os.stat(cred).st_mode & 0o777))
    state = ctx.path("state")
    os.makedirs(state)
    os.chown(state, NOBODY, NOBODY)
    r = subprocess.run(as_user(NOBODY, [ctx.args.collect, "init", "--db",
                                        os.path.join(state, "log.db"), "--key", cred]),
                       capture_output=True, timeout=TOOL_WAIT)
    ctx.require(r.returncode == 0, "init as the service user with the credential copy: %d %s"
                % (r.returncode, r.stderr))
    argv = ctx.serve_argv(os.path.join(state, "log.db"), cred)
    proc = ctx.start("tq-collect", as_user(NOBODY, argv), PORT).proc
    digest = hexsum(b"credential")
    receipt_of(ctx, post(digest), vkey, digest, "served with the credential copy")
    with open("/proc/%d/status" % proc.pid) as f:
        uid_line = [l for l in f if l.startswith("Uid:")][0].split()
    ctx.expect(uid_line[1] == str(NOBODY), "serve runs as %r" % uid_line)
    # A process that is not dumpable has the files under /proc/PID owned by
    # root; any other process of the user has them as its own.
    control = subprocess.Popen(as_user(NOBODY, ["sleep", "30"]))
    try:
        time.sleep(0.2)
        owners = [os.stat("/proc/%d/environ" % pid).st_uid for pid in (proc.pid, control.pid)]
    finally:
        control.kill()
        control.wait()
    ctx.expect(owners == [0, NOBODY], "/proc/PID/environ of serve and of a plain process "
               "of its user belong to %r: serve is dumpable" % owners)
    proc.send_signal(signal.SIGTERM)
    ctx.expect(proc.wait(15) == 0, "exit status after SIGTERM")
    # The same copy naming somebody else is somebody else's.
    os.setxattr(cred, "system.posix_acl_access", systemd_credential_acl(NOBODY - 1))
    r = ctx.tool("vkey", "--key", cred)
    ctx.expect(r.returncode == 1 and "chmod 600".encode() in r.stderr,
               "a key another user may read by ACL: %d %r" % (r.returncode, r.stderr))


TRACED_CALLS = "openat,close,fsync,fdatasync,rename,renameat2,write,writev,sendmsg,sendto"


def traced(trace_file):
    return ["strace", "-f", "-qq", "-s", "64", "-e", "trace=" + TRACED_CALLS, "-o", trace_file]


# LeakSanitizer cannot run under ptrace; the sanitizer build is traced without it.
TRACED_ENV = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")


def disk_events(trace_file):
    """("fsync", path), ("rename", from, to) and ("answer", first bytes) in the
    order a traced run made them; calls split across threads are joined."""
    pending, events, fds = {}, [], {}
    with open(trace_file, encoding="utf-8", errors="replace") as f:
        for line in f:
            pid, _, call = line.rstrip("\n").partition(" ")
            call = call.lstrip(" ")
            if call.endswith("<unfinished ...>"):
                pending[pid] = call[:-len("<unfinished ...>")]
                continue
            resumed = re.match(r"<\.\.\. \w+ resumed>(.*)", call)
            if resumed:
                call = pending.pop(pid, "") + resumed.group(1)
            m = re.match(r'openat\(AT_FDCWD, "([^"]*)", [^)]*\) = (\d+)', call)
            if m:
                fds[m.group(2)] = m.group(1)
            elif re.match(r"f(?:data)?sync\((\d+)", call):
                fd = re.match(r"f(?:data)?sync\((\d+)", call).group(1)
                events.append(("fsync", fds.get(fd, "fd %s" % fd)))
            elif re.match(r"close\((\d+)", call):
                fds.pop(re.match(r"close\((\d+)", call).group(1), None)
            elif re.match(r'rename(?:at2)?\((?:AT_FDCWD, )?"([^"]*)", (?:AT_FDCWD, )?"([^"]*)"', call):
                m = re.match(r'rename(?:at2)?\((?:AT_FDCWD, )?"([^"]*)", (?:AT_FDCWD, )?"([^"]*)"',
                             call)
                events.append(("rename", m.group(1), m.group(2)))
            elif "HTTP/1.1 " in call and re.match(r"(?:write|writev|sendmsg|sendto)\(", call):
                events.append(("answer", call[call.index("HTTP/1.1 "):][:12]))
    return events


def in_order(events, wanted):
    """Whether `wanted` occurs in `events` as a subsequence; the index after it."""
    at = 0
    for want in wanted:
        while at < len(events) and events[at] != want:
            at += 1
        if at == len(events):
            return None
        at += 1
    return at


@case(timeout=90)
def synced_to_disk(ctx):
    """The key file and the record of each signed checkpoint reach the disk
    with their directory entries before anything depends on them (strace)."""
    ctx.require(shutil.which("strace"), "strace is not installed (Debian: strace)")
    key = ctx.path("log.key")
    trace = ctx.path("keygen.trace")
    r = subprocess.run(traced(trace) + [ctx.args.collect, "keygen", "--origin", ORIGIN,
                                        "--key", key], capture_output=True, timeout=TOOL_WAIT,
                       env=TRACED_ENV)
    ctx.require(r.returncode == 0, "keygen under strace: %d %s" % (r.returncode, r.stderr))
    vkey = ctx.vkeys[key] = tlog.Verifier(r.stdout.decode())
    events = disk_events(trace)
    ctx.expect(in_order(events, [("fsync", key), ("fsync", ctx.tmp)]),
               "keygen does not fsync the key and then its directory: %r" % events)

    ctx.init()
    trace = ctx.path("serve.trace")
    proc = ctx.start("tq-collect", traced(trace) + ctx.serve_argv(), PORT, env=TRACED_ENV).proc
    for n in range(3):
        digest = hexsum(b"synced %d" % n)
        receipt_of(ctx, post(digest), vkey, digest, "registration %d under strace" % n)
    with open("/proc/%d/task/%d/children" % (proc.pid, proc.pid)) as f:
        served = int(f.read().split()[0])
    os.kill(served, signal.SIGTERM)
    ctx.expect(proc.wait(15) == 0, "exit status after SIGTERM")
    slots = [ctx.path(n) for n in sorted(os.listdir(ctx.tmp)) if ".signed" in n]
    ctx.require(len(slots) == 2, "record slots: %r" % slots)
    # At start the record is brought up to the database in a new slot (file
    # and directory synced); each registration's checkpoint then goes to the
    # other slot, in turn, synced before its receipt goes out.
    answer = ("answer", "HTTP/1.1 200")
    wanted = [("fsync", slots[0]), ("fsync", ctx.tmp),
              ("fsync", slots[1]), ("fsync", ctx.tmp), answer,
              ("fsync", slots[0]), answer,
              ("fsync", slots[1]), answer]
    events = disk_events(trace)
    ctx.expect(in_order(events, wanted), "the record is not synced before the receipts go out: "
               "%r" % [e for e in events if e[0] != "fsync" or ".signed" in e[1] or e[1] == ctx.tmp])


if __name__ == "__main__":
    sys.exit(DRIVER.main(sys.argv[1:]))
