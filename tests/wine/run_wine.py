#!/usr/bin/env python3
"""Runs the end-to-end cases against the Windows program under Wine.

    run_wine.py build   --source DIR --build-dir DIR --arch ARCH [--generator G] [-D...]
    run_wine.py prepare --prefix DIR --certs DIR --arch ARCH
    run_wine.py cli     --prefix DIR --binary EXE --arch ARCH CASE
    run_wine.py net     --prefix DIR --binary EXE --certs DIR --arch ARCH CASE
    run_wine.py stress  --prefix DIR --binary EXE --arch ARCH

ARCH is win32, the shipped i686 program under 32-bit Wine, or win64, its
x86_64 twin under 64-bit Wine. The twin runs a case only where 32-bit Wine
cannot (TWIN_CASES, or a machine that runs no 32-bit code at all).

The CLI cases come from tests/cli/run_cli.py and the network cases from
tests/net/run_case.py; both run the program through tests/wine/wine_exec.sh.
A case that cannot behave under Wine as it does natively is skipped with the
reason printed (exit status 77).

Every run in a prefix needs the prefix to itself: a network case runs in its
own network namespace, and its wineserver, which creates the sockets, must be
started there. The tests are therefore run one at a time.

On a machine whose kernel runs no 32-bit code, the win32 set runs in an
emulated machine instead (vm/: QEMU without KVM, Debian's amd64 kernel, 32-bit
Wine). `prepare` builds its image (vm/build-image.sh, cached) and boots it
once, with one Wine session kept for the whole boot (`wineserver -p` and a
keeper program, which Wine's helper processes outlive no run); each case is
then this script run again inside it, on a copy of the program in the
guest's memory, and the network cases' peers run on the guest's loopback.
"""

import argparse
import contextlib
import dataclasses
import errno
import functools
import hashlib
import json
import os
import re
import shlex
import shutil
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
TOP = os.path.dirname(TESTS)
sys.path.insert(0, os.path.join(HERE, "vm"))
import vm  # noqa: E402

BUILD_IMAGE = os.path.join(HERE, "vm", "build-image.sh")
GUEST_PREFIX = "/root/.wine-tq"  # made by build-image.sh, kept in the image
GUEST_PROGRAMS = "/tmp/tq-programs"
# Set inside the emulated machine: one Wine session lasts the whole boot and
# its helper processes write here (wine_exec.sh).
SESSION_LOG = "TQ_WINE_SESSION_LOG"
IMAGE_LIMIT = 5400  # seconds to wait for the image, which test.sh builds meanwhile
BOOT_LIMIT = 900  # seconds from QEMU's start to the first command
CASE_LIMIT = 140  # seconds for one case inside the machine (ctest gives 150)
# What a network case without a timing of its own may take in the emulated
# machine, where everything runs several times slower: a 17 MiB body took
# 10.8 s there, past run_case's 8 s. The cases timed on purpose keep theirs.
EMULATED_QUICK = 30
STRESS_LIMIT = 540  # for the stress program (ctest gives 600): 92 s on a loaded machine
WINE_LOADERS = {"win32": "/usr/lib/wine/wine", "win64": "/usr/lib/wine/wine64"}
WINE_PACKAGES = {"win32": "wine32:i386", "win64": "wine64"}
WINESERVER = os.environ.get("TQ_WINESERVER", "/usr/lib/wine/wineserver")
WINE_EXEC = os.path.join(HERE, "wine_exec.sh")
SKIP = 77
RUN_LIMIT = 600  # seconds for one Wine command of the set-up

NEAR_CUT_OFF = ("the faked clock starts before Wine's start-up and the program reads it one to "
                "two seconds later, when this case's second is past")
CLI_SKIPS = {
    "endless-source": "/dev/zero is no file to a Windows program",
    "endless-random-source": "/dev/urandom is no file to a Windows program",
    "usage-names-program-as-invoked": "argument zero set with exec -a never reaches a Windows "
                                      "program: Wine builds its command line from the path",
    "day-before-cut-off": NEAR_CUT_OFF,
    "at-cut-off": NEAR_CUT_OFF,
    "at-cut-off-west": NEAR_CUT_OFF,
}

