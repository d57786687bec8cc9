#!/usr/bin/env python3
"""deploy/prometheus/tq-collect-*.rules.yml (one file per role) against real runs: each case runs
the roles (a log with its witnesses, a mirror), scrapes their metrics through
a healthy phase and a faulted one, and replays those scrapes through the
rules with Debian's `promtool test rules`: each alert must fire on its fault
and stay silent while all is well.

    run_alerts.py --collect PATH --promtool PATH CASE [CASE ...]
    run_alerts.py --list        (lines: NAME TIMEOUT NEEDS_CERTS)

The replay: each real scrape, taken every 0.5 s, stands for one of the 5 s
scrapes the README configures, so the run is replayed ten times slower and
the rules' minutes pass in seconds. Times in the samples (metrics named
*_timestamp_seconds) are moved onto the replay's clock and durations
(*_interval_seconds) stretched alike; every other value is as scraped. A
scrape that fails is `up` 0 and stale markers, as Prometheus records it.
Each case in its own mount+network namespace, as harness.py runs them.
"""

import bisect
import http.client
import http.server
import json
import os
import re
import subprocess
import sys
import threading
import time

import harness as h
import run_metrics as rm  # the Prometheus parser
import run_witnessed as rwd  # a witness that lies

# Each role's package ships its own file; the replays read them all, as a
# Prometheus watching every role would.
RULES = [os.path.join(h.DEPLOY, "prometheus", "%s.rules.yml" % role)
         for role in ("tq-collect-log", "tq-collect-witness", "tq-collect-mirror")]
SCRAPE_EVERY = 0.5    # seconds between two real scrapes
REPLAY_INTERVAL = 5   # seconds each stands for in the replay
STRETCH = REPLAY_INTERVAL / SCRAPE_EVERY
LOG_METRICS = 9100
WITNESS_METRICS = (9101, 9102)
MIRROR_METRICS = 9103
LOG_JOB, WITNESS_JOB, MIRROR_JOB = "tq-collect", "tq-collect-witness", "tq-collect-mirror"

DRIVER = h.Driver(__file__, __doc__, "tq-alerts", [
    h.Option("--collect", "the tq-collect program", required=True, exists=True),
    h.Option("--promtool", "Prometheus' promtool (Debian: prometheus)"),
])
case = DRIVER.case


def promtool(ctx, *argv):
    try:
        return subprocess.run([ctx.args.promtool or "promtool"] + list(argv),
                              capture_output=True, timeout=120)
    except FileNotFoundError:
        raise h.Fail("promtool is not installed (Debian: prometheus)")
# ---------------------------------------------------------------- the rules

def yaml_module():
    """Debian's python3-yaml, also from an interpreter other than Debian's."""
    try:
        import yaml
    except ImportError:
        if rm.DEBIAN_PACKAGES in sys.path:
            raise h.Fail("python3-yaml is not installed")
        sys.path.append(rm.DEBIAN_PACKAGES)
        return yaml_module()
    return yaml


def alert_rules():
    """alert name -> (its group, its rule) as the rules files have them."""
    groups = []
    for path in RULES:
        with open(path) as f:
            groups += yaml_module().safe_load(f)["groups"]
    return {rule["alert"]: (group["name"], rule) for group in groups for rule in group["rules"]
            if "alert" in rule}


def fired(rule, labels):
    """The alert as promtool reports it for a series with `labels`: the
    rule's labels added, its annotations filled in (they use $labels only)."""
    annotations = {}
    for key, text in rule.get("annotations", {}).items():
        filled = re.sub(r"\{\{ \$labels\.(\w+) \}\}", lambda m: labels[m.group(1)], text)
        if "{{" in filled:
            raise h.Fail("%s: an annotation with more than $labels: %r" % (rule["alert"], text))
        annotations[key] = filled
    return {"exp_labels": dict(labels, **rule.get("labels", {})),
            "exp_annotations": annotations}


# ---------------------------------------------------------------- scraping

class Target:
    def __init__(self, job, port):
        self.job, self.port = job, port
        self.labels = {"job": job, "instance": "127.0.0.1:%d" % port}


def scrape_samples(port):
    """{(name, labels): value} of one scrape, or None when it fails (as for Prometheus)."""
    try:
        r = h.request("GET", "/metrics", port=port, timeout=2)
    except (OSError, http.client.HTTPException):
        return None
    if r.status != 200:
        return None
    samples = {}
    for family in rm.prometheus_parser()(r.body.decode("utf-8")):
        for s in family.samples:
            samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return samples


