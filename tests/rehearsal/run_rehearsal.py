#!/usr/bin/env python3
"""The README's rehearsal ("A whole test deployment with a private CA"), run
as written under a real systemd: the packages built with the README's test
URL, a Debian 12 root file system (build-root.sh) booted by
`systemd-nspawn -b` on a private network, and every block the README marks
`<!-- rehearsal: NAME -->` run as root inside it, in the README's order,
with the checks a person would make between them. The takeover runs every
shell block of "Taking over as the log" as it stands, whatever it holds.

  run_rehearsal.py --source TREE --work DIR [--cmake CMAKE --cpack CPACK]

Each step is a row; a step that fails is reported with its output and the
next ones still run, so one run names every stale step."""

import argparse
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

# The README's marked blocks, in the order they run.
BLOCKS = ("install", "ca", "keys", "env", "nginx", "prometheus", "start", "submit",
          "witness-stop", "witness-start", "restart", "typo", "typo-mend", "checks",
          "lose-log")
TAKEOVER_HEADING = "**Taking over as the log**"
AFTER_TAKEOVER = "after-takeover"
UNITS = ("tq-collect-witness", "tq-collect", "tq-collect-mirror", "tq-collect-copy")
MACHINE = "tq-rehearsal"
# tq-submit's questions and a person's answers: the contest, sending, and
# Enter to close. Each is typed once its question is shown, as tq-submit
# drops what a read brought beyond the answer.
SUBMIT_ANSWERS = (("Czy to poprawny konkurs? [t/N] > ", "t\n"),
                  ("Czy wysłać przez Internet? [t/N] > ", "t\n"),
                  ("Aby zakończyć pracę programu naciśnij enter", "\n"))
MARKER = re.compile(r"^\s*<!-- rehearsal: ([a-z-]+) -->\s*$")
FENCE = re.compile(r"^(\s*)```(\w*)\s*$")


# ---------------------------------------------------------------- the README

def shell_blocks(lines, start):
    """(index after it, its text) of the ```sh block opening at or after START
    (only blank lines before it), dedented by its fence's indent."""
    at = start
    while at < len(lines) and not lines[at].strip():
        at += 1
    opening = FENCE.match(lines[at]) if at < len(lines) else None
    if not opening or opening.group(2) != "sh":
        return None
    indent = len(opening.group(1))
    body = []
    at += 1
    while at < len(lines) and not FENCE.match(lines[at]):
        body.append(lines[at][indent:] if lines[at][:indent].strip() == "" else lines[at])
        at += 1
    return at + 1, "\n".join(body) + "\n"


def readme_steps(readme):
    """{name: script} of the marked blocks, and the takeover's blocks as a list."""
    lines = readme.read_text().splitlines()
    marked = {}
    for index, line in enumerate(lines):
        found = MARKER.match(line)
        if found:
            block = shell_blocks(lines, index + 1)
            if block is None:
                raise SystemExit(f"README line {index + 1}: rehearsal marker "
                                 f"{found.group(1)!r} is not followed by a ```sh block")
            marked[found.group(1)] = block[1]
    takeover = []
    starts = [i for i, line in enumerate(lines) if line.startswith(TAKEOVER_HEADING)]
    if starts:
        at = starts[0]
        while at < len(lines) and not lines[at].startswith("#"):
            if MARKER.match(lines[at]):
                break
            opening = FENCE.match(lines[at])
            if opening and opening.group(2) == "sh":
                end, text = shell_blocks(lines, at)
                takeover.append(text)
                at = end
                continue
            at += 1
    return marked, takeover


def release_url(script):
    found = re.search(r"release\.sh\s+.*--url[ =](https://\S+)", script)
    if not found:
        raise SystemExit("README, rehearsal: release: no `release.sh --url https://...` line")
    return found.group(1)


# ---------------------------------------------------------------- rows

class Rows:
    def __init__(self):
        self.failed = []
        self.started = time.monotonic()

    def row(self, name, passed, detail=""):
        elapsed = time.monotonic() - self.started
        print(f"[{'ok' if passed else 'FAIL':4}] {elapsed:6.0f} s  {name}", flush=True)
        if not passed:
            self.failed.append(name)
            if detail:
                print(textwrap.indent(str(detail).rstrip()[-4000:], "         | "), flush=True)
        return passed


