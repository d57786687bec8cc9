#!/bin/sh
# Runs one Windows program under Wine and waits until Wine has fully ended:
#   WINEPREFIX=DIR wine_exec.sh PROGRAM.exe [ARGUMENTS...]
# The prefix's wineserver is started by this run and gone when it returns, so
# the next run (maybe in another network namespace, where the wineserver's
# sockets must live) starts its own.
set -u
: "${WINEPREFIX:?WINEPREFIX must name an initialised Wine prefix}"
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG--all}"
export LANG="${LANG:-C.UTF-8}"
wine=${TQ_WINE:-/usr/lib/wine/wine64}
wineserver=${TQ_WINESERVER:-/usr/lib/wine/wineserver}

"$wine" "$@"
status=$?
"$wineserver" -w
exit "$status"
