#!/usr/bin/env python3
"""End-to-end cases for the shipped service files of the witness and the
mirror (deploy/systemd/tq-collect-{witness,mirror}.*, deploy/nginx/
tq-collect-witness.conf), and systemd's own judgement of all three units.

    run_deploy.py --collect PATH [--certs DIR] CASE [CASE ...]
    run_deploy.py --list        (lines: NAME TIMEOUT NEEDS_CERTS)

Each case runs in its own mount+network namespace, as run_collect.py's do.
A unit's ExecStart runs as systemd passes it: the variables of its env file
filled in, systemd's own ones (the credential directory) where systemd puts
them, as the unit's user (made by systemd-sysusers from the shipped file
into a root of the case's own), in its state directory on a tmpfs over
/var/lib, under strace, whose record must stay within the unit's sandbox.
"""

import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness as rc  # noqa: E402  (Ctx, processes, requests, nginx)
import run_collect as collect  # noqa: E402  (the log's unit: its directives, credentials)
import run_witness as rw  # noqa: E402  (cosignature keys, add-checkpoint bodies)
import tlog  # noqa: E402
from harness import read_text  # noqa: E402

SYSTEMD_DIR = os.path.join(rc.DEPLOY, "systemd")
ROLES = ("tq-collect", "tq-collect-witness", "tq-collect-mirror")  # each with its own user
UNITS = ROLES + ("tq-collect-copy",)  # the read-only copy runs as the mirror's user
NGINX_COPY_CONF = os.path.join(rc.DEPLOY, "nginx", "tq-collect-copy.conf")
NGINX_WITNESS_CONF = os.path.join(rc.DEPLOY, "nginx", "tq-collect-witness.conf")
SHIPPED_WITNESS_HOST = "witness.inna-szkola.example"
WITNESS_HOST = "other.tq.example"  # a name the test certificate covers
EXPOSURE_CEILING = 1.5
WITNESS_BODY_LIMIT = 64 * 1024  # the largest body the witness reads (witness_service.cc)
COSIGN_WAIT = 30  # seconds for a checkpoint to gather its cosignature
MIRROR_WAIT = 40  # seconds for the mirror to reach a size or an end
MIRROR_INTERVAL = "1"  # seconds between steps here (the shipped 60 would make the case slow)
# systemd sets these for a service with User= (see systemd.exec, "Environment").
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin"

DRIVER = rc.Driver(__file__, __doc__, "tq-deploy", [
    rc.Option("--collect", "the tq-collect program", required=True, exists=True),
    rc.Option("--certs", "directory filled by tests/peers/make_certs.sh", for_certs=True,
              exists="certs"),
])
case = DRIVER.case


# ---------------------------------------------------------------- the shipped files

env_file_values = rc.env_file_values
expand_exec = rc.expand_exec


class User:
    def __init__(self, name, uid, gid, home, shell):
        self.name, self.uid, self.gid, self.home, self.shell = name, uid, gid, home, shell

    def run_as(self, argv):
        return ["setpriv", "--reuid=%d" % self.uid, "--regid=%d" % self.gid,
                "--clear-groups"] + argv


def make_users(ctx):
    """Every role's user, made by systemd-sysusers from the shipped files into
    a root of the case's own: name -> User."""
    ctx.require(shutil.which("systemd-sysusers"), "systemd-sysusers is not installed (systemd)")
    root = ctx.path("sysusers-root")
    os.makedirs(os.path.join(root, "etc"))
    files = [os.path.join(SYSTEMD_DIR, role + ".sysusers") for role in ROLES]
    r = subprocess.run(["systemd-sysusers", "--root", root] + files, capture_output=True,
                       text=True, timeout=30)
    ctx.require(r.returncode == 0, "systemd-sysusers: %d %s" % (r.returncode, r.stderr))
    users = {}
    for line in read_text(os.path.join(root, "etc", "passwd")).splitlines():
        name, _, uid, gid, _, home, shell = line.split(":")
        users[name] = User(name, int(uid), int(gid), home, shell)
    ids = [(u.uid, u.gid) for u in users.values()]
    ctx.require(len(set(ids)) == len(ids) and all(0 < uid < 1000 for uid, _ in ids),
                "sysusers made %r" % {u.name: (u.uid, u.gid) for u in users.values()})
    return users


class NotifySocket:
    """$NOTIFY_SOCKET as systemd makes it for a Type=notify unit: a datagram
    socket the service's user may send to."""

    def __init__(self, ctx, role, user):
        self.ctx, self.path = ctx, ctx.path("notify-" + role)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        os.chown(self.path, user.uid, user.gid)

    def await_ready(self, proc, log, port=None, wait=rc.START_WAIT):
        """Waits for READY=1; `port`, when given, must answer by then: it is
        tried until READY=1 comes, and again at once after. Returns when the
        port first answered and when READY=1 came (monotonic seconds)."""
        deadline = time.monotonic() + wait
        answered = None
        self.sock.settimeout(0.05)
        while time.monotonic() < deadline:
            if port and answered is None and port_answers(port):
                answered = time.monotonic()
            try:
                message = self.sock.recv(4096).decode("utf-8", "replace")
            except socket.timeout:
                if proc.poll() is not None:
                    break
                continue
            if "READY=1" not in message.split("\n"):
                continue
            ready = time.monotonic()
            if port:
                self.ctx.require(port_answers(port), "READY=1 came while port %d did not answer:"
                                 " %r\n%s" % (port, message, read_text(log)))
                answered = answered or ready
            return answered, ready
        raise rc.Fail("no READY=1 on $NOTIFY_SOCKET within %d s (exit %r):\n%s"
                      % (wait, proc.poll(), read_text(log)))


