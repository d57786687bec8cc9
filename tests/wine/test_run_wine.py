#!/usr/bin/env python3
"""How run_wine.py tells a crash of Wine's helper processes from one of the
program, on winedbg --auto reports shaped as Wine 8.0 prints them."""

import contextlib
import io
import os
import subprocess
import sys
import tempfile
import types
import unittest
import unittest.mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_wine  # noqa: E402


def report(process_lines):
    """A winedbg --auto report: the crash line, a backtrace and the thread list."""
    return ("wine: Unhandled page fault on write access to 00000004 at address 70D92A1D "
            "(thread 0090), starting debugger...\n"
            "Unhandled exception: page fault on write access to 0x00000004 in 32-bit code "
            "(0x70d92a1d).\n"
            "Backtrace:\n=>0 0x70d92a1d in ntoskrnl (+0x12a1d) (0x0067fd28)\n"
            "Threads:\nprocess  tid      prio    name (all IDs are in hex)\n"
            + process_lines)


HELPER_CRASH = report("00000038 services.exe\n\t0000003c    0     \n"
                      "0000008c (D) C:\\windows\\system32\\winedevice.exe\n"
                      "\t00000090    0 <== \n\t00000094    0     wine_sechost_service\n"
                      "000000a4 plugplay.exe\n\t000000a8    0     \n")
PROGRAM_CRASH = report("00000020 (D) Z:\\work\\build-win32\\tq-submit.exe\n"
                       "\t00000024    0 <== \n00000038 services.exe\n\t0000003c    0     \n")


class FakeRun:
    def __init__(self, stderr):
        self._stderr = stderr

    def stderr(self):
        return self._stderr


class CrashTests(unittest.TestCase):
    def helper_log_verdict(self, text):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "helpers.log")
            with open(path, "w") as f:
                f.write(text)
            shown = io.StringIO()
            with contextlib.redirect_stdout(shown):
                program_crashed = run_wine.report_helper_crashes(path)
        return program_crashed, shown.getvalue()

    def test_faulting_process_named_from_thread_list(self):
        cases = [(HELPER_CRASH, ["winedevice.exe"]), (PROGRAM_CRASH, ["tq-submit.exe"]),
                 ("no report\n", [])]
        for text, names in cases:
            with self.subTest(names=names):
                self.assertEqual(run_wine.crashed_processes(text), names)

    def test_helper_crash_is_noted_not_failed(self):
        program_crashed, shown = self.helper_log_verdict(HELPER_CRASH)
        self.assertFalse(program_crashed)
        self.assertIn("crashed process: winedevice.exe", shown)
        self.assertIn("70D92A1D", shown)

    def test_program_named_in_helpers_log_fails(self):
        self.assertTrue(self.helper_log_verdict(PROGRAM_CRASH)[0])

    def test_quiet_or_missing_helpers_log_is_no_crash(self):
        self.assertEqual(self.helper_log_verdict("fixme:ntdll:whatever\n"), (False, ""))
        self.assertFalse(run_wine.report_helper_crashes("/nonexistent/helpers.log"))

    def test_crash_in_program_stderr_fails_a_passing_net_case(self):
        check = run_wine.with_crash_check(lambda case, run, logs, ua: [])
        for stderr, failed in ((PROGRAM_CRASH, True), ("", False)):
            with self.subTest(failed=failed):
                problems = check(types.SimpleNamespace(), FakeRun(stderr), {}, "")
                self.assertEqual(bool(problems), failed)
                if failed:
                    self.assertIn("the program crashed", problems[0])


NO_32BIT = "this machine's kernel runs no 32-bit x86 code (exec of the i386 Wine loader: ...)"
NO_QEMU = "qemu-system-x86_64 is not installed (Debian package qemu-system-x86)"


