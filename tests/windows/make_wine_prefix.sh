#!/usr/bin/env bash
# Makes the wine prefix of a build tree once; later runs find it made. Then
# starts its wine server to stay until the tests are done (the wine_server_stop
# test ends it, stop_wine_server.sh): without it each program under wine would
# start the prefix's services anew, some two seconds a start. The test run
# (ctest, this script's parent) is noted in the prefix's .runs/, so that a run
# beside it on the same tree does not end the server under it.
set -euo pipefail
prefix=$1
if [ ! -e "$prefix/.made" ]; then
    rm -rf "$prefix"
    WINEPREFIX=$prefix wineboot --init >/dev/null 2>&1
    WINEPREFIX=$prefix wineserver -w
    touch "$prefix/.made"
fi
# Its streams are not this script's: a server that kept this script's output
# open would keep ctest waiting for it until the test's time ran out. What it
# says goes to the log VEK_WINE_SERVER_LOG names (the tests show it when a
# run fails), else nowhere.
log=${VEK_WINE_SERVER_LOG:-/dev/null}
# A server that an earlier run left (ctest stopped, or the tests run without
# wine_server_stop) refuses a second; it serves the prefix still, and is used.
if ! WINEPREFIX=$prefix wineserver -p </dev/null >>"$log" 2>&1; then
    echo "wineserver -p did not start: a server of $prefix may be running already (see $log)" >&2
fi
# The prefix's services start with the first program and keep its streams:
# started here, they hold nothing of a test's, which would otherwise wait
# for its output to end until its time ran out.
WINEPREFIX=$prefix wine cmd /c exit </dev/null >>"$log" 2>&1 ||
    { echo "wine starts no program in $prefix; its server said (in $log):" >&2; tail -n 5 "$log" >&2; exit 1; }
mkdir -p "$prefix/.runs"
: >"$prefix/.runs/${VEK_TEST_RUN:-$PPID}"
