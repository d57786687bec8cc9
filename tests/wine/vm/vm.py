#!/usr/bin/env python3
"""Starts the emulated machine that build-image.sh makes.

    vm.py run --image DIR --exchange DIR [--writable] [--share DIR]... [--timeout S]

boots it with DIR shared as tag "tqx": the guest's init runs DIR/boot (a
shell script) and powers off when it ends. Each --share DIR is shared read-only
and mounted in the guest at the same path. Without --writable the disk image
is not changed (its writes go to a throw-away overlay). The guest console
goes to standard output.

The machine is emulated by QEMU's TCG (no /dev/kvm needed) and has no network
device: files go in and out through the shares alone.
"""

import argparse
import contextlib
import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import time

QEMU = "qemu-system-x86_64"
# With plain "max", every 32-bit process died in a kernel oops at its iret
# (SMAP under QEMU 7.2's TCG); without SMAP they run.
CPU = "max,smap=off"
MEMORY_MIB = 2048


def share_tag(index):
    return "tqs%d" % index


# One processor and the kernel's own choice of clock source: with two and
# tsc=reliable, the guest's monotonic clock once leapt by days in a long run on
# a loaded host; with these it has not.
def qemu_command(image, exchange, writable=False, shares=(), cpus=1, console=None):
    disk = "file=%s,format=raw,if=virtio,cache=unsafe" % os.path.join(image, "root.img")
    if not writable:
        disk += ",snapshot=on"
    command = [QEMU, "-accel", "tcg", "-cpu", CPU, "-m", str(MEMORY_MIB), "-smp", str(cpus),
               "-nic", "none", "-display", "none", "-vga", "none", "-monitor", "none", "-no-reboot",
               "-serial", "file:" + console if console else "stdio",
               "-kernel", os.path.join(image, "vmlinuz"),
               "-initrd", os.path.join(image, "initrd.img"),
               "-append", "root=/dev/vda rw console=ttyS0 init=/sbin/tq-vm-init panic=1 quiet "
                          "loglevel=3 mitigations=off",
               "-drive", disk, "-device", "virtio-rng-pci",
               "-virtfs", "local,path=%s,mount_tag=tqx,security_model=none,id=tqx" % exchange]
    for index, folder in enumerate(shares):
        command += ["-virtfs", "local,path=%s,mount_tag=%s,security_model=none,readonly=on,id=%s"
                    % (folder, share_tag(index), share_tag(index))]
    return command


def mount_shares_script(shares):
    """Shell lines that mount each share at its host path in the guest."""
    lines = ["modprobe -q 9pnet_virtio; modprobe -q 9p"]
    for index, folder in enumerate(shares):
        path = shlex.quote(os.path.abspath(folder))
        lines.append("mkdir -p %s && mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144,ro "
                     "%s %s" % (path, share_tag(index), path))
    return "\n".join(lines) + "\n"


# ---------------------------------------------------------------- one machine for many runs

