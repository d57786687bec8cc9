#!/usr/bin/env python3
"""End-to-end runs of the built program: arguments, standard input and clock
in; standard output, standard error and exit status compared byte for byte."""

import argparse
import calendar
import datetime
import dataclasses
import hashlib
import os
import resource
import shlex
import subprocess
import sys
import tempfile
import time
import zoneinfo

CONFIRM = "Ta aplikacja służy do wysyłania rozwiązań na etap szkolny 34. TQ. Czy to poprawny konkurs? [t/N] > "
SEND = "Czy wysłać przez Internet? [t/N] > "
CLOSING = "Aby zakończyć pracę programu naciśnij enter"
NO_FILE = "Nie podano żadnego pliku\n"
MANY_FILES = "Podano więcej niż jeden plik\n"

# Instants in UTC; the clock is frozen there for the whole run, so a slow
# start cannot carry a case over the cut-off second.
BEFORE = "2026-11-01 12:00:00"  # inside the contest period
AT_CUTOFF = "2026-11-21 00:00:00"
AFTER = "2026-11-21 00:00:01"
FAR_ZONES = ["Pacific/Kiritimati", "America/Adak"]

LIMIT = 200000
HUGE_NAME = "huge.bin"
HUGE_SIZE = 5 << 30  # past 4 GiB, so its size needs more than 32 bits; sparse


def fixture_bytes():
    """The files every case can name, created fresh in the case's folder."""
    return {
        "hello.txt": b"hello",
        "empty.txt": b"",
        "exact.bin": b"a" * LIMIT,
        "over.bin": b"b" * (LIMIT + 1),
        "quarter-over.bin": b"c" * 250000,
        # Percentages whose last digit x87's excess precision got wrong.
        "hundredth-up.bin": b"d" * 200010,
        "hundredth-down.bin": b"e" * 200270,
        "-dash.cpp": b"int main(){}\n",
        "zadanie_ż.cpp": "// żółć\n".encode(),
    }


def digest(name):
    return hashlib.sha256(fixture_bytes()[name]).hexdigest()


def checksum_line(path, name=None):
    return f"{path}: {digest(name or path)}\n"


def answered(question):
    return question + "\n"


@dataclasses.dataclass
class Case:
    name: str
    args: list
    stdout: str
    stdin: bytes = b""
    # Pieces of input sent one by one with a pause between, to show what one read takes.
    stdin_pieces: list = None
    stderr: str = ""
    status: int = 0
    when: str = BEFORE
    zone: str = "Pacific/Kiritimati"
    tags: tuple = ()
    check: object = None  # extra check(result) -> error text or None
    close_stdout: bool = False
    broken_pipe: bool = False
    program_path: str = None  # argv[0] as invoked; the binary path if None


def usage(case_args=None):
    return "Usage of {prog}:\n"


def max_rss_below(limit_kib):
    def check(result):
        if result.max_rss_kib > limit_kib:
            return f"peak memory {result.max_rss_kib} KiB, expected below {limit_kib} KiB"
        return None

    return check


def still_waiting_before_last_piece(result):
    if result.exited_early:
        return "the program ended before its last answer was given: a read judged a partial character"
    return None


CLOSE = answered(CLOSING)
SIZE_ERR = "Błąd odczytu rozmiaru pliku: "
READ_ERR = "Błąd odczytu pliku: "