class Recorder:
    """Scrapes every target each SCRAPE_EVERY seconds on a thread of its own
    and keeps each round with its wall-clock time; phases are named rounds."""

    def __init__(self, ctx, targets):
        self.ctx, self.targets = ctx, targets
        self.rounds = []   # (wall time, [samples or None, one per target])
        self.phases = {}   # name -> index of its first round
        self.cond = threading.Condition()
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        due = time.monotonic()
        while True:
            with self.cond:
                if self.stopping:
                    return
            wall = time.time()
            got = [scrape_samples(t.port) for t in self.targets]
            with self.cond:
                self.rounds.append((wall, got))
                self.cond.notify_all()
            due = max(due + SCRAPE_EVERY, time.monotonic())
            time.sleep(max(0.0, due - time.monotonic()))

    def phase(self, name, rounds):
        """Names the rounds from now on `name` and waits for `rounds` of them."""
        with self.cond:
            first = self.phases[name] = len(self.rounds)
            self.ctx.require(self.cond.wait_for(lambda: len(self.rounds) >= first + rounds,
                                                timeout=rounds * SCRAPE_EVERY * 4 + 30),
                             "the scrapes fell behind in phase %s" % name)

    def until(self, name, seen, rounds, wait=60):
        """Waits, within phase `name`, for a round whose samples satisfy `seen`
        (one per target), then for `rounds` more: for what the program reaches
        in its own time, which a loaded machine can stretch."""
        with self.cond:
            first = self.phases[name]
            self.ctx.require(self.cond.wait_for(
                lambda: any(seen(got) for _, got in self.rounds[first:]), timeout=wait),
                "phase %s: not seen in %d s" % (name, wait))
            last = len(self.rounds)
            self.ctx.require(self.cond.wait_for(lambda: len(self.rounds) >= last + rounds,
                                                timeout=rounds * SCRAPE_EVERY * 4 + 30),
                             "the scrapes fell behind in phase %s" % name)

    def end(self, name):
        """The last round of phase `name` (the one before the next phase or the end)."""
        first = self.phases[name]
        later = [i for i in self.phases.values() if i > first]
        return (min(later) if later else len(self.rounds)) - 1

    def stop(self):
        with self.cond:
            self.stopping = True
        self.thread.join()


# ---------------------------------------------------------------- the replay

def replay_time(wall, walls):
    """Replay seconds for a wall-clock time, through the rounds' own times."""
    i = bisect.bisect_right(walls, wall)
    if i == 0:
        return (wall - walls[0]) * STRETCH
    if i == len(walls):
        return (len(walls) - 1) * REPLAY_INTERVAL + (wall - walls[-1]) * STRETCH
    a, b = walls[i - 1], walls[i]
    return (i - 1 + (wall - a) / (b - a)) * REPLAY_INTERVAL


def replay_value(name, value, walls):
    if name.endswith("_timestamp_seconds"):
        return replay_time(value, walls)
    if name.endswith("_interval_seconds"):
        return value * STRETCH
    return value


def series_name(name, labels):
    quoted = ",".join('%s="%s"' % (k, v.replace("\\", "\\\\").replace('"', '\\"'))
                      for k, v in sorted(labels.items()))
    return "%s{%s}" % (name, quoted)


def input_series(recorder):
    """Every scraped sample as promtool's input series, one value per round."""
    walls = [wall for wall, _ in recorder.rounds]
    series = []
    for n, target in enumerate(recorder.targets):
        taken = [got[n] for _, got in recorder.rounds]
        series.append({"series": series_name("up", target.labels),
                       "values": " ".join("0" if s is None else "1" for s in taken)})
        keys = sorted({key for s in taken if s for key in s})
        for name, labels in keys:
            values, seen = [], False
            for s in taken:
                if s is not None and (name, labels) in s:
                    seen = True
                    values.append(repr(float(replay_value(name, s[(name, labels)], walls))))
                else:
                    values.append("stale" if seen else "_")
            series.append({"series": series_name(name, dict(labels, **target.labels)),
                           "values": " ".join(values)})
    return series


