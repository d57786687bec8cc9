#!/usr/bin/env python3
"""Scripted HTTPS / plain HTTP peer for the tq-submit network tests.

Serves HTTP/1.1 only (no ALPN h2 is offered) and answers each request by the
route that matches its path.  Every connection and every request (raw bytes
plus parsed fields) is recorded to a JSON file that is rewritten after each
event, so the record is complete even if the server is killed.

Routes are JSON: {"/path": RESPONSE, ...}; a path without a route gets 404.
RESPONSE fields (all optional):
  status          int, default 200
  body            str (sent UTF-8 encoded), default ""
  repeat          int: the body is sent this many times over, default 1
  headers         [[name, value], ...] extra response headers (e.g. Location)
  gzip            true: send the body gzip-compressed with Content-Encoding
  action          "respond" (default) | "no_answer": read the request, never
                  answer | "stall": send headers and the first `send` body
                  bytes, then go silent | "cut": like stall, then close
  send            body bytes actually sent for stall/cut
  content_length  Content-Length to announce (default: real length; for 204
                  and 304 no Content-Length is sent unless given)

Connection-level behaviour comes from the command line: --plain (no TLS),
--no-handshake (accept TCP, never answer the ClientHello), --tls-max 1.1
(offer only TLS 1.0/1.1), --cert/--key (which certificate to serve).

Prints "READY <host>:<port>" on stdout once listening; stops on SIGTERM.
"""

import argparse
import base64
import gzip
import json
import os
import signal
import socket
import ssl
import sys
import threading
import time
import urllib.parse
import warnings

HOLD_SECONDS = 90  # longest a silent connection is kept open
REASONS = {200: "OK", 201: "Created", 204: "No Content", 301: "Moved Permanently",
           302: "Found", 303: "See Other", 307: "Temporary Redirect",
           308: "Permanent Redirect", 404: "Not Found",
           500: "Internal Server Error"}


class Recorder:
    """Collects connections and requests and keeps the JSON file current."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.data = {"connections": [], "requests": []}
        self._flush()

    def connection(self, info):
        with self.lock:
            info["id"] = len(self.data["connections"])
            self.data["connections"].append(info)
            self._flush()
            return info["id"]

    def update_connection(self, conn_id, **fields):
        with self.lock:
            self.data["connections"][conn_id].update(fields)
            self._flush()

    def request(self, entry):
        with self.lock:
            self.data["requests"].append(entry)
            self._flush()

    def _flush(self):
        tmp = self.path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(self.data, f, indent=1, ensure_ascii=False)
        os.replace(tmp, self.path)


class ClientGone(Exception):
    pass


class Reader:
    """Buffered reads from a (TLS) socket."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ClientGone()
        self.buf += chunk

    def until(self, marker):
        while marker not in self.buf:
            self._fill()
        idx = self.buf.index(marker) + len(marker)
        data, self.buf = self.buf[:idx], self.buf[idx:]
        return data

    def exactly(self, n):
        while len(self.buf) < n:
            self._fill()
        data, self.buf = self.buf[:n], self.buf[n:]
        return data


def read_request(reader):
    """Returns (raw bytes, method, target, version, headers, body)."""
    head = reader.until(b"\r\n\r\n")
    lines = head[:-4].decode("latin-1").split("\r\n")
    method, target, version = (lines[0].split(" ", 2) + ["", ""])[:3]
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append([name, value.strip()])
    fields = {n.lower(): v for n, v in headers}
    raw_body = b""
    body = b""
    if "chunked" in fields.get("transfer-encoding", "").lower():
        while True:
            size_line = reader.until(b"\r\n")
            raw_body += size_line
            size = int(size_line.split(b";")[0], 16)
            if size == 0:
                break
            chunk = reader.exactly(size + 2)
            raw_body += chunk
            body += chunk[:-2]
        line = None
        while line != b"\r\n":  # trailer section ends with an empty line
            line = reader.until(b"\r\n")
            raw_body += line
    elif "content-length" in fields:
        body = reader.exactly(int(fields["content-length"]))
        raw_body = body
    return head + raw_body, method, target, version, headers, body


def build_head(spec, body):
    status = spec.get("status", 200)
    lines = ["HTTP/1.1 %d %s" % (status, spec.get("reason", REASONS.get(status, "Status")))]
    names = set()
    for name, value in spec.get("headers", []):
        lines.append("%s: %s" % (name, value))
        names.add(name.lower())
    if spec.get("gzip"):
        lines.append("Content-Encoding: gzip")
    if "content_length" in spec:
        lines.append("Content-Length: %d" % spec["content_length"])
    elif status not in (204, 304) and "content-length" not in names:
        lines.append("Content-Length: %d" % len(body))
    if "content-type" not in names and body:
        lines.append("Content-Type: text/plain; charset=utf-8")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def hold(sock):
    """Keeps a connection open without answering until the client leaves."""
    sock.settimeout(HOLD_SECONDS)
    try:
        while sock.recv(65536):
            pass
    except OSError:
        pass