# Windows words a system error in its own terms (FormatMessage's text, not
# strerror's), and refuses to open a directory where POSIX opens it and fails
# the read: the rest of each line is compared byte for byte.
NOT_FOUND = "File not found"
CLI_WORDING = {
    "empty-argument": [("stat : No such file or directory", "stat : Path not found")],
    "lone-dash-is-a-path": [("stat -: No such file or directory", "stat -: " + NOT_FOUND)],
    "missing-file": [("stat nothing.txt: No such file or directory",
                      "stat nothing.txt: " + NOT_FOUND)],
    "dangling-symlink": [("stat dangling: No such file or directory",
                          "stat dangling: " + NOT_FOUND)],
    "directory": [("read dir: Is a directory", "open dir: Access denied")],
}

SYSTEM_STORE = ("the Windows program trusts the system certificate store (the test CA is in "
                "the prefix's); SSL_CERT_FILE and SSL_CERT_DIR mean nothing to it")
NET_SKIPS = {
    "gzip_body": "Wine's WinHTTP cannot decompress, so the program asks for no gzip; this peer "
                 "sends it unasked",
    "ca_not_trusted_without_ssl_cert_file": SYSTEM_STORE,
    "ca_from_ssl_cert_dir": SYSTEM_STORE,
}


def net_skip_reason(case):
    """Why a run_case.py case cannot pass under Wine, or None."""
    return NET_SKIPS.get(case.name)


# What the program does through Wine's WinHTTP where that differs from
# Linux, held as exactly as Linux's own: each entry changes the case's
# expectations, never drops them.
#
# - Wine's schannel rejects a bad certificate inside the handshake, and its
#   WinHTTP reports that as a secure channel error without the certificate
#   flags Windows gives.
# - WinHTTP reports the TCP connection only once the TLS handshake is over,
#   so a stalled handshake ends at the whole exchange's 30 s limit, not at
#   the handshake's own 10 s.
# - Wine's WinHTTP has no HTTP/2: through nginx the answer comes over
#   HTTP/1.1.
WINE_CERT_CAUSE = r"^the TLS connection failed \(security channel error\) \(error 12157\)$"
NET_CHANGES = {
    "untrusted_self_signed_cert": {"cause": WINE_CERT_CAUSE},
    "wrong_host_name_cert": {"cause": WINE_CERT_CAUSE},
    "tls_handshake_never_completes": {"cause": "^timeout: no answer within 30 seconds$",
                                      "seconds": (29, 35)},
    "http2_via_nginx": {"body": "proto=HTTP/1.1"},
}
# nginx's record of the HTTP/2 case's request, as WinHTTP sends it.
NGINX_CHANGES = {"protocol": "HTTP/1.1", "accept_encoding": ""}
# Inside a proxy's tunnel Wine's WinHTTP sends an HTTP/1.0 request line
# that names the target in absolute form, with the port ("POST
# https://host:443/ HTTP/1.0"); Windows sends "POST / HTTP/1.1".
TUNNEL_VERSION = "HTTP/1.0"

UA_PATTERN = "WinHTTP"

# Cases that need what 32-bit Wine lacks, run on the x86_64 twin: none so far.
# Each entry names the case and says what 32-bit Wine lacks.
TWIN_CASES = {}


ROUTE_VARIABLE = "TQ_WINE_ROUTE"  # "host" or "emulated" forces a route; unset: measured
HOST, EMULATED = "host", "emulated"


@dataclasses.dataclass(frozen=True)
class Route:
    """Where the shipped program's cases run: `name` is HOST (this machine's
    own 32-bit Wine) or EMULATED (32-bit Wine in the emulated machine), or
    None when neither can run here, and then `problem` says why."""
    name: str = None
    problem: str = None
    why: str = ""


def choose_route(forced, host_problem, emulator_problem):
    """The route for the win32 set. `forced` is the value of TQ_WINE_ROUTE
    (None or empty: choose); `host_problem` why this machine's own 32-bit
    Wine cannot run (None: it can, the kernel runs 32-bit code);
    `emulator_problem` why the emulated machine cannot (None: it can)."""
    if forced not in (None, "", HOST, EMULATED):
        return Route(problem="%s=%s names no route (%s or %s)" % (ROUTE_VARIABLE, forced, HOST,
                                                                   EMULATED))
    if forced == EMULATED or (not forced and host_problem):
        if emulator_problem:
            cause = ("%s=%s" % (ROUTE_VARIABLE, EMULATED) if forced == EMULATED
                     else host_problem)
            return Route(problem="%s, and the emulated machine cannot run the cases: %s"
                         % (cause, emulator_problem))
        return Route(EMULATED, why=("forced by %s=%s" % (ROUTE_VARIABLE, EMULATED)
                                    if forced else host_problem))
    if host_problem:
        return Route(problem="%s=%s, but %s" % (ROUTE_VARIABLE, HOST, host_problem))
    return Route(HOST, why=("forced by %s=%s" % (ROUTE_VARIABLE, HOST) if forced
                            else "this machine's kernel runs 32-bit code"))


