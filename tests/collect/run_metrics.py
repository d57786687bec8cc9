#!/usr/bin/env python3
"""End-to-end cases for tq-collect serve --metrics (and the witness's and the
mirror's --metrics options).

    run_metrics.py --collect PATH CASE [CASE ...]
    run_metrics.py --list        (lines: NAME TIMEOUT NEEDS_CERTS)

Each case in its own mount+network namespace, as harness.py runs them.
Every scrape is read by Debian's python3-prometheus-client parser, which
shares no code with tq-collect.
"""

import concurrent.futures
import http.client
import os
import socket
import sys
import threading
import time

import harness as h

METRICS_PORT = 9100
EXPOSITION = "text/plain; version=0.0.4; charset=utf-8"
DEBIAN_PACKAGES = "/usr/lib/python3/dist-packages"

DRIVER = h.Driver(__file__, __doc__, "tq-metrics", [
    h.Option("--collect", "the tq-collect program", required=True, exists=True),
])
case = DRIVER.case


# ---------------------------------------------------------------- helpers

def serve_with_metrics(ctx, port=METRICS_PORT):
    ctx.keygen()
    ctx.init()
    server = ctx.serve(extra=["--metrics", "127.0.0.1:%d" % port])
    h.wait_port(port, server.proc, server.log_path)
    return server


def prometheus_parser():
    """Debian's python3-prometheus-client, also from an interpreter other
    than Debian's (which does not search Debian's dist-packages)."""
    try:
        from prometheus_client.parser import text_string_to_metric_families
    except ImportError:
        if DEBIAN_PACKAGES in sys.path:
            raise h.Fail("python3-prometheus-client is not installed")
        sys.path.append(DEBIAN_PACKAGES)
        return prometheus_parser()
    return text_string_to_metric_families


class Scrape:
    """One scrape as the Prometheus parser reads it: samples by name and labels."""

    def __init__(self, ctx, text):
        text_string_to_metric_families = prometheus_parser()
        self.types, self.samples = {}, {}
        try:
            for family in text_string_to_metric_families(text):
                ctx.expect(family.documentation, "%s has no HELP text" % family.name)
                self.types[family.name] = family.type
                for s in family.samples:
                    self.samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
        except ValueError as exc:
            raise h.Fail("the scrape does not parse: %s\n%s" % (exc, text))

    def value(self, name, **labels):
        key = (name, tuple(sorted(labels.items())))
        if key not in self.samples:
            raise h.Fail("the scrape has no %s%r" % (name, labels))
        return self.samples[key]

    def labelled(self, name, label):
        return {dict(labels)[label]: v for (n, labels), v in self.samples.items()
                if n == name and label in dict(labels)}

    def buckets(self, name):
        found = [(float(dict(labels)["le"]), v) for (n, labels), v in self.samples.items()
                 if n == name + "_bucket"]
        return sorted(found)


def scrape(ctx, path="/metrics", port=METRICS_PORT):
    r = h.request("GET", path, port=port)
    ctx.require(r.status == 200, "GET %s on the metrics port: %r" % (path, r))
    ctx.expect(r.header("content-type") == EXPOSITION,
               "metrics Content-Type %r" % r.header("content-type"))
    return Scrape(ctx, r.body.decode("utf-8"))


HISTOGRAMS = ("tq_collect_batch_entries", "tq_collect_commit_duration_seconds",
              "tq_collect_request_duration_seconds")


def check_histograms(ctx, s, when):
    for name in HISTOGRAMS:
        ctx.require(s.types.get(name) == "histogram", "%s: %s is %r" % (when, name,
                                                                        s.types.get(name)))
        buckets = s.buckets(name)
        counts = [v for _, v in buckets]
        ctx.expect(counts == sorted(counts), "%s: %s buckets decrease: %r" % (when, name, buckets))
        ctx.expect(buckets and buckets[-1][0] == float("inf")
                   and buckets[-1][1] == s.value(name + "_count"),
                   "%s: %s +Inf bucket %r, count %r" % (when, name, buckets[-1:],
                                                        s.value(name + "_count")))


def wait_for_gauge(ctx, name, want, wait=5):
    deadline = time.monotonic() + wait
    while True:
        got = scrape(ctx).value(name)
        if got == want or time.monotonic() > deadline:
            return got
        time.sleep(0.05)


