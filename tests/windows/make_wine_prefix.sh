#!/usr/bin/env bash
# Makes the wine prefix of a build tree once; later runs find it made.
set -euo pipefail
prefix=$1
if [ -e "$prefix/.made" ]; then
    exit 0
fi
rm -rf "$prefix"
WINEPREFIX=$prefix wineboot --init >/dev/null 2>&1
wineserver -w
touch "$prefix/.made"