def port_answers(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


class Service:
    """One role's unit and env file, and its ExecStart run as systemd would."""

    def __init__(self, ctx, role, users):
        self.ctx, self.role = ctx, role
        self.text = read_text(os.path.join(SYSTEMD_DIR, role + ".service"))
        self.directives = collect.unit_directives(self.text)
        self.env_values = env_file_values(os.path.join(SYSTEMD_DIR, role + ".env"))
        # A role runs as its own user, or (the read-only copy) as the role
        # whose files it reads; that role's sysusers file makes the user.
        owner = self.one("User")
        made = re.findall(r"^u\s+(\S+)", read_text(os.path.join(SYSTEMD_DIR, owner + ".sysusers")),
                          re.MULTILINE)
        ctx.require(made == [owner] and self.one("Group") == owner,
                    "%s runs as %s:%s, its sysusers file makes %r" % (
                        role, owner, self.one("Group"), made))
        self.user = users[made[0]]
        self.state = "/var/lib/" + self.one("StateDirectory")
        ctx.expect(self.user.home == self.state and self.one("WorkingDirectory") == self.state,
                   "%s: home %s, working directory %s, state directory %s" % (
                       role, self.user.home, self.one("WorkingDirectory"), self.state))
        ctx.expect(self.one("EnvironmentFile") == "/etc/%s/%s.env" % (owner, role),
                   "%s: EnvironmentFile=%s" % (role, self.one("EnvironmentFile")))
        self.exec_words = self.one("ExecStart").split()
        ctx.require(self.exec_words[0] == "/usr/local/bin/tq-collect",
                    "%s: ExecStart %r" % (role, self.exec_words))

    def one(self, key):
        values = self.directives.get(key, [])
        self.ctx.require(len(values) == 1, "%s: %s=%r" % (self.role, key, values))
        return values[0]

    def option(self, name):
        """The ExecStart word after `name`, unexpanded."""
        return self.exec_words[self.exec_words.index(name) + 1]

    def make_state_directory(self):
        """What systemd does for StateDirectory=: the directory, the user's, of the mode."""
        if not os.path.ismount("/var/lib"):
            subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/var/lib"], check=True)
        os.makedirs(self.state, exist_ok=True)
        os.chown(self.state, self.user.uid, self.user.gid)
        os.chmod(self.state, int(self.one("StateDirectoryMode"), 8))

    def credentials(self, sources):
        """LoadCredential=: a directory with a copy of each file, 0400 root's, the
        service user named in its ACL, as systemd hands it over. `sources`: the
        path in /etc the unit names -> the case's own file."""
        creds = self.ctx.path("credentials-" + self.role)
        os.makedirs(creds)
        for line in self.directives.get("LoadCredential", []):
            name, source = line.split(":", 1)
            self.ctx.require(source in sources, "%s: LoadCredential from %s" % (self.role, source))
            copy = os.path.join(creds, name)
            shutil.copy(sources[source], copy)
            os.chmod(copy, 0o400)
            os.setxattr(copy, "system.posix_acl_access", collect.systemd_credential_acl(self.user.uid))
        return creds

    def environment(self, overrides, creds=None):
        """The process's environment: the env file with `overrides` (each a variable
        the file sets), what systemd adds for User=, StateDirectory= and LoadCredential=."""
        unknown = set(overrides) - set(self.env_values)
        self.ctx.require(not unknown, "%s.env sets no %s" % (self.role, sorted(unknown)))
        env = {"PATH": PATH, "USER": self.user.name, "LOGNAME": self.user.name,
               "HOME": self.user.home, "SHELL": self.user.shell, "STATE_DIRECTORY": self.state}
        env.update(self.env_values)
        env.update(overrides)
        if creds:
            env["CREDENTIALS_DIRECTORY"] = creds
        return env

    def argv(self, env):
        return [self.ctx.args.collect] + expand_exec(self.exec_words[1:], env)

    def start(self, env, trace=None, wait_port=None):
        """The ExecStart as its user, in its working directory, with its umask;
        under strace writing to `trace` when given (strace -D: the process
        started is the program itself, strace its detached grandchild). A
        Type=notify unit gets $NOTIFY_SOCKET, as systemd gives it, and has
        started once it says READY=1, which must come when `wait_port` answers."""
        notify = None
        if self.one("Type") == "notify":
            notify = NotifySocket(self.ctx, self.role, self.user)
            env = dict(env, NOTIFY_SOCKET=notify.path)
        argv = self.user.run_as(self.argv(env))
        if trace:
            argv = ["strace", "-D", "-f", "-q", "-s", "256", "-o", trace] + argv
            # LeakSanitizer cannot run under ptrace and would fail the exit
            # (sanitizer builds only; the plain program ignores it).
            env = dict(env, ASAN_OPTIONS="detect_leaks=0")
        proc, log = self.ctx.spawn(self.role, argv, env=env, cwd=self.one("WorkingDirectory"),
                                   umask=int(self.one("UMask"), 8))
        if notify:
            self.started = notify.await_ready(proc, log, wait_port)
        elif wait_port:
            rc.wait_port(wait_port, proc, log)
        return rc.Server(proc, log)

    def run(self, env, timeout=rc.TOOL_WAIT):
        """The ExecStart to its end: (exit status, stderr text)."""
        r = subprocess.run(self.user.run_as(self.argv(env)), env=env,
                           cwd=self.one("WorkingDirectory"), umask=int(self.one("UMask"), 8),
                           capture_output=True, timeout=timeout)
        return r.returncode, r.stderr.decode("utf-8", "replace")

    def header_steps(self):
        """The commands in the unit's header ("#   " lines above [Unit]) that
        prepare for its first start."""
        header = self.text.split("\n[", 1)[0]
        return [line[1:].strip() for line in header.split("\n") if line.startswith("#   ")]

    def process_uid(self, server):
        with open("/proc/%d/status" % server.proc.pid) as f:
            line = [l for l in f if l.startswith("Uid:")][0].split()
        return int(line[1])


# ---------------------------------------------------------------- the sandbox

def filter_groups(ctx, expression):
    """System call names of a SystemCallFilter= value ("@group name ..."),
    the groups expanded by systemd-analyze syscall-filter."""
    names = set()
    for item in expression.split():
        if not item.startswith("@"):
            names.add(item)
            continue
        r = subprocess.run(["systemd-analyze", "syscall-filter", item], capture_output=True,
                           text=True, timeout=30)
        ctx.require(r.returncode == 0, "systemd-analyze syscall-filter %s: %s" % (item, r.stderr))
        for line in r.stdout.splitlines()[1:]:
            entry = line.strip()
            if entry and not entry.startswith("#"):
                names |= filter_groups(ctx, entry) if entry.startswith("@") else {entry}
    return names


def allowed_calls(ctx, service):
    """The system calls the unit's SystemCallFilter= lines leave the process."""
    allowed = None
    for value in service.directives.get("SystemCallFilter", []):
        if value.startswith("~"):
            allowed -= filter_groups(ctx, value[1:])
        else:
            allowed = filter_groups(ctx, value) if allowed is None else allowed | filter_groups(
                ctx, value)
    ctx.require(allowed, "%s: no SystemCallFilter= allow list" % service.role)
    return allowed


TRACED_CALL = re.compile(r"^\d+\s+([a-z_0-9]+)\((.*)")
WRITE_FLAGS = re.compile(r"O_WRONLY|O_RDWR|O_CREAT|O_TRUNC")


def finished_record(ctx, trace, server):
    """strace's record of the ended `server`, once strace has written its end."""
    deadline = time.monotonic() + 10
    end = re.compile(r"^%d\s+\+\+\+ (exited|killed)" % server.proc.pid, re.MULTILINE)
    while time.monotonic() < deadline:
        with open(trace, encoding="utf-8", errors="replace") as f:
            record = f.read()
        if end.search(record):
            return record
        time.sleep(0.1)
    raise rc.Fail("strace's record %s has no end of process %d" % (trace, server.proc.pid))


def sandbox_findings(ctx, service, trace, server):
    """What the ended `server` did (strace's record, from the exec of
    tq-collect on) that the unit's sandbox would refuse: a system call
    outside its filter, a socket of a family it does not allow, a file
    written outside its state directory and private /tmp, memory both
    writable and executable."""
    allowed = allowed_calls(ctx, service)
    families = set(service.one("RestrictAddressFamilies").split())
    writable = (service.state + "/", "/tmp/", "/var/tmp/", "/dev/null")
    refused, found = {}, []
    started = False
    for line in finished_record(ctx, trace, server).splitlines():
        m = TRACED_CALL.match(line)
        if not m:
            continue
        name, args = m.groups()
        if not started:
            started = name == "execve" and args.startswith('"%s"' % ctx.args.collect)
            continue
        if name not in allowed:
            refused.setdefault(name, line)
        if name == "socket" and args.split(",", 1)[0] not in families:
            found.append("a socket of a family RestrictAddressFamilies= refuses: " + line)
        if name in ("open", "openat", "creat") and (name == "creat" or WRITE_FLAGS.search(args)):
            path = os.path.join(service.state, re.search(r'"([^"]*)"', args).group(1))
            if not os.path.normpath(path).startswith(writable):
                found.append("a file written outside the state directory: " + line)
        if name in ("mmap", "mprotect") and "PROT_WRITE" in args and "PROT_EXEC" in args:
            found.append("writable executable memory: " + line)
    ctx.require(started, "%s: strace's record has no exec of %s" % (service.role, ctx.args.collect))
    return found + ["a system call outside SystemCallFilter=: " + line for line in refused.values()]


# ---------------------------------------------------------------- the log and its witness

def cosigned_by(note, log_vkey, witness_key):
    """Whether the log's signed note carries the witness's valid cosignature."""
    text = tlog.open_note(note, log_vkey)
    for line in note[len(text) + 1:].splitlines(keepends=True):
        if line.startswith(tlog.SIG_DASH + " " + witness_key.name + " "):
            witness_key.check_line(line, text)
            return True
    return False


def wait_cosigned(ctx, log_vkey, witness_key, size):
    """The log's /checkpoint once it has `size` entries and the witness's cosignature."""
    deadline = time.monotonic() + COSIGN_WAIT
    seen = None
    while time.monotonic() < deadline:
        r = rc.request("GET", "/checkpoint")
        if r.status == 200:
            note = r.body.decode()
            seen = (tlog.Checkpoint(note, log_vkey).size, cosigned_by(note, log_vkey, witness_key))
            if seen == (size, True):
                return note
        time.sleep(0.1)
    raise rc.Fail("no checkpoint of %d cosigned by %s within %d s; last (size, cosigned) %r"
                  % (size, witness_key.name, COSIGN_WAIT, seen))


def serve_witnessed(ctx, witness_key, url, db="log.db", env=None):
    """The log (serve --witness) on 127.0.0.1:8080, as the organisers run it."""
    if not os.path.exists(ctx.path(db)):
        ctx.init(db)
    cmd = ctx.serve_argv(db=db) + ["--witness", "%s@%s" % (witness_key.text, url)]
    proc, log = ctx.spawn("tq-collect", cmd, env=env)
    rc.wait_port(rc.PORT, proc, log)
    return rc.Server(proc, log)


def wait_log(ctx, server, text, what, wait=15):
    """Waits until `server`'s output holds `text`."""
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline:
        if text in server.log():
            return
        time.sleep(0.1)
    raise rc.Fail("%s: no %r within %d s; its output:\n%s" % (what, text, wait, server.log()))


def register(ctx, vkey, count, tag):
    for _ in range(count):
        digest = ctx.checksum(tag)[1]
        rc.receipt_of(ctx, rc.post(digest), vkey, digest, "registration " + tag)


def trust_test_ca(ctx):
    """The test CA in the system's bundle (this namespace only), where the log's
    witness client and the mirror look, as they would for a real certificate."""
    bundle = "/etc/ssl/certs/ca-certificates.crt"
    ctx.require(os.path.exists(bundle), "%s is missing (ca-certificates)" % bundle)
    shutil.copy(os.path.join(ctx.args.certs, "ca.pem"), ctx.path("ca-bundle.crt"))
    subprocess.run(["mount", "--bind", ctx.path("ca-bundle.crt"), bundle], check=True)


def witness_service(ctx, users, log_vkey_file):
    """The witness from its unit, its key made by the unit header's steps:
    (service, its environment, its verifier key). It trusts the log whose
    verifier key is in `log_vkey_file` beside the env file's example key."""
    witness = Service(ctx, "tq-collect-witness", users)
    etc = ctx.path("etc-witness")
    key_path = "/etc/tq-collect-witness/witness.key"
    ctx.require(witness.option("--key") == "${CREDENTIALS_DIRECTORY}/witness.key" and
                witness.directives.get("LoadCredential") == ["witness.key:" + key_path],
                "witness: --key %s, LoadCredential=%r" % (witness.option("--key"),
                                                         witness.directives.get("LoadCredential")))
    steps = witness.header_steps()
    ctx.require(any("keygen --cosigner" in s for s in steps), "witness header steps: %r" % steps)
    vkey_text = None
    for step in steps:
        words = step.replace("/etc/tq-collect-witness", etc).split()
        if words[0] == "tq-collect":
            words[0] = ctx.args.collect
        r = subprocess.run(words, capture_output=True, text=True, timeout=rc.TOOL_WAIT)
        ctx.require(r.returncode == 0, "%s: %d %s" % (step, r.returncode, r.stderr))
        if "keygen" in words:
            vkey_text = r.stdout
    ctx.require(vkey_text, "the header's keygen printed no verifier key")
    witness.make_state_directory()
    creds = witness.credentials({key_path: os.path.join(etc, "witness.key")})
    shipped = witness.env_values["TQ_WITNESS_LOGS"]
    env = witness.environment({"TQ_WITNESS_LOGS": shipped + " " + log_vkey_file}, creds)
    return witness, env, tlog.CosignatureKey(vkey_text)


def listen_port(ctx, address):
    host, port = address.rsplit(":", 1)
    ctx.expect(host == "127.0.0.1", "the witness listens beyond loopback: %s" % address)
    return int(port)


def upstream_server(path):
    m = re.search(r"upstream\s+\w+\s*\{[^}]*?server\s+(\S+);", read_text(path))
    return m and m.group(1)


# ---------------------------------------------------------------- cases

@case(timeout=120)
def deploy_witness_unit(ctx):
    """The witness's unit: its ExecStart, as its own user with its key as
    systemd hands it over, cosigns a real log; its address is nginx's
    upstream and loopback only; it keeps within its sandbox."""
    users = make_users(ctx)
    _, vkey = ctx.keygen()
    vkey_file = ctx.write("log.vkey", vkey.text.encode() + b"\n")
    witness, env, witness_key = witness_service(ctx, users, vkey_file)
    listen = env["TQ_WITNESS_LISTEN"]
    ctx.expect(witness.option("--listen") == "${TQ_WITNESS_LISTEN}" and
               upstream_server(NGINX_WITNESS_CONF) == listen,
               "the witness listens on %s, its nginx file sends to %s"
               % (listen, upstream_server(NGINX_WITNESS_CONF)))
    ctx.expect(witness.directives.get("IPAddressDeny") == ["any"] and
               witness.directives.get("IPAddressAllow") == ["localhost"],
               "witness: IPAddressDeny=%r IPAddressAllow=%r" % (
                   witness.directives.get("IPAddressDeny"),
                   witness.directives.get("IPAddressAllow")))
    port = listen_port(ctx, listen)
    trace = ctx.path("witness.trace")
    server = witness.start(env, trace=trace, wait_port=port)
    ctx.expect(witness.process_uid(server) == witness.user.uid,
               "the witness runs as uid %d, not its user's %d"
               % (witness.process_uid(server), witness.user.uid))

    log = serve_witnessed(ctx, witness_key, "http://" + listen)
    register(ctx, vkey, 3, "witnessed")
    wait_cosigned(ctx, vkey, witness_key, 3)
    db = os.path.join(witness.state, os.path.basename(witness.option("--db")))
    ctx.expect(os.path.dirname(witness.option("--db")) == witness.state and os.path.exists(db),
               "the witness's database %s is not in its state directory" % witness.option("--db"))
    st = os.stat(db)
    ctx.expect((st.st_uid, st.st_mode & 0o777) == (witness.user.uid, 0o600),
               "the witness's database: uid %d, mode %o" % (st.st_uid, st.st_mode & 0o777))
    ctx.expect(log.stop() == 0, "the log did not exit 0 on SIGTERM")
    ctx.expect(server.stop() == 0, "the witness did not exit 0 on SIGTERM")
    for finding in sandbox_findings(ctx, witness, trace, server):
        ctx.expect(False, "witness: " + finding)
    usage_error_waits(ctx, witness, env, {"TQ_WITNESS_LISTEN": "127.0.0.1"})


def log_service(ctx, users):
    """The log from its unit: its key made as the README's first step, its
    empty log by the unit header's steps, as root: (service, its environment
    from the env file alone, the log's verifier key)."""
    log = Service(ctx, "tq-collect", users)
    etc = ctx.path("etc-log")
    os.makedirs(etc, mode=0o700)
    key_path = "/etc/tq-collect/log.key"
    ctx.require(log.option("--key") == "${CREDENTIALS_DIRECTORY}/log.key" and
                log.directives.get("LoadCredential") == ["log.key:" + key_path],
                "log: --key %s, LoadCredential=%r" % (log.option("--key"),
                                                     log.directives.get("LoadCredential")))
    r = ctx.tool("keygen", "--origin", rc.ORIGIN, "--key", os.path.join(etc, "log.key"))
    ctx.require(r.returncode == 0, "keygen: %r" % r.stderr)
    vkey = tlog.Verifier(r.stdout.decode())
    if not os.path.ismount("/var/lib"):
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/var/lib"], check=True)
    owner = "%d:%d" % (log.user.uid, log.user.gid)
    for step in log.header_steps():
        words = step.replace("/etc/tq-collect", etc).replace(
            "-o tq-collect -g tq-collect", "-o %d -g %d" % (log.user.uid, log.user.gid)).replace(
            "tq-collect:tq-collect", owner).split()
        if words[0] == "tq-collect":
            words[0] = ctx.args.collect
        r = subprocess.run(words, capture_output=True, text=True, timeout=rc.TOOL_WAIT)
        ctx.require(r.returncode == 0, "%s: %d %s" % (step, r.returncode, r.stderr))
    os.chmod(log.state, int(log.one("StateDirectoryMode"), 8))
    creds = log.credentials({key_path: os.path.join(etc, "log.key")})
    return log, creds, vkey


def scrape(ctx, address, what):
    """GET /metrics at an env file's HOST:PORT: the text."""
    host, port = address.rsplit(":", 1)
    ctx.expect(host == "127.0.0.1", "%s: metrics beyond loopback: %s" % (what, address))
    reply = rc.request("GET", "/metrics", port=int(port))
    ctx.require(reply.status == 200, "%s: GET /metrics at %s: %r" % (what, address, reply))
    return reply.body.decode()


def process_shown(ctx, text, what, server):
    """The build's version and the process's own figures in a role's scrape:
    its descriptors as /proc counts them, its start within the last minutes."""
    version = re.search(r"project\(\s*tq-submit\b[^)]*\bVERSION\s+(\d+\.\d+\.\d+)",
                        read_text(os.path.join(rc.TOP, "CMakeLists.txt"))).group(1)
    ctx.expect('tq_collect_build_info{version="%s"} 1\n' % version in text,
               "%s: no build info of version %s:\n%s" % (what, version, text))
    values = dict(re.findall(r"^(process_[a-z_]+) (\S+)$", text, re.MULTILINE))
    ctx.expect(set(values) == {"process_start_time_seconds", "process_cpu_seconds_total",
                               "process_open_fds", "process_max_fds",
                               "process_resident_memory_bytes"}, "%s: %r" % (what, values))
    fds = len(os.listdir("/proc/%d/fd" % server.proc.pid))
    ctx.expect(abs(float(values.get("process_open_fds", "nan")) - fds) <= 3,
               "%s: process_open_fds %s, /proc counts %d" % (what, values.get("process_open_fds"),
                                                           fds))
    started = float(values.get("process_start_time_seconds", "nan"))
    ctx.expect(time.time() - 300 < started <= time.time(),
               "%s: process_start_time_seconds %s" % (what, started))
    ctx.expect(float(values.get("process_resident_memory_bytes", "nan")) > 1 << 20,
               "%s: process_resident_memory_bytes %s" % (what, values.get(
                   "process_resident_memory_bytes")))


@case(timeout=120)
def deploy_log_unit(ctx):
    """A witnessed log with metrics from the shipped units and env files
    alone: the operators fill in their env files (the window, the witness's
    key and address, the logs to cosign for), nothing else; the log's unit
    then listens where nginx sends, its witness cosigns, and both answer
    scrapes where their env files say."""
    users = make_users(ctx)
    log, creds, vkey = log_service(ctx, users)
    vkey_file = ctx.write("log.vkey", vkey.text.encode() + b"\n")
    witness, witness_env, witness_key = witness_service(ctx, users, vkey_file)
    witness.start(witness_env, wait_port=listen_port(ctx, witness_env["TQ_WITNESS_LISTEN"]))

    # Only values of variables the env file has: the window (its example has
    # passed) and the witness, at the address its own env file gives.
    env = log.environment({"TQ_CLOSES": rc.rfc3339(time.time() + 3600),
                           "TQ_WITNESS_OPTIONS": "--witness %s@http://%s/" % (
                               witness_key.text, witness_env["TQ_WITNESS_LISTEN"])}, creds)
    ctx.expect(upstream_server(rc.NGINX_CONF) == env["TQ_LISTEN"],
               "the log listens on %s, its nginx file sends to %s"
               % (env["TQ_LISTEN"], upstream_server(rc.NGINX_CONF)))
    trace = ctx.path("log.trace")
    server = log.start(env, trace=trace, wait_port=listen_port(ctx, env["TQ_LISTEN"]))
    ctx.expect(log.process_uid(server) == log.user.uid,
               "the log runs as uid %d, not its user's %d" % (log.process_uid(server),
                                                              log.user.uid))
    register(ctx, vkey, 3, "z pliku env")
    wait_cosigned(ctx, vkey, witness_key, 3)

    text = scrape(ctx, env["TQ_METRICS"], "the log")
    for sample in ('tq_collect_registrations_total{kind="new"} 3',
                   "tq_collect_cosigned_checkpoint_entries 3"):
        ctx.expect(sample + "\n" in text, "the log's metrics lack %r:\n%s" % (sample, text))
    process_shown(ctx, text, "the log", server)
    text = scrape(ctx, witness_env["TQ_WITNESS_METRICS"], "the witness")
    sample = 'tq_collect_witness_cosigned_entries{origin="%s"} 3' % vkey.name
    ctx.expect(sample + "\n" in text, "the witness's metrics lack %r:\n%s" % (sample, text))
    ctx.expect(server.stop() == 0, "the log did not exit 0 on SIGTERM")
    for finding in sandbox_findings(ctx, log, trace, server):
        ctx.expect(False, "log: " + finding)
    usage_error_waits(ctx, log, env, {"TQ_CLOSES": "2027-01-31"})


WITNESS_TIMEOUT = 3  # seconds serve waits for a witness's answer (WitnessingSettings)


@case(timeout=120)
def deploy_ready(ctx):
    """Type=notify told the truth: READY=1 comes on $NOTIFY_SOCKET only once
    the port answers. The log whose witness takes a connection and never
    answers listens only after that witness's timeout, and says READY=1 only
    then; the witness says it once it listens."""
    users = make_users(ctx)
    log, creds, vkey = log_service(ctx, users)
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen()  # connections complete in the backlog; nobody answers
    _, silent_key = ctx.cosigner_keygen("silent.key", "milczacy.tq.example")
    env = log.environment({"TQ_CLOSES": rc.rfc3339(time.time() + 3600),
                           "TQ_WITNESS_OPTIONS": "--witness %s@http://127.0.0.1:%d/" % (
                               silent_key.text, silent.getsockname()[1])}, creds)
    began = time.monotonic()
    log.start(env, wait_port=listen_port(ctx, env["TQ_LISTEN"]))
    # (Service.start requires the port to answer when READY=1 comes.)
    answered, ready = log.started
    ctx.expect(ready - began >= WITNESS_TIMEOUT and answered - began >= WITNESS_TIMEOUT,
               "the port answered %.1f s and READY=1 came %.1f s after the start, before the "
               "silent witness's %d s timeout" % (answered - began, ready - began,
                                                  WITNESS_TIMEOUT))

    vkey_file = ctx.write("log.vkey", vkey.text.encode() + b"\n")
    witness, witness_env, _ = witness_service(ctx, users, vkey_file)
    witness.start(witness_env, wait_port=listen_port(ctx, witness_env["TQ_WITNESS_LISTEN"]))


@case(timeout=120)
def deploy_copy_unit(ctx):
    """The read-only copy's unit, from its env file alone, serves the copy in
    the mirror's state directory as the mirror's user: it says READY=1 once
    its port answers, at the address its nginx file sends to; it answers the
    log's checkpoint and proofs, 503 to a registration, scrapes with the
    copy's size where its env file says, and keeps within its sandbox."""
    users = make_users(ctx)
    copy = Service(ctx, "tq-collect-copy", users)
    mirror = Service(ctx, "tq-collect-mirror", users)
    ctx.expect(copy.user.name == mirror.user.name and copy.state == mirror.state and
               copy.option("--db") == mirror.option("--db"),
               "the copy serves %s as %s, the mirror keeps %s as %s" % (
                   copy.option("--db"), copy.user.name, mirror.option("--db"), mirror.user.name))
    # A copy as the mirror leaves it: a database of the log's own form.
    _, vkey = ctx.keygen()
    log = ctx.serve()
    register(ctx, vkey, 4, "kopia")
    log.stop()
    copy.make_state_directory()
    shutil.copy(ctx.path("log.db"), copy.option("--db"))
    os.chown(copy.option("--db"), copy.user.uid, copy.user.gid)

    env = copy.environment({})
    listen = env["TQ_COPY_LISTEN"]
    ctx.expect(upstream_server(NGINX_COPY_CONF) == listen,
               "the copy listens on %s, its nginx file sends to %s"
               % (listen, upstream_server(NGINX_COPY_CONF)))
    port = listen_port(ctx, listen)
    trace = ctx.path("copy.trace")
    server = copy.start(env, trace=trace, wait_port=port)
    ctx.expect(copy.process_uid(server) == copy.user.uid,
               "the copy runs as uid %d, not its user's %d" % (copy.process_uid(server),
                                                               copy.user.uid))
    checkpoint = rc.request("GET", "/checkpoint", port=port)
    ctx.expect(checkpoint.status == 200 and tlog.Checkpoint(checkpoint.body.decode(), vkey).size == 4,
               "GET /checkpoint of the copy: %r" % checkpoint)
    refused = rc.post(ctx.checksum("do kopii")[1], port=port)
    ctx.expect(refused.status == 503, "a registration sent to the copy: %r" % refused)
    text = scrape(ctx, env["TQ_COPY_METRICS"], "the copy")
    for sample in ("tq_collect_copy_entries 4", 'tq_collect_copy_http_responses_total{code="503"} 1'):
        ctx.expect(sample + "\n" in text, "the copy's metrics lack %r:\n%s" % (sample, text))
    process_shown(ctx, text, "the copy", server)
    ctx.expect(server.stop() == 0, "the copy did not exit 0 on SIGTERM")
    for finding in sandbox_findings(ctx, copy, trace, server):
        ctx.expect(False, "copy: " + finding)
    usage_error_waits(ctx, copy, env, {"TQ_COPY_CLOSES": "2027-01-31"})


def restarted(service, status):
    """Whether systemd starts the unit's process again after it ended with
    `status` (Popen's: negative for a signal), by its Restart= and
    RestartPreventExitStatus= as systemd.service describes them."""
    prevented = service.directives.get("RestartPreventExitStatus", [""])[0].split()
    ended_by = signal.Signals(-status).name if status < 0 else str(status)
    if ended_by in prevented:
        return False
    clean = status == 0 or ended_by in ("SIGHUP", "SIGINT", "SIGTERM", "SIGPIPE")
    return {"always": True,
            "on-success": clean,
            "on-failure": not clean,
            "on-abnormal": status < 0 and not clean}.get(service.one("Restart"), False)


def usage_error_waits(ctx, service, env, typo):
    """A typo in the env file (`typo`: variables and wrong values) is a
    usage error, exit 2, which the unit leaves for a person; a crash is
    still restarted."""
    status, err = service.run(dict(env, **typo))
    ctx.expect(status == 2 and rc.usage_error_told(err),
               "%s with %r: exit %d, %s" % (service.role, typo, status, err))
    ctx.expect(not restarted(service, status),
               "%s: systemd would restart a usage error (exit %d) for ever" % (service.role,
                                                                              status))
    ctx.expect(restarted(service, -signal.SIGKILL),
               "%s: systemd would not restart it after a kill" % service.role)


def wait_output(ctx, server, pattern, what, wait=MIRROR_WAIT, offset=0):
    """The first match of `pattern` in the process's output after `offset`."""
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline:
        m = re.compile(pattern).search(server.log(), offset)
        if m:
            return m
        if server.proc.poll() is not None:
            break
        time.sleep(0.1)
    raise rc.Fail("%s: no %r within %d s (exit %r):\n%s" % (
        what, pattern, wait, server.proc.poll(), server.log()[offset:][-2000:]))


def copy_audit(ctx, mirror, vkey):
    """`audit` of the mirror's copy, as the mirror's user: the size it checked."""
    r = subprocess.run(mirror.user.run_as([ctx.args.collect, "audit", "--db",
                                           mirror.option("--db"), "--vkey", vkey.text]),
                       capture_output=True, timeout=rc.TOOL_WAIT)
    ctx.expect(r.returncode == 0, "audit of the copy: %d %s" % (r.returncode, r.stderr))
    return collect.audit_size(r.stdout + r.stderr) if r.returncode == 0 else None


@case(timeout=240, certs=True)
def deploy_mirror_unit(ctx):
    """The mirror's unit copies a real log, cosigned by the witness from its
    own unit, behind the shipped nginx over HTTPS (the test CA in the system's
    bundle, as a real certificate would be); waits out the log being down; and its Restart= and RestartPreventExitStatus= fit how the
    mirror really ends: a lie and a wrong env file wait for a person, a kill
    is restarted and the restarted mirror goes on."""
    users = make_users(ctx)
    trust_test_ca(ctx)
    _, vkey = ctx.keygen()
    vkey_file = ctx.write("log.vkey", vkey.text.encode() + b"\n")
    witness, witness_env, witness_key = witness_service(ctx, users, vkey_file)
    witness.start(witness_env, wait_port=listen_port(ctx, witness_env["TQ_WITNESS_LISTEN"]))
    log = serve_witnessed(ctx, witness_key, "http://" + witness_env["TQ_WITNESS_LISTEN"])
    rc.start_nginx(ctx)
    register(ctx, vkey, 5, "przed")
    wait_cosigned(ctx, vkey, witness_key, 5)

    mirror = Service(ctx, "tq-collect-mirror", users)
    ctx.expect(os.path.dirname(mirror.option("--db")) == mirror.state,
               "the copy %s is not in the state directory" % mirror.option("--db"))
    shipped = mirror.env_values
    ctx.expect(shipped["TQ_MIRROR_FROM"].startswith("https://") and
               re.fullmatch(r"[1-9][0-9]*", shipped["TQ_MIRROR_INTERVAL"]) is not None,
               "mirror env file: %r" % shipped)
    tlog.Verifier(shipped["TQ_MIRROR_VKEY"])  # the example is a well-formed key
    mirror.make_state_directory()
    env = mirror.environment({"TQ_MIRROR_FROM": "https://%s/" % rc.HOST,
                              "TQ_MIRROR_VKEY": vkey.text,
                              "TQ_MIRROR_INTERVAL": MIRROR_INTERVAL,
                              "TQ_MIRROR_WITNESS_OPTIONS": "--witness " + witness_key.text})
    trace = ctx.path("mirror.trace")
    running = mirror.start(env, trace=trace)
    wait_output(ctx, running, r"rozmiar 5 ", "the first copy")
    ctx.expect(mirror.process_uid(running) == mirror.user.uid,
               "the mirror runs as uid %d, not its user's %d"
               % (mirror.process_uid(running), mirror.user.uid))

    # The log down for a few steps: not an end, the next steps catch up.
    ctx.expect(log.stop() == 0, "the log did not exit 0 on SIGTERM")
    mark = len(running.log())
    wait_output(ctx, running, r"niedostępny", "the log down", offset=mark)
    time.sleep(3 * float(MIRROR_INTERVAL))
    ctx.expect(running.proc.poll() is None, "the mirror ended (%r) while the log was down"
               % running.proc.poll())
    log = serve_witnessed(ctx, witness_key, "http://" + witness_env["TQ_WITNESS_LISTEN"])
    register(ctx, vkey, 2, "po")
    wait_cosigned(ctx, vkey, witness_key, 7)
    wait_output(ctx, running, r"rozmiar 7 ", "catching up after the log came back", offset=mark)
    stopped = running.stop()
    ctx.expect(copy_audit(ctx, mirror, vkey) == 7, "the copy does not audit to size 7")
    for finding in sandbox_findings(ctx, mirror, trace, running):
        ctx.expect(False, "mirror: " + finding)

    # How each run ends, and whether systemd would start it again.
    outcomes = [("stopped by SIGTERM", stopped, False)]
    killed = mirror.start(env)
    wait_output(ctx, killed, r"rozmiar 7 ", "the mirror started again")
    killed.kill()
    outcomes.append(("killed by SIGKILL", killed.proc.returncode, True))
    again = mirror.start(env)  # the restart systemd makes: the copy is not locked by the dead one
    wait_output(ctx, again, r"rozmiar 7 ", "the mirror restarted after SIGKILL")
    # The mirror's own fault (here its copy held by another): restarted,
    # never left stopped as after a lie.
    status, err = mirror.run(env)
    ctx.expect("błąd kopii, nie dziennika" in err, "a copy held by another mirror: %s" % err)
    outcomes.append(("its copy held by another mirror", status, True))
    again.stop()
    status, err = mirror.run(dict(env, TQ_MIRROR_VKEY="nie-klucz"))
    ctx.expect(rc.usage_error_told(err), "a wrong key in the env file: %s" % err)
    outcomes.append(("a wrong key in the env file", status, False))

    # A fork under the log's key: the copy holds 7 entries, the log now signs 2 others.
    log.stop()
    os.makedirs(ctx.path("fork"))
    fork = ctx.serve(db="fork/log.db")
    register(ctx, vkey, 2, "rozwidlenie")
    # With metrics (the env file's) the mirror that found the lie steps no
    # more but answers scrapes, so that the alert sees it, until it is stopped.
    liar = mirror.start(env)
    wait_output(ctx, liar, r"NIEWIARYGODNY", "the fork")
    text = scrape(ctx, env["TQ_MIRROR_METRICS"], "the mirror")
    ctx.expect('tq_collect_mirror_steps_total{outcome="lied"} 1\n' in text,
               "the mirror's metrics after the lie:\n" + text)
    status, err = liar.stop(), liar.log()
    evidence = [n for n in os.listdir(mirror.state) if ".dowod-" in n]
    ctx.expect("NIEWIARYGODNY" in err and len(evidence) == 1 and evidence[0] in err,
               "the fork: exit %d, evidence %r:\n%s" % (status, evidence, err))
    outcomes.append(("the log lied", status, False))
    fork.stop()
    ctx.expect(copy_audit(ctx, mirror, vkey) == 7, "the copy changed after the lie")

    for what, status, wanted in outcomes:
        ctx.expect(restarted(mirror, status) == wanted,
                   "%s (exit %r): systemd would %s it, it should %s" % (
                       what, status, "restart" if restarted(mirror, status) else "leave",
                       "restart" if wanted else "leave"))


def unit_copies(ctx):
    """The units as installed by hand, ExecStart pointing at the built program."""
    copies = {}
    for role in UNITS:
        text = read_text(os.path.join(SYSTEMD_DIR, role + ".service"))
        ctx.require("ExecStart=/usr/local/bin/tq-collect " in text, "%s: ExecStart" % role)
        copies[role] = ctx.write(role + ".service", text.replace(
            "ExecStart=/usr/local/bin/tq-collect ", "ExecStart=%s " % ctx.args.collect).encode())
    return copies


@case(timeout=120)
def deploy_verify(ctx):
    """systemd-analyze verify finds nothing to say about any of the units."""
    ctx.require(shutil.which("systemd-analyze"), "systemd-analyze is not installed (systemd)")
    for role, path in unit_copies(ctx).items():
        r = subprocess.run(["systemd-analyze", "verify", path], capture_output=True, text=True,
                           timeout=60)
        ctx.expect(r.returncode == 0 and not r.stdout.strip() and not r.stderr.strip(),
                   "systemd-analyze verify %s: %d %s%s" % (role, r.returncode, r.stdout, r.stderr))


EXPOSURE = re.compile(r"Overall exposure level for \S+: ([0-9.]+)")


@case(timeout=120)
def deploy_security(ctx):
    """systemd-analyze security rates each unit's exposure at most 1.5; every
    item it still counts against the witness's and the mirror's units is
    explained in the unit's comments."""
    ctx.require(shutil.which("systemd-analyze"), "systemd-analyze is not installed (systemd)")
    usage = subprocess.run(["systemd-analyze", "security", "--help"], capture_output=True,
                           text=True, timeout=30)
    if "--offline" not in usage.stdout:
        print("SKIP: this systemd-analyze has no security --offline (systemd < 252)")
        return
    for role, path in unit_copies(ctx).items():
        r = subprocess.run(["systemd-analyze", "security", "--offline=true", "--no-pager", path],
                           capture_output=True, text=True, timeout=60)
        m = EXPOSURE.search(r.stdout)
        ctx.require(m, "systemd-analyze security %s: %d %s%s" % (role, r.returncode, r.stdout,
                                                                  r.stderr))
        print("%s.service: exposure %s" % (role, m.group(1)))
        ctx.expect(float(m.group(1)) <= EXPOSURE_CEILING, "%s: exposure %s, above %.1f:\n%s" % (
            role, m.group(1), EXPOSURE_CEILING, r.stdout))
        if role == "tq-collect":
            continue
        comments = "\n".join(l for l in read_text(path).splitlines() if l.startswith("#"))
        for line in r.stdout.splitlines():
            if not line.startswith("\u2717"):
                continue
            setting = re.match(r"\u2717 (\w+)=", line).group(1)
            ctx.expect(setting + "=" in comments, "%s: %s is counted but not explained:\n%s"
                       % (role, setting, line))


def witness_nginx_conf_text(ctx):
    """The shipped file with only its host name, certificate paths and ACME root swapped."""
    text = read_text(NGINX_WITNESS_CONF)
    certs = ctx.args.certs
    for old, new in ((SHIPPED_WITNESS_HOST, WITNESS_HOST),
                     ("/etc/ssl/tq-collect-witness/fullchain.pem",
                      os.path.join(certs, "server.pem")),
                     ("/etc/ssl/tq-collect-witness/privkey.pem", os.path.join(certs, "server.key")),
                     ("/var/www/tq-collect-witness-acme", ctx.path("acme"))):
        ctx.require(old in text, "%s no longer names %s" % (NGINX_WITNESS_CONF, old))
        text = text.replace(old, new)
    if not rc.ipv6_loopback():
        text = "\n".join(l for l in text.split("\n") if "[::]" not in l)
    return text


def start_witness_nginx(ctx):
    return rc.start_nginx(ctx, "tq-collect-witness.conf", witness_nginx_conf_text(ctx),
                          "nginx-witness.conf.in")


class Front:
    """Requests to the witness through its nginx, and what nginx's log says of each."""

    def __init__(self, ctx, prefix):
        self.ctx, self.access_log = ctx, os.path.join(prefix, "access.log")

    def lines(self):
        with open(self.access_log, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()

    def send(self, method, path, body=None, source="127.0.0.1", tls=True):
        """(reply, whether the witness saw it)."""
        before = len(self.lines())
        if tls:
            conn = http.client.HTTPSConnection(WITNESS_HOST, 443, context=rc.tls_context(self.ctx),
                                               timeout=10, source_address=(source, 0))
        else:
            conn = http.client.HTTPConnection(WITNESS_HOST, 80, timeout=10,
                                              source_address=(source, 0))
        try:
            reply = rc.request(method, path, body, conn=conn)
        finally:
            conn.close()
        deadline = time.monotonic() + 5
        while len(self.lines()) == before and time.monotonic() < deadline:
            time.sleep(0.02)
        logged = self.lines()[before:]
        self.ctx.require(len(logged) == 1, "nginx logged %r for %s %s" % (logged, method, path))
        return reply, logged[0].split()[3] != "-"


def hand_log(ctx):
    """A second log of the test's own, whose checkpoints are signed here."""
    path, verifier = ctx.keygen("hand.key", origin="reczny.tq.example/test")
    key = rw.LogKey.__new__(rw.LogKey)
    key.verifier, key.vkey = verifier, verifier.text
    key.signer = tlog.Signer(read_text(path))
    return key


def padded_request(key, total):
    """A legal add-checkpoint request of exactly `total` bytes: the empty tree's
    checkpoint, signed, with extension lines to fill it."""
    empty_root = tlog.tree_root([])
    head = rw.checkpoint_text(0, empty_root, origin=key.verifier.name)
    fixed = len(rw.add_checkpoint_body(0, [], key.sign(head)))
    room = total - fixed
    lines = []
    while room > 0:
        width = min(room, 1000)
        lines.append("x" * (width - 1) + "\n")
        room -= width
    body = rw.add_checkpoint_body(0, [], key.sign(head + "".join(lines)))
    assert len(body) == total, (len(body), total)
    return body


@case(timeout=180, certs=True)
def deploy_witness_nginx(ctx):
    """The shipped nginx file in front of a real witness: a real log's
    add-checkpoint calls go through it over TLS and get cosigned; the largest
    body the witness reads passes, one byte more is nginx's 413; every other
    path is nginx's 404 and every other method nginx's 405; plain HTTP never
    reaches the witness; one address over its limit gets 429, another not.
    The log trusts the witness's private CA through SSL_CERT_FILE alone, and
    refuses its certificate without it."""
    _, vkey = ctx.keygen()
    hand = hand_log(ctx)
    key_path = ctx.path("witness.key")
    r = ctx.tool("keygen", "--cosigner", "--origin", rw.WITNESS_NAME, "--key", key_path)
    ctx.require(r.returncode == 0, "keygen --cosigner: %r" % r.stderr)
    witness_key = tlog.CosignatureKey(r.stdout.decode())
    upstream = upstream_server(NGINX_WITNESS_CONF)
    ctx.require(upstream and upstream.startswith("127.0.0.1:"), "upstream %r" % upstream)
    proc, out = ctx.spawn("witness", [ctx.args.collect, "witness", "--db", ctx.path("witness.db"),
                                      "--key", key_path, "--listen", upstream,
                                      "--log", vkey.text, hand.vkey])
    rc.wait_port(int(upstream.rsplit(":", 1)[1]), proc, out)
    front = Front(ctx, start_witness_nginx(ctx))

    witness_url = "https://%s/" % WITNESS_HOST
    system_roots = {k: v for k, v in os.environ.items()
                    if k not in ("SSL_CERT_FILE", "SSL_CERT_DIR")}
    other_root = dict(system_roots, SSL_CERT_FILE=os.path.join(ctx.args.certs, "selfsigned.pem"))
    refusing = serve_witnessed(ctx, witness_key, witness_url, env=other_root)
    wait_log(ctx, refusing, "SSL peer certificate", "the witness's certificate refused when "
             "SSL_CERT_FILE names another root")
    ctx.expect(refusing.stop() == 0, "the log trusting another root did not exit 0 on SIGTERM")
    log = serve_witnessed(ctx, witness_key, witness_url,
                          env=dict(system_roots,
                                   SSL_CERT_FILE=os.path.join(ctx.args.certs, "ca.pem")))
    register(ctx, vkey, 3, "przez nginx")
    wait_cosigned(ctx, vkey, witness_key, 3)

    # The witness's own limit, checked on the witness itself: the largest legal
    # request, which nginx must pass, and one byte more, which nobody reads.
    witness_port = int(upstream.rsplit(":", 1)[1])
    direct = [rc.request("POST", "/add-checkpoint", padded_request(hand, size),
                         port=witness_port).status for size in (WITNESS_BODY_LIMIT,
                                                                WITNESS_BODY_LIMIT + 1)]
    ctx.require(direct == [200, 413], "the witness itself, %d and %d bytes: %r"
                % (WITNESS_BODY_LIMIT, WITNESS_BODY_LIMIT + 1, direct))
    largest = padded_request(hand, WITNESS_BODY_LIMIT)
    reply, seen = front.send("POST", "/add-checkpoint", largest)
    ctx.expect(reply.status == 200 and seen, "the largest legal request (%d bytes): %r, seen %s"
               % (len(largest), reply, seen))
    if reply.status == 200:
        text = tlog.open_note(largest.decode().split("\n\n", 1)[1], hand.verifier)
        for line in reply.body.decode().splitlines(keepends=True):
            witness_key.check_line(line, text)
    reply, seen = front.send("POST", "/add-checkpoint", padded_request(hand, len(largest) + 1))
    ctx.expect(reply.status == 413 and not seen and reply.body == "Żądanie jest za duże.\n".encode(),
               "one byte over (%d): %r, seen by the witness: %s" % (len(largest) + 1, reply, seen))

    for method, path in (("GET", "/"), ("POST", "/"), ("GET", "/checkpoint"),
                         ("POST", "/add-checkpoint/"), ("POST", "/add-checkpointx"),
                         ("POST", "/add-checkpoint/x"), ("GET", "/.tq-404"),
                         ("GET", "/.well-known/acme-challenge/x")):
        reply, seen = front.send(method, path, b"old 0\n" if method == "POST" else None)
        ctx.expect(reply.status == 404 and not seen and reply.body == b"Nie ma takiej strony.\n",
                   "%s %s: %r, seen by the witness: %s" % (method, path, reply, seen))
    for method in ("GET", "HEAD", "PUT", "DELETE", "OPTIONS"):
        reply, seen = front.send(method, "/add-checkpoint")
        ctx.expect(reply.status == 405 and reply.header("allow") == "POST" and not seen,
                   "%s /add-checkpoint: %r, seen by the witness: %s" % (method, reply, seen))
    reply, seen = front.send("POST", "/add-checkpoint", b"old 0\n", tls=False)
    ctx.expect(reply.status == 404 and not seen, "plain HTTP: %r, seen by the witness: %s"
               % (reply, seen))
    # The witness's own refusals pass through unchanged.
    reply, seen = front.send("POST", "/add-checkpoint", b"old x\n")
    ctx.expect(reply.status == 400 and seen, "a malformed body: %r, seen %s" % (reply, seen))

    # One address's flood; the log at another address is not held up by it.
    burst = int(re.search(r"limit_req zone=\S+ burst=(\d+)",
                          read_text(NGINX_WITNESS_CONF)).group(1))
    flood = [front.send("POST", "/add-checkpoint", b"old x\n", source="127.0.0.2")
             for _ in range(burst + 15)]
    statuses = [reply.status for reply, _ in flood]
    ctx.expect(statuses[:burst] == [400] * burst and 429 in statuses,
               "%d requests at once from one address: %r" % (len(flood), statuses))
    ctx.expect(all(r.body == "Zbyt wiele żądań z tego adresu.\n".encode() and not seen
                   for r, seen in flood if r.status == 429), "429s: %r" % flood[-1:])
    reply, seen = front.send("POST", "/add-checkpoint", b"old x\n", source="127.0.0.3")
    ctx.expect(reply.status == 400 and seen, "another address during the flood: %r" % reply)
    register(ctx, vkey, 1, "po zalewie")
    wait_cosigned(ctx, vkey, witness_key, 4)
    ctx.expect(log.stop() == 0, "the log did not exit 0 on SIGTERM")
    with open(os.path.join(ctx.path("nginx"), "error.log"), encoding="utf-8",
              errors="replace") as f:
        warnings = [l for l in f if "[warn]" in l or "[emerg]" in l]
    ctx.expect(not warnings, "nginx warns about the shipped file:\n" + "".join(warnings))


# ---------------------------------------------------------------- runner

if __name__ == "__main__":
    sys.exit(DRIVER.main(sys.argv[1:]))