class RouteTests(unittest.TestCase):
    """Which way the shipped program's cases run, decided from what was
    measured, without booting anything."""

    def test_route_table(self):
        # (kernel runs 32-bit code, forced, emulator usable) -> route, or
        # None with words the failure must hold.
        table = [
            (True, None, True, "host", None),
            (True, None, False, "host", None),
            (True, "emulated", True, "emulated", None),
            (True, "emulated", False, None, ["TQ_WINE_ROUTE=emulated", NO_QEMU]),
            (False, None, True, "emulated", None),
            (False, None, False, None, [NO_32BIT, NO_QEMU]),
            (False, "emulated", True, "emulated", None),
            (False, "emulated", False, None, ["TQ_WINE_ROUTE=emulated", NO_QEMU]),
            (True, "host", False, "host", None),
            (False, "host", True, None, ["TQ_WINE_ROUTE=host", NO_32BIT]),
            (True, "vm", True, None, ["TQ_WINE_ROUTE=vm names no route"]),
        ]
        for runs_32bit, forced, emulator, name, words in table:
            with self.subTest(runs_32bit=runs_32bit, forced=forced, emulator=emulator):
                chosen = run_wine.choose_route(forced, None if runs_32bit else NO_32BIT,
                                               None if emulator else NO_QEMU)
                self.assertEqual(chosen.name, name)
                if name:
                    self.assertIsNone(chosen.problem)
                    self.assertTrue(chosen.why)
                for word in words or []:
                    self.assertIn(word, chosen.problem)

    def test_no_route_fails_the_set_and_its_cases(self):
        """Where no route can run, the set's preparation and every case fail
        with the reason; none of them skips."""
        failing = run_wine.Route(problem=NO_32BIT + ", and ...: " + NO_QEMU)
        args = types.SimpleNamespace(arch="win32", prefix="/nonexistent", binary="/nonexistent",
                                     certs="/nonexistent", case="one-file")
        with unittest.mock.patch.object(run_wine, "route", lambda: failing):
            for run in (run_wine.prepare, run_wine.cli, run_wine.stress):
                with self.subTest(run=run.__name__):
                    shown = io.StringIO()
                    with contextlib.redirect_stdout(shown):
                        status = run(args)
                    self.assertEqual(status, 1)
                    self.assertIn(NO_QEMU, shown.getvalue())


class SessionTests(unittest.TestCase):
    """wine_exec.sh in the emulated machine's session, with a stand-in for
    the Wine loader: the helpers' log of a run holds what they wrote during
    it and nothing from before, and the program's exit status is passed on."""

    LOADER = """#!/bin/sh
echo "wine: Unhandled page fault on read access to 00000000 at address 7BC2A1D0 (thread 0040)" >>"$TQ_WINE_SESSION_LOG"
printf 'args=%s\n' "$*"
exit 3
"""

    def test_run_in_session(self):
        with tempfile.TemporaryDirectory() as folder:
            loader = os.path.join(folder, "wine")
            with open(loader, "w") as f:
                f.write(self.LOADER)
            os.chmod(loader, 0o755)
            session = os.path.join(folder, "session.log")
            with open(session, "w") as f:
                f.write("wine: Unhandled page fault in an earlier run\n")
            helpers = os.path.join(folder, "helpers.log")
            env = dict(os.environ, WINEPREFIX=folder, TQ_WINE=loader, TQ_WINE_SESSION_LOG=session,
                       TQ_WINE_HELPERS_LOG=helpers)
            run = subprocess.run(["sh", run_wine.WINE_EXEC, "tq-submit.exe", "a.cpp"], env=env,
                                 capture_output=True, text=True, timeout=30)
            self.assertEqual(run.returncode, 3)
            self.assertEqual(run.stdout, "args=tq-submit.exe a.cpp\n")
            with open(helpers) as f:
                self.assertEqual(f.read(), "wine: Unhandled page fault on read access to "
                                           "00000000 at address 7BC2A1D0 (thread 0040)\n")


if __name__ == "__main__":
    unittest.main()
