#!/usr/bin/env python3
"""Network cases for tq-submit, each run against local peers.

    run_case.py --binary PATH --certs DIR CASE [CASE ...]
    run_case.py --list | --list-slow

Every case runs in its own `unshare --mount --net` namespace (the script
re-executes itself there): loopback up, a private /etc/hosts mapping the
test host names to 127.0.0.1, an /etc/resolv.conf pointing at nothing, and
the peers the case needs on 127.0.0.1:443 (and :80 / :3128).  The program is
driven through its prompts like a person would, then its stdout, exit
status, timing and the requests the peers received are checked.

Certificates come from tests/peers/make_certs.sh.  Needs root (namespaces).
"""

import argparse
import base64
import difflib
import hashlib
import json
import os
import re
import select
import shlex
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import warnings
from dataclasses import dataclass, field
from urllib.parse import urlsplit

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.join(os.path.dirname(HERE), "peers")
INSIDE_MARK = "TQ_NET_CASE_NAMESPACE"

CUTOFF = 1795219200  # the contest question is asked when now > CUTOFF
CONTEST_PROMPT = ("Ta aplikacja służy do wysyłania rozwiązań na etap szkolny 34. TQ. "
                  "Czy to poprawny konkurs? [t/N] > ").encode()
SEND_PROMPT = "Czy wysłać przez Internet? [t/N] > ".encode()
CLOSE_PROMPT = "Aby zakończyć pracę programu naciśnij enter".encode()

MAIN = "https://zgloszenia.tq.example/"
HOSTS = ("127.0.0.1 localhost zgloszenia.tq.example other.tq.example"
         " proxy.tq.example wrong.tq.example\n")
PROXY_PORT = 3128
LIVE_PROXY = "http://127.0.0.1:%d" % PROXY_PORT
DEAD_PROXY = "http://127.0.0.1:9"
FIXTURE_NAME = "rozwiazanie.bin"
FIXTURE = bytes(range(256)) + "zadanie 1: zażółć gęślą jaźń\r\n".encode() * 5

RUN_TIMEOUT = 60  # hard limit for one run of the program
QUICK = 8         # seconds any case without a timing of its own must finish in
DEFAULT_UA = r"libcurl/[0-9]+\.[0-9]+(\.[0-9]+)?\S*"
CLEARED_VARS = (  # the case decides these
    "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy",
    "NO_PROXY", "no_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR")


# ---------------------------------------------------------------- the cases

@dataclass
class Req:
    """A request a peer must receive, in order."""
    url: str
    method: str = "POST"
    referer: str = None


@dataclass
class Outcome:
    kind: str          # "ok", "fail", "error" or "none" (nothing sent)
    body: str = ""     # server body printed for ok/fail
    url: str = MAIN    # URL named in the error line
    cause: str = ""    # regex the error cause must contain (case-insensitive)


def ok(body):
    return Outcome("ok", body)


def fail(body):
    return Outcome("fail", body)


def error(cause, url=MAIN):
    return Outcome("error", url=url, cause=cause)


NOT_SENT = Outcome("none")


@dataclass
class Case:
    name: str
    outcome: Outcome
    routes: dict = field(default_factory=dict)  # HTTPS peer on :443; None: nothing listens
    requests: list = None       # expected on :443 (default: one POST to MAIN)
    cert: str = "server"        # which certificate the :443 peer serves
    peer_flags: tuple = ()      # extra https_server.py flags
    plain_routes: dict = None   # plain HTTP peer on :80
    plain_requests: tuple = ()
    answer: str = "t"
    env: dict = field(default_factory=dict)  # None values unset the variable
    proxy: bool = False         # run tinyproxy and expect the CONNECT through it
    nginx: bool = False         # HTTP/2 front instead of the scripted peer
    seconds: tuple = (0, QUICK)
    probe_tls11: bool = False   # first prove the peer really speaks TLS 1.1

    @property
    def slow(self):
        return self.seconds[1] > QUICK


def body(text, status=200, **extra):
    return dict(status=status, body=text, **extra)


def redirect(status, location, text=""):
    return {"status": status, "headers": [["Location", location]], "body": text}