CASES = [
    # Argument count and the closing prompt.
    Case("no-arguments", [], NO_FILE + CLOSE),
    Case("one-file", ["hello.txt"], checksum_line("hello.txt") + answered(SEND) + CLOSE),
    Case("two-files", ["hello.txt", "missing.txt"], MANY_FILES + CLOSE),
    Case("file-then-dash-argument", ["hello.txt", "-x"], MANY_FILES + CLOSE),
    Case("empty-argument", [""], ": " + SIZE_ERR + "stat : No such file or directory\n" + CLOSE),
    Case("lone-dash-is-a-path", ["-"], "-: " + SIZE_ERR + "stat -: No such file or directory\n" + CLOSE),
    Case("double-dash-before-dash-name", ["--", "-dash.cpp"],
         checksum_line("-dash.cpp") + answered(SEND) + CLOSE),
    Case("non-ascii-name", ["zadanie_ż.cpp"], checksum_line("zadanie_ż.cpp") + answered(SEND) + CLOSE),
    Case("path-printed-as-typed", ["./sub/../hello.txt"],
         checksum_line("./sub/../hello.txt", "hello.txt") + answered(SEND) + CLOSE),
    # Options: none are defined.
    Case("help", ["-h"], "", stderr=usage(), status=0),
    Case("help-long-with-value", ["--help=1", "hello.txt"], "", stderr=usage(), status=0),
    Case("undefined-flag", ["-v", "hello.txt"], "",
         stderr="flag provided but not defined: -v\n" + usage(), status=2),
    Case("undefined-long-flag", ["--verbose=yes"], "",
         stderr="flag provided but not defined: -verbose\n" + usage(), status=2),
    Case("dash-name-without-double-dash", ["-dash.cpp"], "",
         stderr="flag provided but not defined: -dash.cpp\n" + usage(), status=2),
    Case("bad-flag-syntax", ["---x"], "", stderr="bad flag syntax: ---x\n" + usage(), status=2),
    Case("bad-flag-syntax-equals", ["-=x"], "", stderr="bad flag syntax: -=x\n" + usage(), status=2),
    Case("usage-names-program-as-invoked", ["-q"], "",
         stderr="flag provided but not defined: -q\nUsage of ./renamed-tq:\n", status=2,
         program_path="./renamed-tq", tags=("posix",)),
    # Size limit and checksum.
    Case("empty-file", ["empty.txt"], checksum_line("empty.txt") + answered(SEND) + CLOSE),
    Case("exactly-the-limit", ["exact.bin"], checksum_line("exact.bin") + answered(SEND) + CLOSE),
    Case("one-byte-over", ["over.bin"],
         "over.bin: Przekroczono dozwolony rozmiar pliku: 200001/200000 bajtów (100.00%)\n" + CLOSE),
    Case("quarter-over", ["quarter-over.bin"],
         "quarter-over.bin: Przekroczono dozwolony rozmiar pliku: 250000/200000 bajtów (125.00%)\n"
         + CLOSE),
    # 200010/200000*100 is 100.00500000000001 and 200270/200000*100 is
    # 100.13499999999999 in double precision, as Linux computes and prints them.
    Case("percent-rounds-up-at-hundredth", ["hundredth-up.bin"],
         "hundredth-up.bin: Przekroczono dozwolony rozmiar pliku: 200010/200000 bajtów (100.01%)\n"
         + CLOSE),
    Case("percent-rounds-down-at-hundredth", ["hundredth-down.bin"],
         "hundredth-down.bin: Przekroczono dozwolony rozmiar pliku: 200270/200000 bajtów "
         "(100.13%)\n" + CLOSE),
    Case("over-4-gib", [HUGE_NAME],
         HUGE_NAME + ": Przekroczono dozwolony rozmiar pliku: 5368709120/200000 bajtów "
         "(2684354.56%)\n" + CLOSE),
    Case("missing-file", ["nothing.txt"],
         "nothing.txt: " + SIZE_ERR + "stat nothing.txt: No such file or directory\n" + CLOSE),
    Case("directory", ["dir"], "dir: " + READ_ERR + "read dir: Is a directory\n" + CLOSE,
         tags=("posix",)),
    Case("symlink-followed", ["link.txt"],
         checksum_line("link.txt", "hello.txt") + answered(SEND) + CLOSE, tags=("posix",)),
    Case("dangling-symlink", ["dangling"],
         "dangling: " + SIZE_ERR + "stat dangling: No such file or directory\n" + CLOSE,
         tags=("posix",)),
    Case("endless-source", ["/dev/zero"],
         "/dev/zero: " + READ_ERR + "read /dev/zero: more than the limit of 200000 bytes\n" + CLOSE,
         tags=("posix", "memory"), check=max_rss_below(40 * 1024)),
    Case("endless-random-source", ["/dev/urandom"],
         "/dev/urandom: " + READ_ERR + "read /dev/urandom: more than the limit of 200000 bytes\n"
         + CLOSE, tags=("posix",)),
    # Answers.
    Case("closing-prompt-at-end-of-input", ["hello.txt"],
         checksum_line("hello.txt") + answered(SEND) + CLOSE, stdin=b""),
    Case("send-declined-with-n", ["hello.txt"],
         checksum_line("hello.txt") + answered(SEND) + CLOSE, stdin=b"n\n"),
    Case("one-read-takes-several-lines", ["hello.txt"],
         answered(CONFIRM) + checksum_line("hello.txt") + answered(SEND) + CLOSE,
         stdin=b"t\nt\n\n", when=AFTER),
    Case("split-character-waits-for-the-rest", ["hello.txt"],
         checksum_line("hello.txt") + answered(SEND) + CLOSE,
         stdin_pieces=[b"\xc5", b"\xbc\n", b"\n"], check=still_waiting_before_last_piece),
    # The contest period, judged in UTC whatever the zone.
    Case("day-before-cut-off", [], NO_FILE + CLOSE, when="2026-11-20 23:59:59", tags=("clock",)),
    Case("at-cut-off", [], NO_FILE + CLOSE, when=AT_CUTOFF, tags=("clock",)),
    Case("at-cut-off-west", [], NO_FILE + CLOSE, when=AT_CUTOFF, zone="America/Adak", tags=("clock",)),
    Case("second-after-cut-off-declined", ["hello.txt"], answered(CONFIRM), stdin=b"n\n",
         when=AFTER, tags=("clock",)),
    Case("second-after-cut-off-west", ["hello.txt"], answered(CONFIRM), stdin=b"\n",
         when=AFTER, zone="America/Adak", tags=("clock",)),
    Case("after-cut-off-end-of-input", ["-h"], answered(CONFIRM), stdin=b"", when=AFTER,
         tags=("clock",)),
    Case("after-cut-off-accepted-with-tak", [], answered(CONFIRM) + NO_FILE + CLOSE,
         stdin=b"tak\n", when=AFTER, tags=("clock",)),
    Case("after-cut-off-then-help", ["-help"], answered(CONFIRM), stderr=usage(), stdin=b"Y\n",
         when=AFTER, tags=("clock",)),
    Case("after-cut-off-polish-letter", [], answered(CONFIRM), stdin="ż\n".encode(), when=AFTER,
         tags=("clock",)),
    # Output that nobody reads must not change the outcome.
    Case("closed-standard-output", ["hello.txt"], "", close_stdout=True, tags=("posix",)),
    Case("broken-pipe", ["hello.txt"], "", stdin=b"n\n\n", broken_pipe=True, tags=("posix",)),
]