# ---------------------------------------------------------------- cases

@case(timeout=120)
def metrics_under_load(ctx):
    """Scrapes during concurrent registrations (new, repeated, the same new
    checksum twice at once, malformed bodies) stay consistent, and at rest the
    counters equal what the clients were answered."""
    serve_with_metrics(ctx)
    vkey = ctx.vkeys[ctx.path("log.key")]
    at_start = scrape(ctx)
    for kind in ("new", "repeated"):
        ctx.expect(at_start.value("tq_collect_registrations_total", kind=kind) == 0,
                   "registrations{kind=%s} before any: %r" % (kind, at_start.samples))
    ctx.expect(at_start.value("tq_collect_log_entries") == 0, "log size before any entry")

    fresh = [h.hexsum(b"metrics %d %s" % (n, os.urandom(8).hex().encode()))
             for n in range(400)]
    twice = fresh[:40]      # posted twice in the same rush
    again = fresh[40:140]   # posted once more after their first answer
    bad = [b'{"sha256":"xyz"}', b"{", b'{"sha256":"%s"}' % (b"a" * 63), b"", b"[]"] * 6
    jobs = [("POST", h.body_for(c)) for c in fresh] + [("POST", h.body_for(c)) for c in twice]
    jobs += [("BAD", body) for body in bad]
    jobs.sort(key=lambda job: hash(job[1]))

    seen, lock = {}, threading.Lock()
    stop = threading.Event()
    scrapes, scrape_errors = [], []

    def scraper():
        while not stop.is_set():
            try:
                scrapes.append(scrape(ctx))
            except Exception as exc:  # reported below; the load goes on
                scrape_errors.append(repr(exc))
                return
            time.sleep(0.02)

    def worker(share):
        conn = http.client.HTTPConnection("127.0.0.1", h.PORT, timeout=30)
        for _, body in share:
            r = h.request("POST", "/", body, conn=conn)
            with lock:
                seen[r.status] = seen.get(r.status, 0) + 1
        conn.close()

    watcher = threading.Thread(target=scraper)
    watcher.start()
    workers = 24
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        list(pool.map(worker, [jobs[i::workers] for i in range(workers)]))
        list(pool.map(worker, [[("POST", h.body_for(c)) for c in again[i::workers]]
                               for i in range(workers)]))
    stop.set()
    watcher.join()
    ctx.require(not scrape_errors, "a scrape during the load failed: %s" % scrape_errors[:1])
    ctx.expect(len(scrapes) >= 3, "only %d scrapes during the load" % len(scrapes))

    posts = len(fresh) + len(twice) + len(again)
    ctx.require(seen.get(200) == posts and seen.get(400) == len(bad) and
                sum(seen.values()) == posts + len(bad),
                "answers seen: %r (want %d x 200, %d x 400)" % (seen, posts, len(bad)))

    # While it ran: never more than was done, never going back.
    previous = None
    for n, s in enumerate(scrapes):
        check_histograms(ctx, s, "scrape %d during the load" % n)
        for name, labels in [("tq_collect_registrations_total", {"kind": "new"}),
                             ("tq_collect_batch_entries_sum", {})]:
            ctx.expect(s.value(name, **labels) <= len(fresh),
                       "scrape %d: %s %r of %d entries" % (n, name, s.value(name, **labels),
                                                           len(fresh)))
        if previous:
            for key, value in previous.samples.items():
                if key[0].endswith(("_total", "_count", "_bucket")):
                    ctx.expect(s.samples.get(key, 0) >= value,
                               "scrape %d: %s went back" % (n, key))
        previous = s

    # At rest: exactly what the clients saw.
    final = scrape(ctx)
    check_histograms(ctx, final, "the final scrape")
    want = {"tq_collect_registrations_total": ("counter", None),
            "tq_collect_http_responses_total": ("counter", None),
            "tq_collect_batches_total": ("counter", None),
            "tq_collect_log_entries": ("gauge", None),
            "tq_collect_database_size_bytes": ("gauge", None),
            "tq_collect_filesystem_free_bytes": ("gauge", None),
            "tq_collect_open_connections": ("gauge", None)}
    for name, (kind, _) in want.items():
        family = name[:-len("_total")] if name.endswith("_total") else name
        ctx.expect(final.types.get(family) == kind,
                   "%s is %r, want %s" % (name, final.types.get(family), kind))
    ctx.expect(final.value("tq_collect_registrations_total", kind="new") == len(fresh),
               "new registrations %r, made %d"
               % (final.value("tq_collect_registrations_total", kind="new"), len(fresh)))
    ctx.expect(final.value("tq_collect_registrations_total", kind="repeated")
               == len(twice) + len(again),
               "repeated registrations %r, made %d"
               % (final.value("tq_collect_registrations_total", kind="repeated"),
                  len(twice) + len(again)))
    codes = {code: int(v) for code, v in
             final.labelled("tq_collect_http_responses_total", "code").items()}
    ctx.expect(codes == {str(k): v for k, v in seen.items()},
               "responses by code %r, seen %r" % (codes, seen))
    batches = final.value("tq_collect_batches_total")
    ctx.expect(1 <= batches <= len(fresh), "%r batches for %d entries" % (batches, len(fresh)))
    for name in ("tq_collect_batch_entries_count", "tq_collect_commit_duration_seconds_count"):
        ctx.expect(final.value(name) == batches, "%s %r, batches %r"
                   % (name, final.value(name), batches))
    ctx.expect(final.value("tq_collect_batch_entries_sum") == len(fresh),
               "entries in batches %r" % final.value("tq_collect_batch_entries_sum"))
    ctx.expect(final.value("tq_collect_commit_duration_seconds_sum") > 0, "commits took no time")
    ctx.expect(final.value("tq_collect_request_duration_seconds_count") == sum(seen.values()),
               "request durations counted %r, answers %d"
               % (final.value("tq_collect_request_duration_seconds_count"), sum(seen.values())))

    db = ctx.path("log.db")
    on_disk = sum(os.stat(p).st_size for p in (db, db + "-wal") if os.path.exists(p))
    ctx.expect(final.value("tq_collect_database_size_bytes") == on_disk,
               "database bytes %r, on disk %d" % (final.value("tq_collect_database_size_bytes"),
                                                   on_disk))
    disk = os.statvfs(db)
    free = final.value("tq_collect_filesystem_free_bytes")
    ctx.expect(0 < free and abs(free - disk.f_bavail * disk.f_frsize) < 64 << 20,
               "free bytes %r, statvfs %d" % (free, disk.f_bavail * disk.f_frsize))
    cp = h.checkpoint(ctx, vkey)  # one more 200 on the service, after the final scrape
    ctx.expect(final.value("tq_collect_log_entries") == cp.size == len(fresh),
               "log size %r, /checkpoint %d" % (final.value("tq_collect_log_entries"), cp.size))

    # Connections: the load's are gone; idle ones held open are counted.
    ctx.expect(wait_for_gauge(ctx, "tq_collect_open_connections", 0) == 0,
               "open connections after the load")
    held = [socket.create_connection(("127.0.0.1", h.PORT)) for _ in range(3)]
    ctx.expect(wait_for_gauge(ctx, "tq_collect_open_connections", 3) == 3,
               "open connections with 3 held open")
    for s in held:
        s.close()
    ctx.expect(wait_for_gauge(ctx, "tq_collect_open_connections", 0) == 0,
               "open connections after closing them")