def chain(count, status, final):
    """Routes '/' -> /hop1 -> ... -> /hop<count>, which answers `final`."""
    paths = ["/"] + ["/hop%d" % i for i in range(1, count + 1)]
    routes = {p: redirect(status, nxt) for p, nxt in zip(paths, paths[1:])}
    routes[paths[-1]] = final
    return routes


def chain_requests(count, method):
    urls = [MAIN] + [MAIN + "hop%d" % i for i in range(1, count)]
    return [Req(MAIN)] + [Req(u, method, prev) for prev, u in zip(urls, urls[1:])]


def redirect_case(status, method):
    return Case("redirect_%d" % status, ok("po przekierowaniu %d" % status),
                {"/": redirect(status, MAIN + "next"),
                 "/next": body("po przekierowaniu %d" % status)},
                [Req(MAIN), Req(MAIN + "next", method, MAIN)])


def https_to_http_case(name, env=None, proxy=False):
    """The first answer sends the program to the plain HTTP peer on :80."""
    plain = "http://zgloszenia.tq.example/plain"
    return Case(name, ok("bez szyfrowania"), {"/": redirect(302, plain)}, [Req(MAIN)],
                plain_routes={"/plain": body("bez szyfrowania")},
                plain_requests=[Req(plain, "GET", None)], env=env or {}, proxy=proxy)


def proxy_env_case(name, env, outcome=None, proxy=False):
    return Case(name, outcome or ok("przyjęto"), {"/": body("przyjęto")},
                [] if outcome else None, env=env, proxy=proxy)


STALLED = "częściowa odpowiedź"
PROXY_CAUSE = "connect"