# ---------------------------------------------------------------- the packages

def build_packages(args, url, rows):
    """The five packages, made as scripts/release.sh makes them (Release,
    Debian's hardening flags, CPack) but from this tree and in a build folder
    kept between runs, so that a second run rebuilds only what changed."""
    build = args.work / "packages"
    build.mkdir(parents=True, exist_ok=True)
    # Without -g, as scripts/release.sh: the packages are stripped anyway.
    env = dict(os.environ, DEB_BUILD_MAINT_OPTIONS="hardening=+all",
               DEB_CXXFLAGS_MAINT_STRIP="-g")
    flags = {name: subprocess.run(["dpkg-buildflags", "--get", name], env=env, text=True,
                                  capture_output=True, check=True).stdout.strip()
             for name in ("CPPFLAGS", "CXXFLAGS", "LDFLAGS")}
    env["CXXFLAGS"] = f"{flags['CXXFLAGS']} {flags['CPPFLAGS']}"
    env["LDFLAGS"] = flags["LDFLAGS"]
    configure = [args.cmake, "-S", str(args.source), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                 "-DTQ_TESTS=OFF", f"-DTQ_COLLECTION_URL={url}"]
    if shutil.which("ccache"):
        configure += ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache", "-DCMAKE_C_COMPILER_LAUNCHER=ccache"]
    if shutil.which("ninja") and not (build / "Makefile").exists():
        configure += ["-G", "Ninja"]
    for old in build.glob("*.deb"):
        old.unlink()
    log = args.work / "packages.log"
    with log.open("w") as out:
        for step in (configure, [args.cmake, "--build", str(build), "-j", str(os.cpu_count() or 2)],
                     [args.cpack, "-G", "DEB", "--config", str(build / "CPackConfig.cmake")]):
            done = subprocess.run(step, cwd=build, env=env, stdout=out, stderr=subprocess.STDOUT)
            if done.returncode != 0:
                out.close()
                rows.row(f"the packages for {url}", False, log.read_text()[-4000:])
                return []
    debs = sorted(build.glob("*.deb"))
    rows.row(f"the packages for {url}: {', '.join(deb.name for deb in debs)}", len(debs) == 5)
    return debs


# ---------------------------------------------------------------- the machine