@case(timeout=60)
def metrics_listener(ctx):
    """/metrics only on its own listener; other paths and methods refused."""
    serve_with_metrics(ctx)
    r = h.request("GET", "/metrics")
    ctx.expect(r.status == 404, "GET /metrics on the public service: %r" % r)
    for method, path, status in [("GET", "/", 404), ("GET", "/checkpoint", 404),
                                 ("GET", "/metricsx", 404), ("POST", "/metrics", 405),
                                 ("HEAD", "/metrics", 405)]:
        r = h.request(method, path, body=b"" if method == "POST" else None, port=METRICS_PORT)
        ctx.expect(r.status == status, "%s %s on the metrics port: %r" % (method, path, r))
    s = scrape(ctx, "/metrics?x=1")
    # The 404 above was the service's one answer.
    ctx.expect(s.labelled("tq_collect_http_responses_total", "code") == {"404": 1},
               "responses %r" % s.labelled("tq_collect_http_responses_total", "code"))
    raw, closed = h.raw_exchange(b"GARBAGE\r\n\r\n", port=METRICS_PORT)
    ctx.expect(closed and b" 200 " not in raw, "garbage on the metrics port got %r" % raw)
    scrape(ctx)  # still serving


@case(timeout=60)
def metrics_idle_connections(ctx):
    """Connections left open without a request (anyone on the machine may
    open them) never turn a scrape away: before each scrape eight or more
    new idle ones are opened, and each scrape is answered."""
    serve_with_metrics(ctx)
    idle = []
    try:
        for attempt in range(5):
            for _ in range(8 + attempt * 4):
                idle.append(socket.create_connection(("127.0.0.1", METRICS_PORT), timeout=5))
            time.sleep(0.2)  # accepted by now
            try:
                r = h.request("GET", "/metrics", port=METRICS_PORT, timeout=5)
            except (OSError, http.client.HTTPException) as exc:
                r = exc
            ctx.expect(getattr(r, "status", None) == 200,
                       "scrape %d after %d idle connections: %r" % (attempt + 1, len(idle), r))
    finally:
        for s in idle:
            s.close()