class Machine:
    """A machine booted once, in the background, that runs commands one at a
    time (agent.py) until stop() or until it has been idle for a while. Its
    state lives in `state`: the exchange folder shared with the guest, the
    console's log and QEMU's process id."""

    def __init__(self, state):
        self.state = os.path.abspath(state)
        self.exchange = os.path.join(self.state, "exchange")
        self.console = os.path.join(self.state, "console.log")
        self.pid_file = os.path.join(self.state, "qemu.pid")

    def pid(self):
        try:
            with open(self.pid_file) as f:
                return int(f.read())
        except (FileNotFoundError, ValueError):
            return None

    def running(self):
        pid = self.pid()
        if pid is None:
            return False
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                return QEMU.encode() in f.read()
        except OSError:
            return False

    def ready(self):
        return os.path.exists(os.path.join(self.exchange, "ready")) and self.running()

    def console_tail(self, lines=40):
        try:
            with open(self.console, encoding="utf-8", errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except FileNotFoundError:
            return ""

    def start(self, image, shares, session_lines, timeout, idle=1200):
        """Boots the machine; its boot script mounts the shares, runs
        session_lines (shell) and then the agent. Returns the seconds from
        QEMU's start to the agent's readiness, or raises RuntimeError."""
        self.stop()
        os.makedirs(os.path.join(self.exchange, "requests"))
        os.makedirs(os.path.join(self.exchange, "results"))
        agent = os.path.join(os.path.dirname(os.path.abspath(__file__)), "agent.py")
        with open(os.path.join(self.exchange, "boot"), "w") as f:
            f.write("export HOME=/root LANG=C.UTF-8 PYTHONDONTWRITEBYTECODE=1\n"
                    "cd /tmp\n" + mount_shares_script(shares) + session_lines + "\n"
                    "echo ready >/run/tqx/ready\n"
                    "exec python3 %s /run/tqx --idle %d\n" % (shlex.quote(agent), idle))
        command = qemu_command(image, self.exchange, False, shares, console=self.console)
        started = time.monotonic()
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=open(os.path.join(self.state, "qemu.err"), "wb"),
                                   start_new_session=True, close_fds=True)
        with open(self.pid_file, "w") as f:
            f.write(str(process.pid))
        while not os.path.exists(os.path.join(self.exchange, "ready")):
            if process.poll() is not None or time.monotonic() - started > timeout:
                if process.poll() is None:
                    process.kill()
                    process.wait()
                raise RuntimeError("the machine did not get ready (%s); its console ends:\n%s"
                                   % ("QEMU exited with status %s" % process.returncode
                                      if process.returncode is not None
                                      else "not within %d s" % timeout, self.console_tail()))
            time.sleep(0.2)
        return time.monotonic() - started

    def call(self, argv, env=None, copy=(), timeout=600):
        """Runs argv in the guest; returns (status, stdout, stderr, seconds)."""
        name = "%020d-%d" % (time.time_ns(), os.getpid())
        requests = os.path.join(self.exchange, "requests")
        results = os.path.join(self.exchange, "results")
        with open(os.path.join(requests, name + ".json.part"), "w") as f:
            json.dump({"argv": argv, "env": env or {}, "copy": [list(c) for c in copy],
                       "timeout": timeout}, f)
        os.rename(os.path.join(requests, name + ".json.part"),
                  os.path.join(requests, name + ".json"))
        answer = os.path.join(results, name + ".json")
        checked = time.monotonic()
        while not os.path.exists(answer):
            time.sleep(0.05)
            if time.monotonic() - checked > 1:
                checked = time.monotonic()
                if not self.running():
                    raise RuntimeError("the machine stopped; its console ends:\n"
                                       + self.console_tail())
        with open(answer) as f:
            result = json.load(f)
        outputs = []
        for suffix in (".out", ".err"):
            with open(os.path.join(results, name + suffix), "rb") as f:
                outputs.append(f.read())
            os.unlink(os.path.join(results, name + suffix))
        os.unlink(answer)
        if result.get("note"):
            outputs[1] += ("\nvm.py: %s\n" % result["note"]).encode()
        return result["status"], outputs[0], outputs[1], result["seconds"]

    def stop(self, wait=60):
        """Asks the agent to end (the machine then powers off), kills QEMU if
        it is still there after `wait` seconds, and empties the state."""
        if self.running():
            with contextlib.suppress(OSError):
                with open(os.path.join(self.exchange, "stop"), "w"):
                    pass
            deadline = time.monotonic() + wait
            while self.running() and time.monotonic() < deadline:
                time.sleep(0.2)
            if self.running():
                os.kill(self.pid(), signal.SIGKILL)
        shutil.rmtree(self.state, ignore_errors=True)
        os.makedirs(self.state, exist_ok=True)


def run(args):
    command = qemu_command(os.path.abspath(args.image), os.path.abspath(args.exchange),
                           args.writable, [os.path.abspath(s) for s in args.share])
    try:
        return subprocess.run(command, stdin=subprocess.DEVNULL, timeout=args.timeout).returncode
    except subprocess.TimeoutExpired:
        print("vm.py: the machine did not power off within %d s" % args.timeout, file=sys.stderr)
        return 1


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = p.add_subparsers(dest="command", required=True)
    r = sub.add_parser("run")
    r.add_argument("--image", required=True)
    r.add_argument("--exchange", required=True)
    r.add_argument("--writable", action="store_true")
    r.add_argument("--share", action="append", default=[])
    r.add_argument("--timeout", type=int, default=3600)
    return p.parse_args(argv)


def main(argv):
    args = parse_args(argv)
    return {"run": run}[args.command](args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