def respond(sock, spec):
    """Answers one request; returns False when the connection must end."""
    action = spec.get("action", "respond")
    if action == "no_answer":
        hold(sock)
        return False
    body = spec.get("body", "").encode("utf-8") * spec.get("repeat", 1)
    if spec.get("gzip"):
        body = gzip.compress(body)
    head = build_head(spec, body)
    if action in ("stall", "cut"):
        sock.sendall(head + body[:spec.get("send", 0)])
        if action == "stall":
            hold(sock)
        return False
    sock.sendall(head + body)
    return True


class Server:
    def __init__(self, args):
        self.args = args
        self.routes = load_routes(args.routes)
        self.record = Recorder(args.record)
        self.ctx = None if args.plain or args.no_handshake else make_context(args)

    def serve(self, listener):
        while True:
            sock, addr = listener.accept()
            threading.Thread(target=self.handle, args=(sock, addr), daemon=True).start()

    def handle(self, sock, addr):
        conn_id = self.record.connection({"peer": "%s:%d" % addr, "time": time.time()})
        try:
            if self.args.no_handshake:
                hold(sock)
                return
            if self.ctx is not None:
                sock = self.tls_handshake(sock, conn_id)
            self.http_loop(sock, conn_id)
        except (ClientGone, OSError) as exc:
            if not isinstance(exc, ClientGone):
                self.record.update_connection(conn_id, error=str(exc))
        finally:
            try:
                sock.close()
            except OSError:
                pass

    def tls_handshake(self, sock, conn_id):
        sock.settimeout(HOLD_SECONDS)
        tls = self.ctx.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        try:
            tls.do_handshake()
        finally:
            self.record.update_connection(conn_id, sni=getattr(tls, "sni", None))
        self.record.update_connection(conn_id, tls_version=tls.version())
        return tls

    def http_loop(self, sock, conn_id):
        reader = Reader(sock)
        sock.settimeout(HOLD_SECONDS)
        while True:
            raw, method, target, version, headers, body = read_request(reader)
            conn = self.record.data["connections"][conn_id]
            self.record.request({
                "time": time.time(), "connection": conn_id,
                "scheme": "http" if self.ctx is None else "https",
                "sni": conn.get("sni"), "tls_version": conn.get("tls_version"),
                "method": method, "target": target, "version": version,
                "headers": headers, "body_b64": base64.b64encode(body).decode(),
                "raw_b64": base64.b64encode(raw).decode(),
            })
            path = origin_path(target)
            spec = self.routes.get(path, {"status": 404, "body": "no route for %s" % path})
            if not respond(sock, spec):
                return


def origin_path(target):
    """The path a request names: from origin form ("/a?q") or, as every
    HTTP/1.1 server must accept, absolute form ("https://host:443/a?q")."""
    parts = urllib.parse.urlsplit(target)
    if parts.scheme and parts.netloc:
        return parts.path or "/"
    return target.split("?", 1)[0]


def load_routes(text):
    if text.startswith("@"):
        with open(text[1:], encoding="utf-8") as f:
            text = f.read()
    return json.loads(text)


def remember_sni(tls_sock, server_name, _ctx):
    tls_sock.sni = server_name


def make_context(args):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    ctx.sni_callback = remember_sni
    if args.tls_max == "1.1":
        # OpenSSL 3 only offers TLS 1.0/1.1 at security level 0.
        ctx.set_ciphers("DEFAULT@SECLEVEL=0")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            ctx.minimum_version = ssl.TLSVersion.TLSv1
            ctx.maximum_version = ssl.TLSVersion.TLSv1_1
    return ctx


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=443)
    p.add_argument("--cert", help="PEM certificate chain to serve")
    p.add_argument("--key", help="PEM private key")
    p.add_argument("--plain", action="store_true", help="plain HTTP, no TLS")
    p.add_argument("--no-handshake", action="store_true",
                   help="accept TCP connections but never complete the TLS handshake")
    p.add_argument("--tls-max", choices=["1.1"], help="offer only TLS 1.0 and 1.1")
    p.add_argument("--routes", default="{}", help="JSON routes, or @FILE")
    p.add_argument("--record", required=True, help="JSON file for the recorded traffic")
    args = p.parse_args(argv)
    if not (args.plain or args.no_handshake) and not (args.cert and args.key):
        p.error("--cert and --key are needed for TLS")
    return args


def main(argv):
    args = parse_args(argv)
    server = Server(args)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.host, args.port))
    listener.listen(16)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    print("READY %s:%d" % (args.host, args.port), flush=True)
    server.serve(listener)


if __name__ == "__main__":
    main(sys.argv[1:])