@dataclasses.dataclass
class Result:
    stdout: bytes
    stderr: bytes
    status: int
    max_rss_kib: int
    exited_early: bool


def make_fixtures(folder):
    for name, data in fixture_bytes().items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    os.mkdir(os.path.join(folder, "dir"))
    os.mkdir(os.path.join(folder, "sub"))
    os.symlink("hello.txt", os.path.join(folder, "link.txt"))
    os.symlink("nowhere.txt", os.path.join(folder, "dangling"))
    with open(os.path.join(folder, HUGE_NAME), "wb") as f:
        f.truncate(HUGE_SIZE)


def run(case, binary, wrapper, folder, running_clock):
    env = dict(os.environ, TZ=case.zone, LANG="C.UTF-8")
    # Libfaketime is preloaded beside the sanitizer runtime.
    env["ASAN_OPTIONS"] = "verify_asan_link_order=0:" + env.get("ASAN_OPTIONS", "")
    inner = wrapper + [binary] + case.args
    if case.program_path:  # argument zero as the user typed it
        inner = ["bash", "-c", 'exec -a "$0" "$@"', case.program_path] + inner
    if case.close_stdout:
        inner = ["bash", "-c", 'exec "$@" >&-', "run"] + inner
    # A running clock starts at the instant and goes on, for wrappers (Wine)
    # that wait on the clock and would hang on a frozen one.
    clock = [case.when + " UTC"] if running_clock else ["-f", local_time(case)]
    command = ["faketime"] + clock + inner
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    process = subprocess.Popen(command, cwd=folder, env=env, stdin=subprocess.PIPE,
                               stdout=None if case.close_stdout else subprocess.PIPE,
                               stderr=subprocess.PIPE)
    if case.broken_pipe:
        process.stdout.close()  # nobody reads: the first write meets a broken pipe
    exited_early = False
    if case.stdin_pieces:
        for index, piece in enumerate(case.stdin_pieces):
            time.sleep(0.5)
            if index == len(case.stdin_pieces) - 1 and process.poll() is not None:
                exited_early = True
                break
            process.stdin.write(piece)
            process.stdin.flush()
        stdin = b""
    else:
        stdin = case.stdin
    try:
        out, err = process.communicate(stdin, timeout=60)
        out = out or b""
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
    usage_rss = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    return Result(out or b"", err, process.returncode, max(usage_rss, before), exited_early)