class Replay:
    """What the alerts must be at chosen rounds of a recorded run."""

    def __init__(self, ctx, name):
        self.ctx, self.name = ctx, name
        self.rules = alert_rules()
        self.checks = []

    def at(self, round_index, firing=(), silent=()):
        """At `round_index`: each alert of `firing` (a name, or (name, target,
        extra labels)) fires for that target alone; each of `silent` is quiet."""
        expected = {}
        for item in firing:
            alert, target, extra = item
            self.ctx.require(alert in self.rules, "no alert %s in the rules" % alert)
            labels = dict(target.labels, alertname=alert, **extra)
            expected.setdefault(alert, []).append(fired(self.rules[alert][1], labels))
        for alert in silent:
            self.ctx.require(alert in self.rules, "no alert %s in the rules" % alert)
            expected.setdefault(alert, [])
        for alert, alerts in expected.items():
            self.checks.append({"eval_time": "%ds" % (round_index * REPLAY_INTERVAL),
                                "alertname": alert, "exp_alerts": alerts})

    def quiet_through(self, first, last, groups):
        """Every alert of `groups` silent every 30 replay seconds from round `first` to `last`."""
        alerts = [a for a, (g, _) in self.rules.items() if g in groups]
        for r in range(first, last + 1, 6):
            self.at(r, silent=alerts)
        self.at(last, silent=alerts)

    def check(self, recorder):
        """Runs promtool on the recorded run; a failure is the case's finding."""
        test = {"rule_files": RULES,
                "evaluation_interval": "%ds" % REPLAY_INTERVAL,
                "tests": [{"name": self.name, "interval": "%ds" % REPLAY_INTERVAL,
                           "input_series": input_series(recorder),
                           "alert_rule_test": self.checks}]}
        path = self.ctx.write("%s.promtool.yml" % self.name, json.dumps(test, indent=1).encode())
        r = promtool(self.ctx, "test", "rules", path)
        out = (r.stdout + r.stderr).decode("utf-8", "replace")
        self.ctx.expect(r.returncode == 0, "promtool test rules %s (%d checks):\n%s"
                        % (self.name, len(self.checks), out[-6000:]))


# ---------------------------------------------------------------- load

class Registrations:
    """A few clients posting fresh checksums at a steady pace, whatever the
    answers; counts them by status."""

    def __init__(self, ctx, clients=2, every=0.05, tag="alerts"):
        self.ctx, self.every, self.tag = ctx, every, tag
        self.statuses = {}
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self.client, args=(n,), daemon=True)
                        for n in range(clients)]
        for t in self.threads:
            t.start()

    def client(self, n):
        count = 0
        while not self.stopping.wait(self.every):
            count += 1
            digest = h.hexsum(("%s %d %d %s" % (self.tag, n, count, self.ctx.tmp)).encode())
            try:
                status = h.post(digest, timeout=5).status
            except (OSError, http.client.HTTPException):
                status = "no answer"
            with self.lock:
                self.statuses[status] = self.statuses.get(status, 0) + 1

    def wait_for(self, status, wait=30):
        """Until some registration is answered `status`."""
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            with self.lock:
                if self.statuses.get(status):
                    return True
            time.sleep(0.05)
        return False

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join()
        return dict(self.statuses)


# ---------------------------------------------------------------- the rules alone

@case(timeout=60)
def check_rules(ctx):
    """promtool's own check of the rules files; every alert says its severity."""
    r = promtool(ctx, "check", "rules", *RULES)
    ctx.expect(r.returncode == 0, "promtool check rules: %s%s" % (r.stdout.decode(),
                                                                 r.stderr.decode()))
    for alert, (_, rule) in alert_rules().items():
        ctx.expect(rule.get("labels", {}).get("severity") in ("warning", "critical"),
                   "%s has no severity" % alert)


RULE_CASES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "alert_rules.test.yml")


@case(timeout=60)
def rule_cases(ctx):
    """`promtool test rules` on made-up series (alert_rules.test.yml): the
    edges no real run reaches in time, such as a witness an hour fast; every
    alert but the mirror's and its copy's (replayed from real runs) has its
    cases there."""
    r = promtool(ctx, "test", "rules", RULE_CASES)
    ctx.expect(r.returncode == 0, "promtool test rules %s:\n%s%s" % (
        RULE_CASES, r.stdout.decode(), r.stderr.decode()))
    with open(RULE_CASES) as f:
        tested = {check["alertname"] for test in yaml_module().safe_load(f)["tests"]
                  for check in test.get("alert_rule_test", [])}
    # The mirror's alerts are replayed from real runs (mirror_faults).
    untested = set(alert_rules()) - tested - set(MIRROR_ALERTS) - {"TqCollectCopyDown"}
    ctx.expect(not untested, "alerts without a case in %s: %s" % (RULE_CASES, sorted(untested)))


