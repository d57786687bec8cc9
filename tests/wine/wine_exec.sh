#!/bin/sh
# Runs one Windows program under Wine and waits until Wine has fully ended:
#   WINEPREFIX=DIR wine_exec.sh PROGRAM.exe [ARGUMENTS...]
# The prefix's wineserver is started by this run and gone when it returns, so
# the next run (maybe in another network namespace, where the wineserver's
# sockets must live) starts its own.
#
# TQ_WINE picks the loader: /usr/lib/wine/wine (32-bit, for a WINEARCH=win32
# prefix and the shipped i686 program; the default) or /usr/lib/wine/wine64.
#
# Wine's helper processes (wineboot, services.exe, explorer.exe,
# winedevice.exe, plugplay.exe) are started by the first program of a session
# and inherit its standard streams, so a crash of one of them would print
# "wine: Unhandled page fault ..." (and winedbg's report, on standard output)
# as if the program had crashed. A keeper (cmd.exe waiting on a pipe) is
# therefore that first program: what the helpers print goes to
# TQ_WINE_HELPERS_LOG (default: nothing kept), and the program's streams hold
# its own output alone. The keeper first asks for the
# network interfaces (ipconfig), which starts Wine's network driver host
# (winedevice.exe with nsiproxy.sys) before the program, not inside its timed
# exchange. The keeper ends when the program has.
#
# With TQ_WINE_FAKETIME set (bin/faketime: an offset in seconds from the real
# clock) the Wine processes run on a faked wall clock: wine_clock.c, built by
# run_wine.py into the prefix for each width, is preloaded into them, and
# this script's own tools (sh, grep, sleep) keep the real clock.
#
# With TQ_WINE_SESSION_LOG set (the emulated machine, run_wine.py) one
# session lasts the whole boot: its wineserver (-p) and keeper were started at
# boot, the helpers write to that log, and this script runs the program alone
# and copies what the helpers wrote meanwhile to TQ_WINE_HELPERS_LOG.
set -u
: "${WINEPREFIX:?WINEPREFIX must name an initialised Wine prefix}"
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG--all}"
export LANG="${LANG:-C.UTF-8}"
wine=${TQ_WINE:-/usr/lib/wine/wine}
wineserver=${TQ_WINESERVER:-/usr/lib/wine/wineserver}
helpers_log=${TQ_WINE_HELPERS_LOG:-/dev/null}

if [ -n "${TQ_WINE_SESSION_LOG:-}" ]; then
    before=$(wc -c <"$TQ_WINE_SESSION_LOG")
    "$wine" "$@"
    status=$?
    tail -c +$((before + 1)) "$TQ_WINE_SESSION_LOG" >>"$helpers_log"
    exit "$status"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkfifo "$work/keep"
if [ -n "${TQ_WINE_FAKETIME:-}" ]; then
    clock() {
        env LD_PRELOAD="$WINEPREFIX/tq-clock/\$LIB/libtq-wine-clock.so" "$@"
    }
else
    clock() { "$@"; }
fi
clock "$wine" cmd /c "ipconfig >nul& echo ready& set /p _=" <"$work/keep" >"$work/out" 2>>"$helpers_log" &
keeper=$!
exec 4>"$work/keep"
# cmd.exe runs once the session's start-up (wineboot) is over.
tries=0
until grep -q ready "$work/out" 2>/dev/null; do
    tries=$((tries + 1))
    if [ "$tries" -gt 1200 ] || ! kill -0 "$keeper" 2>/dev/null; then
        cat "$work/out" >>"$helpers_log"
        echo "wine_exec.sh: Wine's session did not start (helpers' log: $helpers_log)" >&2
        exit 125
    fi
    sleep 0.1
done

clock "$wine" "$@" 4>&-
status=$?
exec 4>&-
wait "$keeper"
"$wineserver" -w
cat "$work/out" >>"$helpers_log"
exit "$status"
