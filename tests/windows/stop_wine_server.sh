#!/usr/bin/env bash
# Ends the wine server of a prefix once no test run uses it: this run (ctest,
# the parent) is struck from the prefix's .runs/, and the server is ended only
# where no run noted there is alive. Ended under a run beside this one, the
# server would take every program of that run with it, each seen to end with
# nothing said (status 0 to the program that started it).
set -uo pipefail
prefix=$1
runs=$prefix/.runs
rm -f "$runs/${VEK_TEST_RUN:-$PPID}"
others=()
for entry in "$runs"/*; do
    [ -e "$entry" ] || continue
    run=${entry##*/}
    if [ "$run" -gt 0 ] 2>/dev/null && kill -0 "$run" 2>/dev/null; then
        others+=("$run")
    else
        rm -f "$entry" # a run that ended without its stop
    fi
done
if [ ${#others[@]} -ne 0 ]; then
    echo "the wine server of $prefix stays up: test run ${others[*]} uses it still"
    exit 0
fi
WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