# ---------------------------------------------------------------- the log

LOG_ALERTS = ("TqCollectLogDown", "TqCollectRegistrationsFailing", "TqCollectDiskLow",
              "TqCollectCosignedCheckpointStale", "TqCollectWitnessReportsLargerLog",
              "TqCollectWitnessMarginLost")


def serve_log(ctx, db, witnesses=(), quorum=None):
    server = h.serve_witnessed(ctx, witnesses, quorum, db=db,
                               extra=["--metrics", "127.0.0.1:%d" % LOG_METRICS])
    h.wait_port(LOG_METRICS, server.proc, server.log_path)
    return server


def start_witness(ctx, witness, metrics_port):
    """`tq-collect witness --metrics` in place of run_witnessed.py's plain start."""
    cmd = [ctx.args.collect, "witness", "--db", witness.db, "--key", witness.key_path,
           "--listen", "127.0.0.1:%d" % witness.port, "--log", witness.log_vkey.text,
           "--metrics", "127.0.0.1:%d" % metrics_port]
    witness.server = ctx.start("witness", cmd, witness.port)
    h.wait_port(metrics_port, witness.server.proc, witness.server.log_path)


def witnessed_log(ctx, quorum=2, third=False):
    """A log on a roomy tmpfs with two witnesses that show their metrics
    (and a third that does not)."""
    _, ctx.vkey = ctx.keygen()
    witnesses = [h.Witness(ctx, n + 1, port, ctx.vkey)
                 for n, port in enumerate(h.WITNESS_PORTS)]
    for witness, port in zip(witnesses, WITNESS_METRICS):
        start_witness(ctx, witness, port)
    if third:
        witnesses.append(h.Witness(ctx, 3, h.THIRD_WITNESS_PORT, ctx.vkey).start())
    server = serve_log(ctx, os.path.join(h.small_disk(ctx, "roomy", "4g"), "log.db"),
                       witnesses, quorum)
    return server, witnesses


def sample(recorder, round_index, target, name, **labels):
    """A sample of one round's scrape of `target`; None when it is not there."""
    got = recorder.rounds[round_index][1][recorder.targets.index(target)]
    return (got or {}).get((name, tuple(sorted(labels.items()))))


@case(timeout=180)
def log_healthy(ctx):
    """A log with two witnesses under steady registrations, then quiet: no
    alert of the log's fires at any point."""
    server, witnesses = witnessed_log(ctx)
    log = Target(LOG_JOB, LOG_METRICS)
    seen_by = [Target(WITNESS_JOB, port) for port in WITNESS_METRICS]
    recorder = Recorder(ctx, [log] + seen_by)
    load = Registrations(ctx)
    recorder.phase("registrations", 40)
    statuses = load.stop()
    recorder.phase("quiet", 16)
    recorder.stop()
    ctx.require(set(statuses) == {200} and statuses[200] > 100,
                "the healthy run's registrations were answered %r" % statuses)
    replay = Replay(ctx, "log_healthy")
    replay.quiet_through(0, recorder.end("quiet"), ["tq-collect-log", "tq-collect-witness"])
    replay.check(recorder)
    # At rest the log and both witnesses show the same cosigned size.
    last = recorder.end("quiet")
    size = sample(recorder, last, log, "tq_collect_log_entries")
    ctx.expect(size == statuses[200] and
               sample(recorder, last, log, "tq_collect_cosigned_checkpoint_entries") == size,
               "the log's entries %r and cosigned entries %r at rest, %d registered" % (
                   size, sample(recorder, last, log, "tq_collect_cosigned_checkpoint_entries"),
                   statuses[200]))
    for target in seen_by:
        cosigned = sample(recorder, last, target, "tq_collect_witness_cosigned_entries",
                          origin=h.ORIGIN)
        answered = sample(recorder, last, target, "tq_collect_witness_http_responses_total",
                          code="200")
        ctx.expect(cosigned == size and answered and answered >= 2,
                   "witness %s shows cosigned %r after %r answers 200, the log %r"
                   % (target.labels["instance"], cosigned, answered, size))
    ctx.expect(server.stop() == 0, "serve exit after SIGTERM")


