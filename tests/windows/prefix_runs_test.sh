#!/usr/bin/env bash
# Two test runs on one prefix: the first to stop leaves the wine server up
# for the other, whose programs go on; the last ends it, and a run that ended
# without its stop holds it up no longer. Sleeping processes stand for the
# two ctest runs, on a prefix of the test's own.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
prefix=$(mktemp -d "${TMPDIR:-/tmp}/vek-prefix-runs-XXXXXX")
cleanup() {
    WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
    kill "${a:-}" "${b:-}" 2>/dev/null || true
    rm -rf "$prefix"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Whether a wine server of this prefix runs.
server_up() {
    local p
    for p in /proc/[0-9]*; do
        case "$(cat "$p/comm" 2>/dev/null)" in wineserver*) ;; *) continue ;; esac
        tr '\0' '\n' 2>/dev/null <"$p/environ" | grep -qxF "WINEPREFIX=$prefix" && return 0
    done
    return 1
}

sleep 600 & a=$!
sleep 600 & b=$!
VEK_TEST_RUN=$a bash "$here/make_wine_prefix.sh" "$prefix"
# The second finds the server up, and says so.
VEK_TEST_RUN=$b bash "$here/make_wine_prefix.sh" "$prefix" 2>/dev/null
[ "$(ls "$prefix/.runs" | sort | tr '\n' ' ')" = "$(printf '%s\n' "$a" "$b" | sort | tr '\n' ' ')" ] ||
    fail "both runs noted: $(ls "$prefix/.runs")"

said=$(VEK_TEST_RUN=$b bash "$here/stop_wine_server.sh" "$prefix")
[ "$said" = "the wine server of $prefix stays up: test run $a uses it still" ] || fail "said: $said"
server_up || fail "the server ended under the other run"
status=0
WINEPREFIX=$prefix wine cmd /c exit 3 </dev/null >/dev/null 2>&1 || status=$?
[ $status -eq 3 ] || fail "a program of the other run ended with status $status"

# The other run ends without its stop (ctest killed): the next stop ends the
# server all the same.
kill "$a"
wait "$a" 2>/dev/null || true
said=$(VEK_TEST_RUN=$b bash "$here/stop_wine_server.sh" "$prefix")
[ -z "$said" ] || fail "said: $said"
for _ in $(seq 1 100); do server_up || break; sleep 0.1; done
server_up && fail "the server runs still with no run left"
[ -z "$(ls -A "$prefix/.runs")" ] || fail "runs left noted: $(ls "$prefix/.runs")"
echo "ok"