@functools.cache
def no_32bit_code():
    """Why this machine's own 32-bit Wine cannot run, or None. Some kernels
    run no 32-bit x86 code at all (IA-32 emulation off: exec fails with
    ENOEXEC)."""
    loader = WINE_LOADERS["win32"]
    if not os.access(loader, os.X_OK):
        return loader + " is not installed (Debian package wine32:i386)"
    try:
        subprocess.run([loader, "--version"], capture_output=True, timeout=60)
    except OSError as exc:
        if exc.errno == errno.ENOEXEC:
            return ("this machine's kernel runs no 32-bit x86 code (exec of the i386 Wine "
                    "loader: %s)" % exc.strerror)
        return "%s cannot be run: %s" % (loader, exc)
    return None


@functools.cache
def emulator_problem():
    """Why the emulated machine cannot run the win32 set here, or None."""
    if not shutil.which(vm.QEMU):
        return vm.QEMU + " is not installed (Debian package qemu-system-x86)"
    if os.environ.get("TQ_WINE_VM_IMAGE"):
        return None
    if not shutil.which("debootstrap"):
        return "debootstrap is not installed (Debian package debootstrap), and it builds its image"
    if os.geteuid() != 0 and not as_root_works():
        return "building its image needs root, and this user has no sudo without a password"
    return None  # wine.prefix builds the image, or waits for test.sh's build of it


def as_root(command):
    """`command` as root: itself for root, through `sudo -n` for a user."""
    return command if os.geteuid() == 0 else ["sudo", "-n"] + command


def as_root_works():
    try:
        return subprocess.run(["sudo", "-n", "true"], capture_output=True).returncode == 0
    except OSError:
        return False


@functools.cache
def route():
    """The measured (or forced) route of the win32 set on this machine."""
    forced = os.environ.get(ROUTE_VARIABLE) or None
    # Only what the choice needs is measured: no image is looked for where
    # the host's own Wine runs the cases.
    host = None if forced == EMULATED else no_32bit_code()
    emulator = emulator_problem() if forced == EMULATED or (not forced and host) else None
    return choose_route(forced, host, emulator)


def in_emulator(arch):
    """Whether the cases of `arch` run in the emulated machine."""
    return arch == "win32" and route().name == EMULATED


def no_route(arch):
    """Why the program of `arch` cannot be run here at all, or None: a
    failure of the set, never a skip."""
    return route().problem if arch == "win32" else None


def arch_skip_reason(arch, name):
    """Why the program of `arch` does not run case `name` here, or None. The
    x86_64 twin runs only what 32-bit Wine lacks (TWIN_CASES): the shipped
    program runs everything else, on whichever route."""
    if arch == "win32" or name in TWIN_CASES:
        return None
    return "the shipped i686 program runs this case under 32-bit Wine"


def skip(reason):
    print("SKIP under Wine: " + reason)
    return SKIP


def wine_env(prefix, arch):
    env = dict(os.environ, WINEPREFIX=os.path.abspath(prefix), LANG="C.UTF-8",
               WINEARCH=arch, TQ_WINE=WINE_LOADERS[arch])
    env.setdefault("WINEDEBUG", "-all")
    return env


def missing_wine(arch):
    for tool in (WINE_LOADERS[arch], WINESERVER):
        if not os.access(tool, os.X_OK):
            return tool + " is not installed (Debian package %s)" % WINE_PACKAGES[arch]
    return None