@case(timeout=180)
def witness_stopped(ctx):
    """One witness of two (quorum 2) stops while registrations go on: the
    receipts keep coming, but no checkpoint is cosigned any more."""
    server, witnesses = witnessed_log(ctx)
    log = Target(LOG_JOB, LOG_METRICS)
    running, stopped = [Target(WITNESS_JOB, port) for port in WITNESS_METRICS]
    recorder = Recorder(ctx, [log, running, stopped])
    load = Registrations(ctx)
    recorder.phase("healthy", 10)
    ctx.expect(witnesses[1].server.stop() == 0, "witness exit after SIGTERM")
    recorder.phase("stopped", 30)
    statuses = load.stop()
    recorder.stop()
    ctx.require(set(statuses) == {200}, "registrations were answered %r" % statuses)
    replay = Replay(ctx, "witness_stopped")
    replay.at(recorder.end("healthy"), silent=LOG_ALERTS + ("TqCollectWitnessDown",))
    # Two witnesses of quorum 2: with one down there is no spare either.
    replay.at(recorder.end("stopped"),
              firing=[("TqCollectCosignedCheckpointStale", log, {}),
                      ("TqCollectWitnessMarginLost", log, {}),
                      ("TqCollectWitnessDown", stopped, {})],
              silent=[a for a in LOG_ALERTS if a not in ("TqCollectCosignedCheckpointStale",
                                                         "TqCollectWitnessMarginLost")])
    replay.check(recorder)
    ctx.expect(server.stop() == 0, "serve exit after SIGTERM")


@case(timeout=180)
def witness_larger(ctx):
    """One witness of two (quorum 1) starts saying it holds a larger log:
    an alarm at once, while the other witness cosigns on and every
    registration is answered."""
    server, witnesses = witnessed_log(ctx, quorum=1)
    log = Target(LOG_JOB, LOG_METRICS)
    recorder = Recorder(ctx, [log])
    load = Registrations(ctx)
    recorder.phase("healthy", 10)
    ctx.expect(witnesses[1].server.stop() == 0, "witness exit after SIGTERM")
    hostile = rwd.HostileWitness(witnesses[1], "larger")
    try:
        recorder.phase("larger", 16)
    finally:
        statuses = load.stop()
        recorder.stop()
        hostile.close()
    ctx.require(set(statuses) == {200}, "registrations were answered %r" % statuses)
    replay = Replay(ctx, "witness_larger")
    replay.at(recorder.end("healthy"), silent=LOG_ALERTS)
    # (The margin is lost too, one of two refusing at quorum 1, once its
    # minute's hold has passed: witness_margin's case.)
    replay.at(recorder.end("larger"), firing=[("TqCollectWitnessReportsLargerLog", log, {})],
              silent=[a for a in LOG_ALERTS if a not in ("TqCollectWitnessReportsLargerLog",
                                                         "TqCollectWitnessMarginLost")])
    replay.check(recorder)
    ctx.expect(server.stop() == 0, "serve exit after SIGTERM")