CASES = [
    Case("ok_body", ok("przyjęto zgłoszenie nr 17"), {"/": body("przyjęto zgłoszenie nr 17")}),
    Case("ok_empty_body", ok(""), {"/": body("")}),
    Case("ok_body_ending_in_lf", ok("przyjęto\n"), {"/": body("przyjęto\n")}),
    Case("status_201", fail("utworzono"), {"/": body("utworzono", 201)}),
    Case("status_204", fail(""), {"/": {"status": 204}}),
    Case("status_500", fail("wewnętrzny błąd serwera"),
         {"/": body("wewnętrzny błąd serwera", 500)}),
    Case("gzip_body", ok("skompresowana odpowiedź; " * 40),
         {"/": body("skompresowana odpowiedź; " * 40, gzip=True)}),
    # 17 MiB of answer, most of it never to be shown: only the first 16 MiB are kept.
    Case("oversized_body_kept_to_16_mib", ok("0123456789abcdef" * (1 << 20)),
         {"/": body("0123456789abcdef" * 1024, repeat=17 * 64)}),
    redirect_case(301, "GET"),
    redirect_case(302, "GET"),
    redirect_case(303, "GET"),
    redirect_case(307, "POST"),
    redirect_case(308, "POST"),
    Case("redirect_relative", ok("względny"),
         {"/": redirect(302, "/next"), "/next": body("względny")},
         [Req(MAIN), Req(MAIN + "next", "GET", MAIN)]),
    Case("redirect_relative_dotdot", ok("z zapytaniem"),
         {"/": redirect(307, "/dir/page"), "/dir/page": redirect(307, "../next?q=1"),
          "/next": body("z zapytaniem")},
         [Req(MAIN), Req(MAIN + "dir/page", "POST", MAIN),
          Req(MAIN + "next?q=1", "POST", MAIN + "dir/page")]),
    Case("redirect_other_host", ok("inny host"),
         {"/": redirect(307, "https://other.tq.example/elsewhere"),
          "/elsewhere": body("inny host")},
         [Req(MAIN), Req("https://other.tq.example/elsewhere", "POST", MAIN)]),
    Case("redirect_without_location", fail("brak nagłówka Location"),
         {"/": body("brak nagłówka Location", 302)}),
    Case("redirect_chain_9", ok("po 9 przekierowaniach"),
         chain(9, 302, body("po 9 przekierowaniach")), chain_requests(10, "GET")),
    Case("redirect_chain_10", error("^stopped after 10 redirects$", MAIN + "hop10"),
         chain(10, 307, body("za daleko")), chain_requests(10, "POST")),
    Case("redirect_referer_drops_fragment", ok("bez fragmentu"),
         {"/": redirect(307, "/second#frag"), "/second": redirect(307, "/third"),
          "/third": body("bez fragmentu")},
         [Req(MAIN), Req(MAIN + "second", "POST", MAIN),
          Req(MAIN + "third", "POST", MAIN + "second")]),
    https_to_http_case("redirect_https_to_http"),
    Case("redirect_unresolvable", error("resolve", "https://nxdomain.tq.example/x"),
         {"/": redirect(307, "https://nxdomain.tq.example/x")}, seconds=(0, 5)),
    Case("tls_handshake_never_completes", error("TLS handshake timeout"), {}, [],
         peer_flags=("--no-handshake",), seconds=(9, 13)),
    Case("no_answer_after_request", error("timeout"), {"/": {"action": "no_answer"}},
         seconds=(29, 35)),
    Case("body_stalls", ok(STALLED),
         {"/": body(STALLED + " i reszta", action="stall", content_length=200,
                    send=len(STALLED.encode()))},
         seconds=(29, 35)),
    Case("body_cut_short", ok(STALLED),
         {"/": body(STALLED + " i reszta", action="cut", content_length=200,
                    send=len(STALLED.encode()))}),
    Case("untrusted_self_signed_cert", error("certificate|SSL"), {"/": body("x")}, [],
         cert="selfsigned"),
    Case("wrong_host_name_cert", error("certificate|SSL|host ?name|subject"),
         {"/": body("x")}, [], cert="wrong"),
    Case("ca_not_trusted_without_ssl_cert_file", error("certificate|SSL"), {"/": body("x")}, [],
         env={"SSL_CERT_FILE": None}),
    Case("ca_from_ssl_cert_dir", ok("katalog CA"), {"/": body("katalog CA")},
         env={"SSL_CERT_FILE": None, "SSL_CERT_DIR": "{cadir}"}),
    Case("tls_1_1_only_server", error("SSL|TLS|protocol|version"), {"/": body("x")}, [],
         peer_flags=("--tls-max", "1.1"), probe_tls11=True),
    Case("connection_refused", error("connect"), None, [], seconds=(0, 5)),
    Case("answer_n_sends_nothing", NOT_SENT, {"/": body("x")}, [], answer="n"),
    Case("answer_empty_sends_nothing", NOT_SENT, {"/": body("x")}, [], answer=""),
    Case("answer_uppercase_y_sends", ok("wysłano"), {"/": body("wysłano")}, answer="Y"),
    Case("answer_tak_sends", ok("wysłano"), {"/": body("wysłano")}, answer="tak"),
    Case("http2_via_nginx", ok("proto=HTTP/2.0"), nginx=True),
    proxy_env_case("proxy_https_proxy", {"HTTPS_PROXY": LIVE_PROXY}, proxy=True),
    proxy_env_case("proxy_lowercase_https_proxy",
                   {"https_proxy": "http://proxy.tq.example:%d" % PROXY_PORT}, proxy=True),
    proxy_env_case("proxy_uppercase_wins",
                   {"HTTPS_PROXY": LIVE_PROXY, "https_proxy": DEAD_PROXY}, proxy=True),
    proxy_env_case("proxy_dead", {"HTTPS_PROXY": DEAD_PROXY}, error(PROXY_CAUSE)),
    proxy_env_case("proxy_http_and_all_proxy_ignored",
                   {"HTTP_PROXY": DEAD_PROXY, "http_proxy": DEAD_PROXY,
                    "ALL_PROXY": DEAD_PROXY, "all_proxy": DEAD_PROXY}),
    https_to_http_case("redirect_to_http_ignores_http_proxy",
                       {"HTTP_PROXY": DEAD_PROXY, "http_proxy": DEAD_PROXY,
                        "ALL_PROXY": DEAD_PROXY, "all_proxy": DEAD_PROXY}),
    https_to_http_case("redirect_to_http_bypasses_https_proxy",
                       {"HTTPS_PROXY": LIVE_PROXY}, proxy=True),
    proxy_env_case("no_proxy_host", {"HTTPS_PROXY": DEAD_PROXY,
                                     "NO_PROXY": "zgloszenia.tq.example"}),
    proxy_env_case("no_proxy_dot_domain", {"HTTPS_PROXY": DEAD_PROXY, "NO_PROXY": ".tq.example"}),
    proxy_env_case("no_proxy_lowercase_domain", {"HTTPS_PROXY": DEAD_PROXY,
                                                 "no_proxy": "tq.example"}),
    proxy_env_case("no_proxy_star", {"HTTPS_PROXY": DEAD_PROXY, "NO_PROXY": "*"}),
    proxy_env_case("no_proxy_list_with_port",
                   {"HTTPS_PROXY": DEAD_PROXY,
                    "NO_PROXY": "example.org, 10.0.0.0/8,zgloszenia.tq.example:443"}),
    proxy_env_case("no_proxy_other_port_uses_proxy",
                   {"HTTPS_PROXY": DEAD_PROXY, "NO_PROXY": "zgloszenia.tq.example:8443"},
                   error(PROXY_CAUSE)),
    proxy_env_case("no_proxy_partial_label_uses_proxy",
                   {"HTTPS_PROXY": DEAD_PROXY, "NO_PROXY": "gloszenia.tq.example"},
                   error(PROXY_CAUSE)),
]