def dos_path(path):
    """How a Windows program names a host path under Wine (drive Z: is /)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


# ---------------------------------------------------------------- set-up

def build(args):
    command = [args.cmake, "-S", args.source, "-B", args.build_dir, "-DCMAKE_BUILD_TYPE=Release",
               "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(args.source, "cmake", "mingw-w64.cmake"),
               "-DTQ_WINDOWS_ARCH=" + {"win32": "i686", "win64": "x86_64"}[args.arch],
               "-DTQ_TESTS=OFF"] + args.define
    if args.generator:
        command += ["-G", args.generator]
    subprocess.run(command, check=True)
    subprocess.run([args.cmake, "--build", args.build_dir, "--target", "tq-submit",
                    "tq-winhttp-stress"], check=True)
    return 0


def root_certificate_reg(pem_path):
    """A registry file that puts a certificate in the machine's Root store."""
    with open(pem_path, encoding="ascii") as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    thumbprint = hashlib.sha1(der).hexdigest().upper()
    # One serialized property: CERT_CERT_PROP_ID (32), the encoded certificate.
    blob = struct.pack("<III", 32, 1, len(der)) + der
    key = r"HKEY_LOCAL_MACHINE\Software\Microsoft\SystemCertificates\Root\Certificates"
    return 'REGEDIT4\n\n[%s\\%s]\n"Blob"=hex:%s\n' % (
        key, thumbprint, ",".join("%02x" % b for b in blob))


def make_test_ca(certs):
    """A fresh test CA and server certificates in `certs`; returns the
    registry file that puts the CA in a prefix's Root store."""
    shutil.rmtree(certs, ignore_errors=True)
    subprocess.run(["sh", os.path.join(TESTS, "peers", "make_certs.sh"), certs], check=True)
    reg = os.path.join(certs, "ca.reg")
    with open(reg, "w", encoding="ascii") as f:
        f.write(root_certificate_reg(os.path.join(certs, "ca.pem")))
    return reg


def outermost(folders):
    """The folders not inside another of them (the guest sees those through it)."""
    folders = sorted({os.path.realpath(f) for f in folders})
    return [f for f in folders
            if not any(f != o and f.startswith(o.rstrip("/") + "/") for o in folders)]


def session_script(reg):
    """Shell lines for the guest's boot: one Wine session for the whole boot.
    The keeper (cmd.exe waiting on a pipe held open by the agent) is its first
    program, so Wine's helper processes write to the session's log and stay
    up between runs; ipconfig starts the network driver host before any case."""
    return """
export WINEPREFIX={prefix} WINEARCH=win32 WINEDEBUG=-all {log}=/tmp/tq-session/helpers.log
mkdir -p /tmp/tq-session && cd /tmp/tq-session
/usr/lib/wine/wineserver -p
mkfifo keep
/usr/lib/wine/wine cmd /c "ipconfig >nul& echo ready& set /p _=" <keep >>helpers.log 2>&1 &
exec 4>keep
tries=0
until grep -q ready helpers.log; do
    tries=$((tries + 1)); [ $tries -lt 6000 ] || {{ cat helpers.log; exit 1; }}; sleep 0.1
done
/usr/lib/wine/wine regedit /S {reg} >>helpers.log 2>&1 || {{ cat helpers.log; exit 1; }}
cd /tmp
""".format(prefix=GUEST_PREFIX, log=SESSION_LOG, reg=shlex.quote(dos_path(reg)))


def prepare_emulator(args):
    """The test CA, the image (waiting for test.sh's build of it) and a boot."""
    reg = make_test_ca(args.certs)
    started = time.monotonic()
    # TQ_WINE_VM_IMAGE names an image folder to use as it is.
    image = os.environ.get("TQ_WINE_VM_IMAGE")
    if not image:
        built = subprocess.run(as_root([BUILD_IMAGE]), stdout=subprocess.PIPE, text=True,
                               timeout=IMAGE_LIMIT)
        if built.returncode != 0:
            print("the emulated machine's image could not be built (%s, exit status %d)"
                  % (BUILD_IMAGE, built.returncode))
            return 1
        image = built.stdout.strip().splitlines()[-1]
    waited = time.monotonic() - started
    shares = outermost([TOP, args.certs] + ([os.path.dirname(args.binary)] if args.binary else []))
    machine = vm.Machine(args.prefix)
    try:
        booted = machine.start(image, shares, session_script(reg), BOOT_LIMIT)
    except RuntimeError as exc:
        print("the emulated machine did not start: %s" % exc)
        return 1
    print("Emulated machine ready: image %s (%.0f s to get it), booted with a Wine session "
          "and the test CA in %.1f s; shares: %s" % (image, waited, booted, ", ".join(shares)))
    return 0