class Machine:
    """The root file system's overlay booted by systemd-nspawn, and commands
    run in it by nsenter (the container is not registered with machined:
    this machine's PID 1 need not be systemd)."""

    def __init__(self, root, work):
        self.work = work
        self.layers = work / "overlay"
        if self.layers.exists():
            subprocess.run(["umount", "-l", str(self.layers / "merged")], capture_output=True)
            shutil.rmtree(self.layers)
        for part in ("upper", "scratch", "merged"):
            (self.layers / part).mkdir(parents=True)
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                        f"lowerdir={root},upperdir={self.layers / 'upper'},"
                        f"workdir={self.layers / 'scratch'}", str(self.layers / "merged")],
                       check=True)
        self.root = self.layers / "merged"
        self.process = None
        self.leader = None

    def boot(self):
        console = (self.work / "console.log").open("w")
        env = dict(os.environ, SYSTEMD_NSPAWN_TMPFS_TMP="0")
        # Where this machine's cgroups are v1 or hybrid, systemd inside takes
        # the same layout; --keep-unit and --register=no keep nspawn from
        # asking a systemd or machined that may not be there.
        self.process = subprocess.Popen(
            ["systemd-nspawn", "--quiet", "--boot", "--directory", str(self.root),
             "--machine", MACHINE, "--private-network", "--register=no", "--keep-unit",
             "--console=pipe", "--resolv-conf=off", "--timezone=off", "--link-journal=no",
             # A server's limit (systemd's own default): nginx's main context asks 40000.
             "--rlimit=RLIMIT_NOFILE=524288"],
            stdin=subprocess.DEVNULL, stdout=console, stderr=subprocess.STDOUT, env=env,
            start_new_session=True)
        # Until systemd inside has made /run/systemd, systemctl says it is
        # offline: ask again.
        deadline = time.monotonic() + 180
        state = None
        while time.monotonic() < deadline and self.process.poll() is None:
            self.leader = self.leader or self.container_init()
            if self.leader:
                state = self.run("systemctl is-system-running --wait || true", timeout=120)
                if state.stdout.strip() in ("running", "degraded"):
                    return True, state.stdout + self.run("systemctl --failed --no-legend").stdout
            time.sleep(1)
        return False, (output(state) if state else "") + self.console()

    def container_init(self):
        """The container's PID 1: the child of nspawn's that runs systemd."""
        try:
            pids = subprocess.run(["pgrep", "-P", str(self.process.pid)], capture_output=True,
                                  text=True).stdout.split()
        except OSError:
            return None
        for pid in pids:
            try:
                if Path(f"/proc/{pid}/comm").read_text().strip() == "systemd":
                    return int(pid)
            except OSError:
                pass
        return None

    def console(self):
        return (self.work / "console.log").read_text(errors="replace")[-3000:]

    def command(self, script, cwd):
        return ["nsenter", "--target", str(self.leader), "--mount", "--uts", "--ipc", "--net",
                "--pid", "--root", "--wdns=/", "env", "-i",
                "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                "LANG=C.UTF-8", "HOME=/root", "TERM=dumb", "DEBIAN_FRONTEND=noninteractive",
                "bash", "-e", "-o", "pipefail", "-c", f"cd {cwd}\n{script}"]

    def run(self, script, answers=(), timeout=300, cwd="/root"):
        """SCRIPT by bash as root inside, -e and pipefail, from CWD; each of
        ANSWERS' (question, answer) typed when its question is shown."""
        if answers:
            return self.answering(self.command(script, cwd), answers, timeout)
        try:
            return subprocess.run(self.command(script, cwd), stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, timeout=timeout)
        except subprocess.TimeoutExpired as expired:
            return subprocess.CompletedProcess(script, 124, str(expired.stdout or ""),
                                               f"timed out after {timeout} s")

    @staticmethod
    def answering(command, answers, timeout):
        process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT)
        shown = b""
        typed = [0] * len(answers)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ready, _, _ = select.select([process.stdout], [], [], 0.5)
            if ready:
                chunk = os.read(process.stdout.fileno(), 65536)
                if not chunk:
                    break
                shown += chunk
            for index, (question, answer) in enumerate(answers):
                while shown.count(question.encode()) > typed[index]:
                    typed[index] += 1
                    try:
                        process.stdin.write(answer.encode())
                        process.stdin.flush()
                    except BrokenPipeError:
                        pass
        else:
            process.kill()
        status = process.wait()
        return subprocess.CompletedProcess(command, status, shown.decode(errors="replace"), "")

    def wait_for(self, script, timeout, every=2):
        """Runs SCRIPT until it succeeds or TIMEOUT passes; the last result."""
        deadline = time.monotonic() + timeout
        while True:
            done = self.run(script, timeout=60)
            if done.returncode == 0 or time.monotonic() > deadline:
                return done
            time.sleep(every)

    def stop(self):
        if self.process and self.process.poll() is None:
            # nspawn asks the container's systemd to power off on SIGTERM.
            os.kill(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        subprocess.run(["umount", "-l", str(self.root)], capture_output=True)


def output(done):
    return f"exit {done.returncode}\n{done.stdout}\n{done.stderr}"


def metric(text, name):
    """The value of the unlabelled sample NAME in a /metrics page, or None."""
    found = re.search(rf"^{re.escape(name)} (\S+)$", text, re.MULTILINE)
    return float(found.group(1)) if found else None


# ---------------------------------------------------------------- the rehearsal

def run_block(machine, rows, name, script, answers=(), timeout=300, cwd="/root"):
    done = machine.run(script, answers=answers, timeout=timeout, cwd=cwd)
    rows.row(f"README step {name!r} runs as written", done.returncode == 0, output(done))
    return done


def alerts(machine):
    """Prometheus' alerts: {name: state}."""
    done = machine.run("curl -sf http://127.0.0.1:9090/api/v1/alerts")
    try:
        return {alert["labels"]["alertname"]: alert["state"]
                for alert in json.loads(done.stdout)["data"]["alerts"]}
    except (ValueError, KeyError):
        return {}


def query(machine, expression):
    """Prometheus' instant query: {job: value} of its samples."""
    done = machine.run("curl -sf -G http://127.0.0.1:9090/api/v1/query "
                       f"--data-urlencode 'query={expression}'")
    try:
        return {sample["metric"].get("job", ""): sample["value"][1]
                for sample in json.loads(done.stdout)["data"]["result"]}
    except (ValueError, KeyError):
        return {}


def wait_query(machine, expression, predicate, timeout):
    deadline = time.monotonic() + timeout
    while True:
        now = query(machine, expression)
        if predicate(now) or time.monotonic() > deadline:
            return now
        time.sleep(3)


def wait_alert(machine, predicate, timeout):
    deadline = time.monotonic() + timeout
    while True:
        now = alerts(machine)
        if predicate(now) or time.monotonic() > deadline:
            return now
        time.sleep(3)


def receipt_number(text):
    found = re.search(r"Przyjęto zgłoszenie nr (\d+)", text)
    return int(found.group(1)) if found else None


def size_of(machine, host):
    done = machine.run(f"curl -sf --cacert /etc/tq-collect-ca.pem https://{host}/checkpoint")
    lines = done.stdout.splitlines()
    return lines[1] if done.returncode == 0 and len(lines) > 1 else None


def rehearse(machine, steps, takeover, debs, source, rows):
    release = machine.root / "root/release"
    release.mkdir(parents=True, exist_ok=True)
    for deb in debs:
        shutil.copy2(deb, release)

    run_block(machine, rows, "install", steps["install"])
    folders = machine.run("stat -c '%n %a %U' /etc/tq-collect /etc/tq-collect-witness "
                          "/etc/tq-collect-mirror /var/lib/tq-collect")
    rows.row("the packages made their folders: /etc's 0755 root, the log's state 0700 its own",
             folders.stdout.split("\n")[:4] == [
                 "/etc/tq-collect 755 root", "/etc/tq-collect-witness 755 root",
                 "/etc/tq-collect-mirror 755 root", "/var/lib/tq-collect 700 tq-collect"],
             output(folders))
    for name in ("ca", "keys", "env", "nginx", "prometheus"):
        run_block(machine, rows, name, steps[name])
    unknown = machine.run("curl -s -o /dev/null -w '%{http_code}' --resolve "
                          "unknown.test:80:127.0.0.1 http://unknown.test/ || true")
    rows.row("nginx answers nothing for a name it does not serve", unknown.stdout.strip() == "000",
             output(unknown))

    run_block(machine, rows, "start", steps["start"])
    active = machine.wait_for("for unit in " + " ".join(UNITS) +
                              "; do systemctl is-active --quiet $unit; done", timeout=60)
    states = machine.run("systemctl is-active " + " ".join(UNITS) + " || true")
    rows.row("the four units are active", active.returncode == 0,
             output(states) + machine.run("journalctl -n 40 --no-pager").stdout)

    first = run_block(machine, rows, "submit", steps["submit"], answers=SUBMIT_ANSWERS)
    first_number = receipt_number(first.stdout)
    rows.row("tq-submit's registration is answered OK! with a receipt",
             "OK!" in first.stdout and first_number is not None, output(first))
    copied = machine.wait_for(
        "test \"$(curl -sf --cacert /etc/tq-collect-ca.pem https://kopia.test/checkpoint | sed -n 2p)\""
        " = \"$(curl -sf --cacert /etc/tq-collect-ca.pem https://zgloszenia.test/checkpoint"
        " | sed -n 2p)\"", timeout=60)
    rows.row("the copy at kopia.test reaches the log's size", copied.returncode == 0, output(copied))
    jobs = {f"tq-collect{role}" for role in ("", "-witness", "-mirror", "-copy")}
    scraped = wait_query(machine, "up == 1", lambda up: jobs <= set(up), 60)
    rows.row("Prometheus scrapes the four roles' jobs", jobs <= set(scraped), scraped)
    manager = machine.wait_for("curl -sf http://127.0.0.1:9090/api/v1/alertmanagers | "
                               "grep -q 9093", timeout=30)
    rows.row("Prometheus sends to Alertmanager", manager.returncode == 0, output(manager))

    second = run_block(machine, rows, "witness-stop", steps["witness-stop"], answers=SUBMIT_ANSWERS)
    second_number = receipt_number(second.stdout)
    rows.row("a registration while the witness is down is answered OK!",
             "OK!" in second.stdout and second_number == (first_number or 0) + 1, output(second))
    said = machine.wait_for("journalctl -u tq-collect --no-pager | grep -q 'czeka na kontrasygnaty'",
                            timeout=30)
    rows.row("the log's journal names the silent witness", said.returncode == 0,
             machine.run("journalctl -u tq-collect -n 20 --no-pager").stdout)
    page = machine.run("curl -sf http://127.0.0.1:9180/metrics").stdout
    rows.row("the log's metrics: an entry not yet cosigned",
             (metric(page, "tq_collect_log_entries") or 0)
             > (metric(page, "tq_collect_cosigned_checkpoint_entries") or 0), page[-2000:])
    fired = wait_alert(machine, lambda now: now.get("TqCollectWitnessDown") == "firing", 150)
    rows.row("Prometheus fires TqCollectWitnessDown", fired.get("TqCollectWitnessDown") == "firing",
             fired)
    run_block(machine, rows, "witness-start", steps["witness-start"])
    back = machine.wait_for("journalctl -u tq-collect --no-pager | grep -q 'znów kontrasygnuje'",
                            timeout=60)
    rows.row("the log's journal says the witness cosigns again", back.returncode == 0,
             machine.run("journalctl -u tq-collect -n 20 --no-pager").stdout)
    cosigned = machine.wait_for(
        "page=$(curl -sf http://127.0.0.1:9180/metrics); "
        "test \"$(echo \"$page\" | sed -n 's/^tq_collect_log_entries //p')\" = "
        "\"$(echo \"$page\" | sed -n 's/^tq_collect_cosigned_checkpoint_entries //p')\"", timeout=60)
    rows.row("the log's metrics: every entry cosigned again", cosigned.returncode == 0,
             output(cosigned))
    witness_page = machine.run("curl -sf http://127.0.0.1:9181/metrics").stdout
    rows.row("the witness's metrics count its cosignatures for the log",
             re.search(r'^tq_collect_witness_cosigned_entries\{origin="zgloszenia\.test/2026"\} [1-9]',
                       witness_page, re.MULTILINE) is not None, witness_page[-2000:])
    cleared = wait_alert(machine, lambda now: "TqCollectWitnessDown" not in now, 90)
    rows.row("TqCollectWitnessDown ends", "TqCollectWitnessDown" not in cleared, cleared)

    run_block(machine, rows, "restart", steps["restart"])

    run_block(machine, rows, "typo", steps["typo"])
    time.sleep(4)  # four times the unit's RestartSec=
    state = machine.run("systemctl show -p ActiveState -p ExecMainStatus -p NRestarts tq-collect")
    rows.row("the typo: exit 2 and no restart", sorted(state.stdout.split()) ==
             ["ActiveState=failed", "ExecMainStatus=2", "NRestarts=0"], output(state))
    named = machine.run("journalctl -u tq-collect --no-pager | grep -c 2027-01-31")
    rows.row("the typo: the journal names the wrong value", named.returncode == 0, output(named))
    run_block(machine, rows, "typo-mend", steps["typo-mend"])
    mended = machine.run("systemctl is-active tq-collect && curl -sf http://127.0.0.1:8080/checkpoint")
    rows.row("the typo mended: the log serves", mended.returncode == 0, output(mended))

    run_block(machine, rows, "checks", steps["checks"], cwd="/root")

    # The takeover's folder: what the organisers hand over, and deploy/ as
    # "Taking over as the log" names it (a hand install from the tree, so the
    # hand unit's /usr/local/bin/tq-collect is the packaged program).
    kit = machine.root / "root/takeover"
    shutil.copytree(source / "deploy", kit / "deploy")
    shutil.copy2(machine.root / "etc/nginx/conf.d/tq-collect.conf", kit / "deploy/nginx/")
    run_block(machine, rows, "lose-log", steps["lose-log"])
    staged = machine.run("cp /etc/tq-collect/log.key /etc/tq-collect/log.vkey "
                         "/etc/tq-collect/tq-collect.env /root/lost-log/tq-collect-*.signed* "
                         "/root/takeover/ && ln -sf /usr/bin/tq-collect /usr/local/bin/tq-collect")
    rows.row("the takeover's folder: the log's key, record and env file", staged.returncode == 0,
             output(staged))
    rows.row("the README's takeover has shell blocks", bool(takeover))
    for index, script in enumerate(takeover, 1):
        run_block(machine, rows, f"takeover {index}/{len(takeover)}", script, cwd="/root/takeover")
    run_block(machine, rows, AFTER_TAKEOVER, steps[AFTER_TAKEOVER], cwd="/root/takeover")
    serving = machine.run("systemctl is-active tq-collect && ! systemctl is-active tq-collect-mirror"
                          " && ! systemctl is-active tq-collect-copy")
    rows.row("after the takeover the log's unit serves the copy; the mirror and copy are stopped",
             serving.returncode == 0,
             output(serving) + machine.run("journalctl -u tq-collect -n 15 --no-pager").stdout)
    third = machine.run("echo 'int main() { return 2; }' > trzecia.cpp && "
                        "SSL_CERT_FILE=/etc/tq-collect-ca.pem tq-submit trzecia.cpp",
                        answers=SUBMIT_ANSWERS)
    rows.row("a registration after the takeover gets the next number",
             "OK!" in third.stdout and second_number is not None
             and receipt_number(third.stdout) == second_number + 1, output(third))
    watched = wait_query(machine, "up == 1", lambda up: "tq-collect" in up, 60)
    rows.row("Prometheus scrapes the log after the takeover", "tq-collect" in watched, watched)
    time.sleep(20)  # past an evaluation round
    quiet = alerts(machine)
    rows.row("no alert after the takeover (none of the mirror's or the copy's)", not quiet, quiet)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", type=Path, required=True)
    parser.add_argument("--work", type=Path, required=True)
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--cpack", default="cpack")
    args = parser.parse_args()
    args.source = args.source.resolve()
    args.work = args.work.resolve()
    args.work.mkdir(parents=True, exist_ok=True)
    if os.geteuid() != 0:
        print("the rehearsal needs root (systemd-nspawn, overlay mounts): skipped")
        return 77
    for tool in ("systemd-nspawn", "nsenter", "debootstrap"):
        if not shutil.which(tool):
            print(f"the rehearsal needs {tool}: skipped")
            return 77

    rows = Rows()
    steps, takeover = readme_steps(args.source / "README.md")
    missing = [name for name in ("release", *BLOCKS, AFTER_TAKEOVER) if name not in steps]
    if not rows.row("the README marks every rehearsal step", not missing, f"missing: {missing}"):
        return 1
    debs = build_packages(args, release_url(steps["release"]), rows)
    if not debs:
        return 1
    found = subprocess.run([str(Path(__file__).parent / "build-root.sh")], capture_output=True,
                           text=True, timeout=3600)
    if not rows.row("the root file system (build-root.sh)", found.returncode == 0,
                    found.stderr):
        return 1
    machine = Machine(Path(found.stdout.strip()), args.work)
    try:
        booted, detail = machine.boot()
        if rows.row("systemd boots in the container", booted, detail):
            rehearse(machine, steps, takeover, debs, args.source, rows)
    finally:
        machine.stop()
    if rows.failed:
        print(f"{len(rows.failed)} failed: " + "; ".join(rows.failed))
        return 1
    print(f"the rehearsal passed in {time.monotonic() - rows.started:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