@case(timeout=60)
def metrics_options(ctx):
    """A bad or busy --metrics address stops serve with a clear message."""
    ctx.keygen()
    ctx.init()
    busy = socket.socket()
    busy.bind(("127.0.0.1", METRICS_PORT))
    busy.listen()
    for value, code, message in [("127.0.0.1", 2, "--metrics"), ("127.0.0.1:99999", 2, "--metrics"),
                                 ("[::1", 2, "--metrics"),
                                 ("nie-ma-takiego:9100", 1, "--metrics"),
                                 ("127.0.0.1:%d" % METRICS_PORT, 1, "9100")]:
        r = ctx.tool(*ctx.serve_argv()[1:], "--metrics", value)
        err = r.stderr.decode("utf-8", "replace")
        ctx.expect(r.returncode == code and message in err,
                   "--metrics %s: exit %d, %r" % (value, r.returncode, err))
    busy.close()


@case(timeout=60)
def role_metrics_options(ctx):
    """witness --metrics and mirror --interval --metrics: a bad address is a
    usage error, a busy one stops the program with a message; the mirror's
    needs --interval."""
    _, vkey = ctx.keygen()
    r = ctx.tool("keygen", "--cosigner", "--origin", "swiadek.tq.example", "--key",
                 ctx.path("witness.key"))
    ctx.require(r.returncode == 0, "keygen --cosigner: %r" % r.stderr)
    witness = ["witness", "--db", ctx.path("witness.db"), "--key", ctx.path("witness.key"),
               "--listen", "127.0.0.1:7390", "--log", vkey.text]
    mirror = ["mirror", "--from", "http://127.0.0.1:7391/", "--vkey", vkey.text,
              "--db", ctx.path("copy.db")]
    busy = socket.socket()
    busy.bind(("127.0.0.1", METRICS_PORT))
    busy.listen()
    for argv, code, message in [
            (witness + ["--metrics", "127.0.0.1"], 2, "--metrics"),
            (witness + ["--metrics", "127.0.0.1:99999"], 2, "--metrics"),
            (witness + ["--metrics", "127.0.0.1:%d" % METRICS_PORT], 1, str(METRICS_PORT)),
            (mirror + ["--interval", "5", "--metrics", "[::1"], 2, "--metrics"),
            (mirror + ["--metrics", "127.0.0.1:9101"], 2, "--interval"),
            (mirror + ["--once", "--metrics", "127.0.0.1:9101"], 2, "--interval"),
            # The mirror's own fault, which its unit restarts.
            (mirror + ["--interval", "5", "--metrics", "127.0.0.1:%d" % METRICS_PORT], 4,
             str(METRICS_PORT))]:
        r = ctx.tool(*argv)
        err = r.stderr.decode("utf-8", "replace")
        ctx.expect(r.returncode == code and message in err,
                   "%s: exit %d, %r" % (" ".join(argv[-4:]), r.returncode, err))
    busy.close()


if __name__ == "__main__":
    sys.exit(DRIVER.main(sys.argv[1:]))