def utc_seconds(case):
    return calendar.timegm(time.strptime(case.when, "%Y-%m-%d %H:%M:%S"))


def local_time(case):
    """The case's instant as the clock of its zone shows it: libfaketime's frozen
    time is local time."""
    instant = datetime.datetime.fromtimestamp(utc_seconds(case), zoneinfo.ZoneInfo(case.zone))
    return instant.strftime("%Y-%m-%d %H:%M:%S")


def clock_problem(case):
    """The frozen clock must stand at the case's instant, whatever the zone."""
    env = dict(os.environ, TZ=case.zone)
    shown = subprocess.run(["faketime", "-f", local_time(case), "date", "+%s"], env=env,
                           capture_output=True, text=True).stdout.strip()
    wanted = utc_seconds(case)
    if shown != str(wanted):
        return f"faketime shows {shown!r} for {case.when} UTC in {case.zone}, expected {wanted}"
    return None


def expected_stderr(case, binary):
    return case.stderr.replace("{prog}", case.program_path or binary)


def check(case, result, binary, sanitized):
    problems = []
    if result.stdout != case.stdout.encode():
        problems.append(f"stdout\n  expected {case.stdout.encode()!r}\n  actual   {result.stdout!r}")
    want_err = expected_stderr(case, binary).encode()
    if result.stderr != want_err:
        problems.append(f"stderr\n  expected {want_err!r}\n  actual   {result.stderr!r}")
    if result.status != case.status:
        problems.append(f"exit status: expected {case.status}, actual {result.status}")
    if case.check and not (sanitized and "memory" in case.tags):
        problem = case.check(result)
        if problem:
            problems.append(problem)
    return problems


def reworded(case, pairs):
    """The case with another system's wording in its expected output; each
    wording must be there to be replaced, so that a stale one is noticed."""
    stdout = case.stdout
    for ours, theirs in pairs:
        if ours not in stdout:
            sys.exit(f"{case.name}: the expected output has no {ours!r} to reword")
        stdout = stdout.replace(ours, theirs)
    return dataclasses.replace(case, stdout=stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary")
    parser.add_argument("--wrapper", default="", help="command put before the program")
    parser.add_argument("--sanitized", action="store_true", help="skip memory bounds")
    parser.add_argument("--skip-tags", default="", help="comma-separated tags to skip")
    parser.add_argument("--running-clock", action="store_true",
                        help="let the faked clock run on from each case's instant")
    parser.add_argument("--reword", nargs=2, action="append", default=[], metavar=("OURS", "THEIRS"),
                        help="expect THEIRS where the case expects OURS in standard output: "
                             "another system's wording of the same error")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("cases", nargs="*")
    options = parser.parse_args()
    if options.list:
        print("\n".join(case.name for case in CASES))
        return 0
    skip = set(filter(None, options.skip_tags.split(",")))
    chosen = [c for c in CASES if not options.cases or c.name in options.cases]
    if options.cases and len(chosen) != len(options.cases):
        print("unknown case among", options.cases)
        return 1
    failed = 0
    for case in chosen:
        case = reworded(case, options.reword)
        if skip & set(case.tags):
            print(f"SKIP {case.name}: needs {', '.join(sorted(skip & set(case.tags)))}")
            continue
        with tempfile.TemporaryDirectory() as folder:
            make_fixtures(folder)
            problems = [] if options.running_clock else list(filter(None, [clock_problem(case)]))
            if not problems:
                result = run(case, options.binary, shlex.split(options.wrapper), folder,
                             options.running_clock)
                problems = check(case, result, options.binary, options.sanitized)
        print(("FAIL " if problems else "ok   ") + case.name)
        for problem in problems:
            print("  " + problem.replace("\n", "\n  "))
        failed += bool(problems)
    print(f"{len(chosen) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