def prepare(args):
    """A fresh prefix that trusts a fresh test CA, on the set's route."""
    if args.arch == "win32":
        chosen = route()
        if chosen.problem:
            print("the shipped program cannot be run under 32-bit Wine here: " + chosen.problem)
            return 1
        print("Route: %s (%s)" % (chosen.name, chosen.why))
        if chosen.name == EMULATED:
            return prepare_emulator(args)
    elif not TWIN_CASES:
        return skip(arch_skip_reason(args.arch, "prepare"))
    problem = missing_wine(args.arch)
    if problem:
        print(problem)
        return 1
    wine = WINE_LOADERS[args.arch]
    env = wine_env(args.prefix, args.arch)
    subprocess.run([WINESERVER, "-k"], env=env, stderr=subprocess.DEVNULL)
    subprocess.run([WINESERVER, "-w"], env=env)
    shutil.rmtree(args.prefix, ignore_errors=True)
    subprocess.run([wine, "wineboot", "--init"], env=env, check=True, timeout=RUN_LIMIT,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run([WINESERVER, "-w"], env=env, timeout=RUN_LIMIT)
    # Wine would otherwise rebuild the prefix whenever a faked clock or a
    # new Wine makes it look out of date.
    with open(os.path.join(args.prefix, ".update-timestamp"), "w") as f:
        f.write("disable\n")

    reg = make_test_ca(args.certs)
    subprocess.run([wine, "regedit", "/S", dos_path(reg)], env=env, check=True, timeout=RUN_LIMIT)
    subprocess.run([WINESERVER, "-w"], env=env, timeout=RUN_LIMIT)
    problem = build_clock(args.prefix)
    if problem:
        print(problem)
        return 1
    print("Wine prefix ready in %s, test CA in its Root store, faked clock built" % args.prefix)
    return 0


# The faked wall clock that wine_exec.sh preloads into Wine's processes, one
# build for each width under the folder that $LIB names for it.
CLOCK_SOURCE = os.path.join(HERE, "wine_clock.c")
CLOCK_WIDTHS = {"-m32": "lib/i386-linux-gnu", "-m64": "lib/x86_64-linux-gnu"}


def build_clock(prefix):
    """Builds wine_clock.c into the prefix; returns what went wrong, or None."""
    for width, folder in CLOCK_WIDTHS.items():
        target = os.path.join(prefix, "tq-clock", folder, "libtq-wine-clock.so")
        os.makedirs(os.path.dirname(target), exist_ok=True)
        built = subprocess.run(["cc", width, "-O2", "-Wall", "-Wextra", "-Werror", "-shared",
                                "-fPIC", "-o", target, CLOCK_SOURCE, "-ldl"],
                               capture_output=True, text=True)
        if built.returncode != 0:
            return ("the faked clock for Wine could not be built (cc %s; Debian package "
                    "gcc-multilib):\n%s" % (width, built.stderr))
    return None


def cleanup(args):
    if in_emulator(args.arch):
        vm.Machine(args.prefix).stop()
    elif not missing_wine(args.arch) and not no_route(args.arch):
        env = wine_env(args.prefix, args.arch)
        subprocess.run([WINESERVER, "-k"], env=env, stderr=subprocess.DEVNULL)
        subprocess.run([WINESERVER, "-w"], env=env)
    shutil.rmtree(args.prefix, ignore_errors=True)
    return 0


def not_run_status(args, name, skip_reason=None):
    """The exit status of a case that does not run here, or None to run it:
    a set with no route fails, a case Wine cannot run as Linux does skips."""
    problem = no_route(args.arch)
    if problem:
        print("the shipped program cannot be run under 32-bit Wine here: " + problem)
        return 1
    reason = skip_reason or arch_skip_reason(args.arch, name)
    if reason:
        return skip(reason)
    problem = ready(args)
    if problem:
        print(problem)
        return 1
    return None


def ready(args):
    if in_emulator(args.arch):  # in_guest fails the case if the machine is not running
        return None if os.path.exists(args.binary) else args.binary + " has not been built"
    problem = missing_wine(args.arch)
    if problem:
        return problem
    if not os.path.exists(args.binary):
        return args.binary + " has not been built"
    if not os.path.exists(os.path.join(args.prefix, "system.reg")):
        return "the Wine prefix %s has not been prepared" % args.prefix
    return None


# ---------------------------------------------------------------- crashes

# "wine: Unhandled page fault on write access to 00000004 at address 70D92A1D
# (thread 0090), starting debugger..." showed in about 1 of 170 network runs
# of the shipped i686 program under 32-bit Wine 8.0 (Debian 8.0~repack-4),
# always at that address, with the program's own output complete and right.
# It is Wine's, not tq-submit's:
# - 0x70D80000 is the preferred base of both ntoskrnl.exe and uxtheme.dll in
#   that package's i386-windows directory. At 0x70D92A1D ntoskrnl.exe has the
#   instruction `mov %esi,0x4(%eax)` (89 70 04; objdump places it at
#   IoCreateDevice+0x29d), a write to 4 past a null pointer, exactly the fault
#   reported; in uxtheme.dll that address is inside another instruction.
# - Of all Wine's i386 programs and libraries only winedevice.exe (and
#   hal.dll, itself loaded by drivers) imports ntoskrnl.exe: it is the driver
#   host, which services.exe starts when a program first uses the network
#   (nsiproxy.sys), hence network runs only. tq-submit.exe imports
#   bcrypt, kernel32, msvcrt, shell32 and winhttp.
# - Wine's helper processes (wineboot, services.exe, explorer.exe,
#   winedevice.exe, plugplay.exe) inherit the standard error of the first
#   program of a session: seen in /proc/PID/fd/2 of each during a run.
# wine_exec.sh therefore starts the session with a keeper first, so that the
# helpers write to a log of their own (winedbg's report, with the thread list
# that marks the faulting process, comes on standard output, the first line on
# standard error), and a crash of theirs is reported here without failing the
# case; a crash message in the program's own standard error fails it, since
# under Wine a crashed program may still exit with status 0 (seen with a
# null-pointer write under 64-bit Wine 8.0).
CRASH = re.compile(r"^wine: Unhandled .*$", re.M)
PROCESS_LINE = re.compile(r"^([0-9a-f]{8}) (?:\(D\) )?(.+)$")


def crashed_processes(text):
    """The processes winedbg --auto names as faulting: its thread list puts
    each process on a line ("0000005c winedevice.exe", "(D)" before the one
    debugged) and marks the faulting thread with "<==" below it."""
    names, process = [], None
    for line in text.splitlines():
        match = PROCESS_LINE.match(line)
        if match:
            process = match.group(2).strip().rsplit("\\", 1)[-1]
        elif line.startswith("\t") and "<==" in line and process:
            names.append(process)
    return names


def report_helper_crashes(log_path):
    """Shows what Wine's helpers printed of a crash of theirs; returns True if
    the crashed process was the program after all."""
    try:
        with open(log_path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except FileNotFoundError:
        return False
    if not CRASH.search(text):
        return False
    names = crashed_processes(text)
    print("NOTE: a Wine helper process crashed in this run (not the program, whose "
          "streams are its own): %s\n  crashed process: %s\n  helpers' output:\n  | %s"
          % ("; ".join(CRASH.findall(text)), ", ".join(names) or "not named by winedbg",
             text.rstrip("\n").replace("\n", "\n  | ")))
    return any(name.lower() == "tq-submit.exe" for name in names)


@contextlib.contextmanager
def helpers_log(env):
    """A file for the helper processes' standard error during one run."""
    with tempfile.TemporaryDirectory(prefix="tq-wine-helpers-") as folder:
        path = os.path.join(folder, "helpers.log")
        env["TQ_WINE_HELPERS_LOG"] = path
        yield path


# ---------------------------------------------------------------- cases

def guest_copy(path):
    """Where the guest keeps its copy of the host's program `path`: named by
    the file's identity, so that a rebuilt program is copied again."""
    st = os.stat(path)
    tag = hashlib.sha256(("%s:%d:%d" % (os.path.realpath(path), st.st_size, st.st_mtime_ns))
                         .encode()).hexdigest()[:16]
    return os.path.join(GUEST_PROGRAMS, tag, os.path.basename(path))


def in_guest(args, command, extra=(), limit=CASE_LIMIT):
    """Runs this script's `command` for the case inside the emulated machine
    and passes on what it printed and its exit status."""
    machine = vm.Machine(args.prefix)
    if not machine.ready():
        print("the emulated machine is not running (wine.prefix starts it); its console ends:\n"
              + machine.console_tail())
        return 1
    copy = guest_copy(args.binary)
    argv = ["python3", os.path.abspath(__file__), command, "--arch", args.arch,
            "--prefix", GUEST_PREFIX, "--binary", copy] + list(extra)
    try:
        status, out, err, seconds = machine.call(
            argv, copy=[(os.path.realpath(args.binary), copy)], timeout=limit)
    except RuntimeError as exc:
        print("the emulated machine failed: %s" % exc)
        return 1
    sys.stdout.buffer.write(out)
    sys.stdout.flush()
    sys.stderr.buffer.write(err)
    sys.stderr.flush()
    print("(in the emulated machine: %.1f s, exit status %d)" % (seconds, status))
    return status


def cli(args):
    status = not_run_status(args, args.case, CLI_SKIPS.get(args.case))
    if status is not None:
        return status
    if in_emulator(args.arch):
        return in_guest(args, "cli", [args.case])
    # Named by its DOS path, the program sees the same path the usage text
    # is expected to show; a host path would reach it rewritten.
    command = [sys.executable, os.path.join(TESTS, "cli", "run_cli.py"),
               "--binary", dos_path(args.binary), "--wrapper", shlex.quote(WINE_EXEC),
               "--running-clock", args.case]
    for ours, theirs in CLI_WORDING.get(args.case, []):
        command[-1:-1] = ["--reword", ours, theirs]
    env = wine_env(args.prefix, args.arch)
    # The cases' faketime, for Wine on either route (bin/faketime).
    env["PATH"] = os.path.join(HERE, "bin") + os.pathsep + env["PATH"]
    with helpers_log(env) as log:
        status = subprocess.run(command, env=env).returncode
        program_crashed = report_helper_crashes(log)
    return 1 if program_crashed else status


def net(args):
    sys.path.insert(0, os.path.join(TESTS, "net"))
    import run_case
    status = not_run_status(args, args.case, net_skip_reason(run_case.find_case(args.case)))
    if status is not None:
        return status
    if in_emulator(args.arch):
        return in_guest(args, "net", ["--certs", os.path.realpath(args.certs), args.case])
    if os.geteuid() != 0:
        return skip("the network cases need root for their private namespaces")
    env = dict(wine_env(args.prefix, args.arch), **{run_case.INSIDE_MARK: "1"})
    # In the emulated machine the session's wineserver, which creates the
    # sockets, runs in the machine's own network namespace: it has no device
    # but loopback, so the case keeps that one and gets a private mount
    # namespace for its /etc/hosts alone.
    isolation = ["--mount"] if os.environ.get(SESSION_LOG) else ["--mount", "--net"]
    command = ["unshare"] + isolation + ["--", sys.executable, os.path.abspath(__file__),
               "net-inside", "--prefix", args.prefix, "--binary", args.binary,
               "--certs", args.certs, "--arch", args.arch, args.case]
    with helpers_log(env) as log:
        status = subprocess.run(command, env=env).returncode
        program_crashed = report_helper_crashes(log)
    return 1 if program_crashed else status


def stress(args):
    """The WinHTTP stress program (tests/wine/winhttp_stress.cc)."""
    status = not_run_status(args, "stress")
    if status is not None:
        return status
    if in_emulator(args.arch):
        return in_guest(args, "stress", limit=STRESS_LIMIT)
    env = wine_env(args.prefix, args.arch)
    with helpers_log(env) as log:
        status = subprocess.run(["sh", WINE_EXEC, args.binary], env=env).returncode
        program_crashed = report_helper_crashes(log)
    return 1 if program_crashed else status


def wine_request_problems(original, proxied):
    """The request checks, held to what the program sends through Wine's
    WinHTTP: every request carries "Connection: Keep-Alive" (WinHTTP adds it,
    as on Windows), none asks for gzip (Wine's WinHTTP cannot decompress, so
    the program does not ask), and one sent through the proxy's tunnel has
    Wine's request line there (TUNNEL_VERSION). Each is checked here, then
    the rest of the request as on Linux."""

    def check(rec, exp, post_body, ua_pattern):
        problems = []
        connection = [v for n, v in rec["headers"] if n.lower() == "connection"]
        if connection != ["Keep-Alive"]:
            problems.append("Connection is %r, expected ['Keep-Alive'] (WinHTTP adds it)"
                            % connection)
        encodings = [v for n, v in rec["headers"] if n.lower() == "accept-encoding"]
        if encodings:
            problems.append("Accept-Encoding is %r, expected none under Wine" % encodings)
        # What Linux sends in their place, so that the rest compares alike.
        headers = [(n, v) for n, v in rec["headers"]
                   if n.lower() not in ("connection", "accept-encoding")]
        headers.append(("Accept-Encoding", "gzip"))
        request = dict(rec, headers=headers)
        if proxied and exp.url.startswith("https:"):
            url = urllib.parse.urlsplit(exp.url)
            line = "%s %s://%s:443%s %s" % (exp.method, url.scheme, url.netloc,
                                             url.path or "/", TUNNEL_VERSION)
            seen = "%s %s %s" % (rec["method"], rec["target"], rec["version"])
            if seen != line:
                problems.append("request line in the tunnel is %r, expected %r" % (seen, line))
            request.update(target=url.path + ("?" + url.query if url.query else ""),
                           version="HTTP/1.1")
        return problems + original(request, exp, post_body, ua_pattern)

    return check


def wine_nginx_problems(original):
    """The HTTP/2 front's check, held to WinHTTP's HTTP/1.1 request."""

    def check(log_path, ua_pattern):
        with open(log_path, encoding="utf-8") as f:
            lines = f.readlines()
        problems = []
        for line in lines:
            entry = json.loads(line) if line.strip() else {}
            for key, value in NGINX_CHANGES.items():
                if entry.get(key) != value:
                    problems.append("nginx request %s is %r, expected %r under Wine"
                                    % (key, entry.get(key), value))
        with tempfile.NamedTemporaryFile("w", suffix=".log") as as_linux:
            for line in lines:
                if line.strip():
                    entry = dict(json.loads(line), protocol="HTTP/2.0", accept_encoding="gzip")
                    as_linux.write(json.dumps(entry) + "\n")
            as_linux.flush()
            return problems + original(as_linux.name, ua_pattern)

    return check


def with_crash_check(original):
    """run_case's checks, and a crash message in the program's own standard
    error fails the case even when its output looks right."""

    def check(case, run, logs, ua_pattern):
        problems = original(case, run, logs, ua_pattern)
        crashes = CRASH.findall(run.stderr())
        if crashes and not problems:
            problems = ["the program crashed: " + "; ".join(crashes),
                        "program stderr:\n" + run.stderr()]
        elif crashes:
            problems.insert(0, "the program crashed: " + "; ".join(crashes))
        return problems

    return check


def net_inside(args):
    """In the case's namespace: run_case's own run, adapted to WinHTTP."""
    sys.path.insert(0, os.path.join(TESTS, "net"))
    import run_case
    case = run_case.find_case(args.case)
    run_case.request_problems = wine_request_problems(run_case.request_problems, case.proxy)
    run_case.check_nginx = wine_nginx_problems(run_case.check_nginx)
    run_case.check_case = with_crash_check(run_case.check_case)
    changes = NET_CHANGES.get(args.case, {})
    if "cause" in changes:
        case.outcome.cause = changes["cause"]
    if "body" in changes:
        case.outcome.body = changes["body"]
    if "seconds" in changes:
        case.seconds = changes["seconds"]
    if os.environ.get(SESSION_LOG) and case.seconds == (0, run_case.QUICK):
        case.seconds = (0, EMULATED_QUICK)
    case_args = run_case.parse_args(["--binary", args.binary, "--certs", args.certs,
                                     "--wrapper", shlex.quote(WINE_EXEC),
                                     "--ua-pattern", UA_PATTERN, args.case])
    return run_case.inside(case_args)


# ---------------------------------------------------------------- entry

def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = p.add_subparsers(dest="command", required=True)
    b = sub.add_parser("build", help="build the Windows program and the stress program")
    b.add_argument("--arch", choices=sorted(WINE_LOADERS), required=True)
    b.add_argument("--source", required=True)
    b.add_argument("--build-dir", required=True)
    b.add_argument("--cmake", default="cmake")
    b.add_argument("--generator", default="")
    b.add_argument("-D", dest="define", action="append", default=[], type=lambda d: "-D" + d)
    for name in ("prepare", "cleanup", "cli", "net", "net-inside", "stress"):
        s = sub.add_parser(name)
        s.add_argument("--prefix", required=True)
        s.add_argument("--arch", choices=sorted(WINE_LOADERS), default="win32")
        if name in ("prepare", "net", "net-inside"):
            s.add_argument("--certs", required=True)
        if name in ("cli", "net", "net-inside", "stress"):
            s.add_argument("--binary", required=True)
        if name == "prepare":  # its folder is shared with the emulated machine
            s.add_argument("--binary")
        if name in ("cli", "net", "net-inside"):
            s.add_argument("case")
    return p.parse_args(argv)


def main(argv):
    args = parse_args(argv)
    return {"build": build, "prepare": prepare, "cleanup": cleanup, "cli": cli, "net": net,
            "net-inside": net_inside, "stress": stress}[args.command](args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