# ---------------------------------------------------------------- peers

class Peers:
    """Starts the processes a case needs and stops them again."""

    def __init__(self, tmp, certs):
        self.tmp, self.certs = tmp, certs
        self.procs = []

    def https(self, name, port, routes, cert=None, flags=()):
        record = os.path.join(self.tmp, name + ".json")
        cmd = [sys.executable, os.path.join(PEERS, "https_server.py"),
               "--port", str(port), "--routes", json.dumps(routes), "--record", record]
        if cert:
            cmd += ["--cert", self.cert(cert + ".pem"), "--key", self.cert(cert + ".key")]
        else:
            cmd.append("--plain")
        proc = self.spawn(name, cmd + list(flags), stdout=subprocess.PIPE)
        line = read_line(proc.stdout, 15)
        if not line.startswith(b"READY"):
            raise SetupError("%s did not start: %r\n%s" % (name, line, self.log(name)))
        return record

    def nginx(self):
        prefix = os.path.join(self.tmp, "nginx")
        os.makedirs(prefix)
        conf = fill(os.path.join(PEERS, "nginx_h2.conf.in"), os.path.join(prefix, "nginx.conf"),
                    PREFIX=prefix, CERT=self.cert("server.pem"), KEY=self.cert("server.key"))
        self.spawn("nginx", ["nginx", "-p", prefix, "-e", os.path.join(prefix, "error.log"),
                             "-c", conf, "-g", "daemon off;"])
        wait_port(443, self, "nginx")
        return os.path.join(prefix, "requests.log")

    def tinyproxy(self):
        prefix = os.path.join(self.tmp, "tinyproxy")
        os.makedirs(prefix)
        conf = fill(os.path.join(PEERS, "tinyproxy.conf.in"),
                    os.path.join(prefix, "tinyproxy.conf"), PREFIX=prefix, PORT=str(PROXY_PORT))
        self.spawn("tinyproxy", ["tinyproxy", "-d", "-c", conf])
        wait_port(PROXY_PORT, self, "tinyproxy")
        return os.path.join(prefix, "tinyproxy.log")

    def spawn(self, name, cmd, stdout=None):
        with open(os.path.join(self.tmp, name + ".log"), "wb") as log:
            try:
                proc = subprocess.Popen(cmd, stdout=stdout or log, stderr=log,
                                        stdin=subprocess.DEVNULL)
            except FileNotFoundError:
                raise SetupError("%s is not installed (Debian: nginx-light, tinyproxy)" % cmd[0])
        self.procs.append((name, proc))
        return proc

    def log(self, name):
        with open(os.path.join(self.tmp, name + ".log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def cert(self, name):
        return os.path.join(self.certs, name)

    def alive(self):
        return [name for name, proc in self.procs if proc.poll() is None]

    def stop(self):
        for _, proc in self.procs:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
        for _, proc in self.procs:
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


class SetupError(Exception):
    pass


def fill(template, target, **values):
    with open(template, encoding="utf-8") as f:
        text = f.read()
    for key, value in values.items():
        text = text.replace("@%s@" % key, value)
    with open(target, "w", encoding="utf-8") as f:
        f.write(text)
    return target


def read_line(stream, timeout):
    deadline = time.monotonic() + timeout
    data = b""
    while not data.endswith(b"\n") and time.monotonic() < deadline:
        ready, _, _ = select.select([stream], [], [], deadline - time.monotonic())
        if not ready:
            break
        chunk = os.read(stream.fileno(), 1)
        if not chunk:
            break
        data += chunk
    return data


def wait_port(port, peers, name, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 1).close()
            return
        except OSError:
            if name not in peers.alive():
                break
            time.sleep(0.05)
    raise SetupError("%s is not listening on %d:\n%s" % (name, port, peers.log(name)))


def probe_tls11(ca):
    """Handshakes with the :443 peer as a TLS 1.1 client, so that a failure of
    the program cannot come from a peer that is unable to talk at all."""
    ctx = ssl.create_default_context(cafile=ca)
    ctx.set_ciphers("DEFAULT@SECLEVEL=0")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        ctx.minimum_version = ssl.TLSVersion.TLSv1
        ctx.maximum_version = ssl.TLSVersion.TLSv1_1
    try:
        with socket.create_connection(("127.0.0.1", 443), 5) as raw:
            with ctx.wrap_socket(raw, server_hostname="zgloszenia.tq.example") as tls:
                version = tls.version()
    except (OSError, ssl.SSLError) as exc:
        raise SetupError("the TLS 1.1 peer cannot be reached with TLS 1.1: %s" % exc)
    if version != "TLSv1.1":
        raise SetupError("the TLS 1.1 peer negotiated %s" % version)


# ---------------------------------------------------------------- the program

class Run:
    """One interactive run of the program: stdout, exit code, prompt times."""

    def __init__(self, cmd, env, cwd, stderr_path):
        self.stderr_path = stderr_path
        self.asked_contest = int(time.time()) > CUTOFF
        with open(stderr_path, "wb") as err:
            self.proc = subprocess.Popen(cmd, env=env, cwd=cwd, stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=err)
        self.out = bytearray()  # grows in place: answers can be megabytes long
        self.seen = 0
        self.eof = False
        self.prompt_times = {}
        self.timed_out = None
        self.status = None

    def drive(self, answers):
        """Answers each prompt as it appears; `answers` maps prompt -> line."""
        deadline = time.monotonic() + RUN_TIMEOUT
        try:
            for _ in range(10):
                prompt = self.next_prompt(deadline)
                if prompt is None:
                    break
                self.prompt_times.setdefault(prompt, time.monotonic())
                self.write(answers[prompt])
                if prompt == CLOSE_PROMPT:
                    self.proc.stdin.close()
                    break
            while not self.eof:
                self.read_some(deadline)
            self.status = self.proc.wait(max(0.1, deadline - time.monotonic()))
        except TimeoutError as exc:
            self.timed_out = str(exc)
        except subprocess.TimeoutExpired:
            self.timed_out = "the program did not exit after its output ended"
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()

    def next_prompt(self, deadline):
        while True:
            for prompt in (CONTEST_PROMPT, SEND_PROMPT, CLOSE_PROMPT):
                if len(self.out) - self.seen >= len(prompt) and self.out.endswith(prompt):
                    self.seen = len(self.out)
                    return prompt
            if self.eof:
                return None
            self.read_some(deadline)

    def read_some(self, deadline):
        remaining = deadline - time.monotonic()
        ready = remaining > 0 and select.select([self.proc.stdout], [], [], remaining)[0]
        if not ready:
            raise TimeoutError("no progress within %d s of the start" % RUN_TIMEOUT)
        chunk = os.read(self.proc.stdout.fileno(), 65536)
        self.out += chunk
        self.eof = not chunk

    def write(self, text):
        try:
            self.proc.stdin.write(text.encode())
            self.proc.stdin.flush()
        except BrokenPipeError:
            pass

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")


# ---------------------------------------------------------------- checks

def expected_output(case, digest, asked_contest):
    """Returns (text before the result, result or None, text after)."""
    before = CONTEST_PROMPT + b"\n" if asked_contest else b""
    before += ("%s: %s\n" % (FIXTURE_NAME, digest)).encode() + SEND_PROMPT + b"\n"
    after = CLOSE_PROMPT + b"\n"
    o = case.outcome
    result = {"ok": "OK! Odpowiedź serwera: %s\n" % o.body,
              "fail": "Błąd! Odpowiedź serwera: %s\n" % o.body,
              "none": ""}.get(o.kind)
    return before, None if result is None else result.encode(), after


def check_output(case, run, digest):
    before, result, after = expected_output(case, digest, run.asked_contest)
    if result is not None:
        wanted = before + result + after
        return [] if run.out == wanted else [diff("stdout", wanted, run.out)]
    head = ('Wystąpił błąd: Post "%s": ' % case.outcome.url).encode()
    match = re.fullmatch(re.escape(before + head) + b"([^\n]+)\n" + re.escape(after),
                         run.out, re.S)
    if not match:
        sample = before + head + ("<cause matching /%s/>\n" % case.outcome.cause).encode() + after
        return [diff("stdout", sample, run.out)]
    cause = match.group(1).decode("utf-8", "replace")
    if not re.search(case.outcome.cause, cause, re.I):
        return ["error cause %r does not match /%s/ (case-insensitive)"
                % (cause, case.outcome.cause)]
    return []


def diff(what, wanted, got):
    lines = difflib.unified_diff(
        [repr(l) + "\n" for l in wanted.decode("utf-8", "replace").splitlines(True)],
        [repr(l) + "\n" for l in got.decode("utf-8", "replace").splitlines(True)],
        "expected " + what, "actual " + what, lineterm="\n")
    return "%s differs (lines shown as Python literals):\n%s" % (what, "".join(lines))


def check_timing(case, run):
    start, end = run.prompt_times.get(SEND_PROMPT), run.prompt_times.get(CLOSE_PROMPT)
    if start is None or end is None:
        return ["could not time the exchange (prompts missing)"]
    low, high = case.seconds
    took = end - start
    if not low <= took <= high:
        return ["the exchange took %.1f s, expected %g-%g s" % (took, low, high)]
    return []


def check_requests(peer, recorded, expected, post_body, ua_pattern):
    problems = []
    if len(recorded) != len(expected):
        problems.append("%s peer saw %d request(s), expected %d: %s" % (
            peer, len(recorded), len(expected),
            [r["method"] + " " + r["target"] for r in recorded]))
    for i, (rec, exp) in enumerate(zip(recorded, expected)):
        problems += ["%s request %d (%s %s): %s" % (peer, i + 1, exp.method, exp.url, p)
                     for p in request_problems(rec, exp, post_body, ua_pattern)]
    return problems


def request_problems(rec, exp, post_body, ua_pattern):
    url = urlsplit(exp.url)
    post = exp.method == "POST"
    names = [n.lower() for n, _ in rec["headers"]]
    values = {n.lower(): v for n, v in rec["headers"]}
    wanted_names = {"host", "user-agent", "accept-encoding"}
    wanted_names |= {"content-type", "content-length"} if post else set()
    wanted_names |= {"referer"} if exp.referer else set()
    checks = [
        ("method", rec["method"], exp.method),
        ("target", rec["target"], url.path + ("?" + url.query if url.query else "")),
        ("HTTP version", rec["version"], "HTTP/1.1"),
        ("header names", sorted(names), sorted(wanted_names)),
        ("Host", values.get("host"), url.netloc),
        ("Accept-Encoding", values.get("accept-encoding"), "gzip"),
        ("Referer", values.get("referer"), exp.referer),
        ("body", base64.b64decode(rec["body_b64"]), post_body if post else b""),
    ]
    if post:
        checks += [("Content-Type", values.get("content-type"), "application/json"),
                   ("Content-Length", values.get("content-length"), str(len(post_body)))]
    if url.scheme == "https":
        checks.append(("TLS server name", rec["sni"], url.hostname))
    problems = ["%s is %r, expected %r" % (what, got, wanted)
                for what, got, wanted in checks if got != wanted]
    if not re.fullmatch(ua_pattern, values.get("user-agent", "")):
        problems.append("User-Agent %r does not match /%s/"
                        % (values.get("user-agent"), ua_pattern))
    return problems


def check_nginx(log_path, ua_pattern):
    with open(log_path, encoding="utf-8") as f:
        entries = [json.loads(line) for line in f if line.strip()]
    if len(entries) != 1:
        return ["nginx saw %d requests, expected 1: %s" % (len(entries), entries)]
    e = entries[0]
    wanted = {"method": "POST", "uri": "/", "protocol": "HTTP/2.0",
              "host": "zgloszenia.tq.example", "accept_encoding": "gzip",
              "content_type": "application/json", "content_length": "77",
              "accept": "", "expect": "", "referer": "", "sni": "zgloszenia.tq.example"}
    problems = ["nginx request %s is %r, expected %r" % (k, e.get(k), v)
                for k, v in wanted.items() if e.get(k) != v]
    if not re.fullmatch(ua_pattern, e.get("user_agent", "")):
        problems.append("User-Agent %r does not match /%s/" % (e.get("user_agent"), ua_pattern))
    return problems


def check_proxy_log(log_path):
    """The proxy must have carried exactly one tunnel, to the program's server."""
    with open(log_path, encoding="utf-8", errors="replace") as f:
        log = f.read()
    seen = re.findall(r"Request \(file descriptor \d+\): (.*)", log)
    wanted = ["CONNECT zgloszenia.tq.example:443 HTTP/1.1"]
    if seen != wanted:
        return ["the proxy saw %r, expected %r; its log:\n%s" % (seen, wanted, log)]
    return []


def load_requests(record):
    with open(record, encoding="utf-8") as f:
        return json.load(f)["requests"]


# ---------------------------------------------------------------- one case

def program_env(case, certs, tmp):
    env = {k: v for k, v in os.environ.items() if k not in CLEARED_VARS and k != INSIDE_MARK}
    env["SSL_CERT_FILE"] = os.path.join(certs, "ca.pem")
    for key, value in case.env.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value.format(cadir=os.path.join(tmp, "cadir"))
    return env


def make_ca_dir(certs, tmp):
    cadir = os.path.join(tmp, "cadir")
    os.makedirs(cadir)
    shutil.copy(os.path.join(certs, "ca.pem"), cadir)
    subprocess.run(["openssl", "rehash", cadir], check=True, capture_output=True)


def isolate(tmp):
    """Loopback up, test names in /etc/hosts, no usable DNS server."""
    if [name for _, name in socket.if_nameindex()] != ["lo"]:
        raise SetupError("refusing to touch /etc/hosts outside a private network namespace")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    for name, text in (("hosts", HOSTS),
                       ("resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")):
        path = os.path.join(tmp, name)
        with open(path, "w") as f:
            f.write(text)
        subprocess.run(["mount", "--bind", path, "/etc/" + name], check=True)


def start_peers(case, peers, certs, tmp):
    """Starts what the case needs; returns where each peer writes its traffic."""
    logs = {}
    if case.nginx:
        logs["nginx"] = peers.nginx()
    elif case.routes is not None:
        logs["https"] = peers.https("https", 443, case.routes, case.cert, case.peer_flags)
    if case.plain_routes is not None:
        logs["http"] = peers.https("http", 80, case.plain_routes)
    if case.proxy:
        logs["proxy"] = peers.tinyproxy()
    if case.probe_tls11:
        probe_tls11(os.path.join(certs, "ca.pem"))
    if any("{cadir}" in (v or "") for v in case.env.values()):
        make_ca_dir(certs, tmp)
    return logs


def run_program(case, args, tmp):
    with open(os.path.join(tmp, FIXTURE_NAME), "wb") as f:
        f.write(FIXTURE)
    cmd = shlex.split(args.wrapper) + [args.binary, FIXTURE_NAME]
    run = Run(cmd, program_env(case, args.certs, tmp), tmp, os.path.join(tmp, "stderr"))
    run.drive({CONTEST_PROMPT: "t\n", SEND_PROMPT: case.answer + "\n", CLOSE_PROMPT: "\n"})
    return run


def check_case(case, run, logs, ua_pattern):
    digest = hashlib.sha256(FIXTURE).hexdigest()
    post_body = ('{"sha256":"%s"}' % digest).encode()
    problems = ["run aborted: " + run.timed_out] if run.timed_out else []
    problems += check_output(case, run, digest)
    if run.status != 0:
        problems.append("exit status %r, expected 0" % run.status)
    if case.outcome.kind != "none":
        problems += check_timing(case, run)
    if "https" in logs:
        expected = [Req(MAIN)] if case.requests is None else case.requests
        problems += check_requests("https", load_requests(logs["https"]), expected,
                                   post_body, ua_pattern)
    if "http" in logs:
        problems += check_requests("http", load_requests(logs["http"]), case.plain_requests,
                                   post_body, ua_pattern)
    if "nginx" in logs:
        problems += check_nginx(logs["nginx"], ua_pattern)
    if "proxy" in logs:
        problems += check_proxy_log(logs["proxy"])
    if problems and run.stderr():
        problems.append("program stderr:\n" + run.stderr())
    return problems


def run_case(case, args, tmp):
    isolate(tmp)
    peers = Peers(tmp, args.certs)
    try:
        logs = start_peers(case, peers, args.certs, tmp)
        run = run_program(case, args, tmp)
        time.sleep(0.2)  # let the peers write down the last connection
    finally:
        peers.stop()
    if args.verbose:
        print("program stdout:\n" + run.out.decode("utf-8", "replace"))
    return check_case(case, run, logs, args.ua_pattern)


def inside(args):
    case = find_case(args.cases[0])
    tmp = tempfile.mkdtemp(prefix="tq-net-%s-" % case.name)
    started = time.monotonic()
    try:
        problems = run_case(case, args, tmp)
    except SetupError as exc:
        problems = ["setup failed: %s" % exc]
    took = time.monotonic() - started
    if problems:
        print("FAIL %s (%.1f s; files kept in %s)" % (case.name, took, tmp))
        for p in problems:
            print("  - " + p.replace("\n", "\n    "))
        return 1
    if args.keep:
        print("files kept in " + tmp)
    else:
        shutil.rmtree(tmp, ignore_errors=True)
    print("PASS %s (%.1f s)" % (case.name, took))
    return 0


# ---------------------------------------------------------------- entry

def find_case(name):
    for case in CASES:
        if case.name == name:
            return case
    sys.exit("unknown case %r (see --list)" % name)


def run_in_namespaces(script, options, names, mark=INSIDE_MARK):
    """Runs `script OPTIONS NAME` for each case in a fresh mount+network
    namespace, with the environment variable `mark` telling it it is inside;
    returns the exit code."""
    failed = 0
    for name in names:
        cmd = ["unshare", "--mount", "--net", "--", sys.executable, os.path.abspath(script)]
        env = dict(os.environ, **{mark: "1"})
        if subprocess.run(cmd + options + [name], env=env).returncode != 0:
            failed += 1
    if len(names) > 1:
        print("%d passed, %d failed" % (len(names) - failed, failed))
    return 1 if failed else 0


def in_namespace(args):
    for name in args.cases:
        find_case(name)
    options = ["--binary", args.binary, "--certs", args.certs, "--wrapper", args.wrapper,
               "--ua-pattern", args.ua_pattern]
    options += ["--verbose"] * args.verbose + ["--keep"] * args.keep
    return run_in_namespaces(__file__, options, args.cases)


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--binary", help="the tq-submit program")
    p.add_argument("--certs", help="directory filled by tests/peers/make_certs.sh")
    p.add_argument("--wrapper", default="", help="command to prefix the program with, e.g. 'wine'")
    p.add_argument("--ua-pattern", default=DEFAULT_UA,
                   help="regex the whole User-Agent must match (default: %(default)s)")
    p.add_argument("-v", "--verbose", action="store_true", help="also print the program's stdout")
    p.add_argument("--keep", action="store_true",
                   help="keep the case's files (peer records, logs) after a pass")
    p.add_argument("--list", action="store_true", help="print the case names")
    p.add_argument("--list-slow", action="store_true", help="print the names of slow cases")
    p.add_argument("cases", nargs="*", metavar="CASE")
    args = p.parse_args(argv)
    if not (args.list or args.list_slow):
        if not (args.binary and args.certs and args.cases):
            p.error("--binary, --certs and at least one CASE are needed")
        args.binary = os.path.abspath(args.binary)
        args.certs = os.path.abspath(args.certs)
        for path in (args.binary, os.path.join(args.certs, "ca.pem")):
            if not os.path.exists(path):
                p.error("%s does not exist" % path)
    return args


def main(argv):
    args = parse_args(argv)
    if args.list or args.list_slow:
        for case in CASES:
            if args.list or case.slow:
                print(case.name)
        return 0
    if os.environ.get(INSIDE_MARK) == "1":
        return inside(args)
    return in_namespace(args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