@case(timeout=180)
def witness_margin(ctx):
    """Three witnesses, quorum 2, under steady registrations; the third
    stops. The quorum still cosigns, so nothing is stale, but no witness is
    left to spare: the margin alert fires, and the log's metrics name the
    witness down, its failures by kind (each shown as 0 from the start) and
    its last success, frozen on the log's clock."""
    server, witnesses = witnessed_log(ctx, quorum=2, third=True)
    log = Target(LOG_JOB, LOG_METRICS)
    recorder = Recorder(ctx, [log])
    load = Registrations(ctx)
    recorder.phase("healthy", 12)
    down = witnesses[2]
    ctx.expect(down.server.stop() == 0, "witness exit after SIGTERM")
    stopped_at = time.time()
    recorder.phase("one down", 30)
    statuses = load.stop()
    recorder.stop()
    ctx.require(set(statuses) == {200}, "registrations were answered %r" % statuses)
    replay = Replay(ctx, "witness_margin")
    replay.at(recorder.end("healthy"), silent=LOG_ALERTS)
    replay.at(recorder.end("one down"), firing=[("TqCollectWitnessMarginLost", log, {})],
              silent=[a for a in LOG_ALERTS if a != "TqCollectWitnessMarginLost"])
    replay.check(recorder)

    first, healthy, last = 0, recorder.end("healthy"), recorder.end("one down")
    name = down.key.name
    ctx.expect(sample(recorder, last, log, "tq_collect_witnesses") == 3 and
               sample(recorder, last, log, "tq_collect_witness_quorum") == 2,
               "witnesses %r, quorum %r" % (sample(recorder, last, log, "tq_collect_witnesses"),
                                            sample(recorder, last, log,
                                                   "tq_collect_witness_quorum")))
    for kind in ("timeout", "network", "http_4xx", "http_5xx", "http_other", "bad_reply",
                 "refused", "clock", "local"):
        ctx.expect(sample(recorder, first, log, "tq_collect_witness_failures_total",
                          witness=name, kind=kind) == 0,
                   "failures of kind %s at the start: %r" % (kind, sample(
                       recorder, first, log, "tq_collect_witness_failures_total", witness=name,
                       kind=kind)))
    for w in witnesses:
        up = [sample(recorder, r, log, "tq_collect_witness_up", witness=w.key.name)
              for r in (healthy, last)]
        ctx.expect(up == ([1, 0] if w is down else [1, 1]),
                   "%s up before and after the stop: %r" % (w.key.name, up))
    refused = sample(recorder, last, log, "tq_collect_witness_failures_total", witness=name,
                     kind="network")
    ctx.expect(refused and refused >= 5,
               "the stopped witness's network failures: %r" % refused)
    succeeded = sample(recorder, last, log, "tq_collect_witness_last_success_timestamp_seconds",
                       witness=name)
    others = sample(recorder, last, log, "tq_collect_witness_last_success_timestamp_seconds",
                    witness=witnesses[0].key.name)
    ctx.expect(succeeded and stopped_at - 10 < succeeded <= stopped_at and
               others > stopped_at + 5,
               "last successes: the stopped witness %r (stopped at %.1f), another %r"
               % (succeeded, stopped_at, others))
    ctx.expect(server.stop() == 0, "serve exit after SIGTERM")


@case(timeout=180)
def disk_errors_down(ctx):
    """A log on a small disk: the disk alert before anything fails; the disk
    filled, registrations answered 503; the log stopped, its scrapes fail."""
    small = h.small_disk(ctx, "small", "64m")
    ctx.keygen()
    server = serve_log(ctx, os.path.join(small, "log.db"))
    log = Target(LOG_JOB, LOG_METRICS)
    recorder = Recorder(ctx, [log])
    load = Registrations(ctx)
    recorder.phase("small disk", 20)
    h.fill_disk(os.path.join(small, "filler"))
    # The write-ahead log's free pages take the first few registrations.
    ctx.require(load.wait_for(503), "no registration failed with the disk full")
    recorder.phase("full disk", 36)
    statuses = load.stop()
    server.kill()
    recorder.phase("down", 18)
    recorder.stop()
    ctx.require(statuses.get(503, 0) > 20 and statuses.get(200, 0) > 20,
                "registrations were answered %r" % statuses)
    replay = Replay(ctx, "disk_errors_down")
    disk_low = ("TqCollectDiskLow", log, {})
    replay.at(recorder.end("small disk"), firing=[disk_low],
              silent=[a for a in LOG_ALERTS if a != "TqCollectDiskLow"])
    replay.at(recorder.end("full disk"),
              firing=[disk_low, ("TqCollectRegistrationsFailing", log, {})],
              silent=["TqCollectLogDown"])
    replay.at(recorder.end("down"), firing=[("TqCollectLogDown", log, {})])
    replay.check(recorder)


# ---------------------------------------------------------------- the mirror

MIRROR_ALERTS = ("TqCollectMirrorDown", "TqCollectMirrorLogLied", "TqCollectMirrorFailing",
                 "TqCollectMirrorBehind")
FRONT_PORT = h.PORT + 1
FORK_PORT = h.PORT + 2


class Front:
    """A plain HTTP front for the log, as nginx is: forwards each GET to the
    port `upstream` (502 when nothing answers there); while held, it keeps
    each request waiting and answers it 503 once released."""

    def __init__(self, port, upstream):
        front = self
        self.upstream = upstream
        self.released = threading.Event()
        self.released.set()

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                status, body = front.answer(self.path)
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def answer(self, path):
        if not self.released.is_set():
            self.released.wait()
            return 503, b""
        try:
            r = h.request("GET", path, port=self.upstream, timeout=10)
        except (OSError, http.client.HTTPException):
            return 502, b""
        return r.status, r.body

    def hold(self):
        self.released.clear()

    def release(self):
        self.released.set()

    def close(self):
        self.release()
        self.server.shutdown()
        self.server.server_close()


@case(timeout=300)
def mirror_faults(ctx):
    """A mirror following a log through its front: while it keeps up, no
    alert; the log stopped, the mirror fails and falls behind; back, all
    quiet; a step that hangs, behind only; a fork under the log's key, the
    lie at once, and the mirror, still up, goes down only once stopped."""
    _, vkey = ctx.keygen()
    log = ctx.serve()
    os.makedirs(ctx.path("fork"))  # away from the log's record, which would refuse it
    fork = ctx.serve(db="fork/log.db", port=FORK_PORT)
    h.register_many(ctx, vkey, 3, "fork", port=FORK_PORT)
    front = Front(FRONT_PORT, h.PORT)
    mirror = ctx.start("mirror", [
        ctx.args.collect, "mirror", "--from", "http://127.0.0.1:%d" % FRONT_PORT,
        "--vkey", vkey.text, "--db", ctx.path("copy.db"), "--interval", "1",
        "--metrics", "127.0.0.1:%d" % MIRROR_METRICS], MIRROR_METRICS)
    target = Target(MIRROR_JOB, MIRROR_METRICS)
    recorder = Recorder(ctx, [target])
    load = Registrations(ctx, clients=1, every=0.1, tag="mirrored")
    try:
        recorder.phase("healthy", 20)
        ctx.expect(log.stop() == 0, "serve exit after SIGTERM")
        recorder.phase("log down", 24)
        log = ctx.serve()
        recorder.phase("back", 16)
        front.hold()
        recorder.phase("hung", 24)
        front.upstream = FORK_PORT
        front.release()
        recorder.phase("fork", 2)
        lied = ("tq_collect_mirror_steps_total", (("outcome", "lied"),))
        recorder.until("fork", lambda got: (got[0] or {}).get(lied, 0) > 0, 6)
        # The fork phase ends before the mirror is told to stop: rounds
        # scraped while it stops (slowly, on a loaded machine) find it gone.
        recorder.phase("stopping", 0)
        status = mirror.stop()
        recorder.phase("stopped", 16)
    finally:
        load.stop()
        recorder.stop()
        front.close()
    ctx.expect(status == 1 and "dowody zapisano" in mirror.log(),
               "the mirror that found a fork: exit %r\n%s" % (status, mirror.log()))
    back = recorder.end("back")
    copied = sample(recorder, back, target, "tq_collect_mirror_copy_entries")
    ctx.expect(copied and copied == sample(recorder, back, target,
                                           "tq_collect_mirror_log_entries"),
               "caught up again, the copy %r and the log %r" % (
                   copied, sample(recorder, back, target, "tq_collect_mirror_log_entries")))

    replay = Replay(ctx, "mirror_faults")
    replay.quiet_through(0, recorder.end("healthy"), ["tq-collect-mirror"])
    replay.at(recorder.end("log down"), firing=[("TqCollectMirrorFailing", target, {}),
                                                ("TqCollectMirrorBehind", target, {})],
              silent=["TqCollectMirrorLogLied", "TqCollectMirrorDown"])
    replay.at(back, silent=MIRROR_ALERTS)
    replay.at(recorder.end("hung"), firing=[("TqCollectMirrorBehind", target, {})],
              silent=["TqCollectMirrorFailing", "TqCollectMirrorLogLied", "TqCollectMirrorDown"])
    replay.at(recorder.end("fork"),
              firing=[("TqCollectMirrorLogLied", target, {"outcome": "lied"})],
              silent=["TqCollectMirrorDown"])
    replay.at(recorder.end("stopped"), firing=[("TqCollectMirrorDown", target, {})])
    replay.check(recorder)
    ctx.expect(fork.stop() == 0 and log.stop() == 0, "serve exit after SIGTERM")


if __name__ == "__main__":
    sys.exit(DRIVER.main(sys.argv[1:]))
