#!/usr/bin/env bash
# The Windows programs run from Linux under wine, on a drive letter mapped to
# a scratch folder, as an operator on Windows would run them.
set -uo pipefail
bin=$(cd "$1" && pwd)
: "${WINEPREFIX:?the wine prefix of the build tree}"
export WINEDEBUG=-all

failures=0
scratch=$(mktemp -d)
drive=$WINEPREFIX/dosdevices/m:
cleanup() {
    rm -f "$drive"
    rm -rf "$scratch"
}
trap cleanup EXIT
ln -sfn "$scratch" "$drive"

fail() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}

# expect_bytes NAME FILE EXPECTED-BYTES (printf format)
expect_bytes() {
    local expected
    expected=$(mktemp)
    printf "$3" >"$expected"
    if ! cmp -s "$2" "$expected"; then
        fail "$1"
        echo "-- expected:" >&2
        od -c "$expected" | head -20 >&2
        echo "-- got:" >&2
        od -c "$2" 2>/dev/null | head -20 >&2
    fi
    rm -f "$expected"
}

# expect_end NAME FILE EXPECTED-BYTES: the file ends with the bytes.
expect_end() {
    local expected
    expected=$(mktemp)
    printf "$3" >"$expected"
    tail -c "$(stat -c %s "$expected")" "$2" >"$expected.got"
    expect_bytes "$1" "$expected.got" "$3"
    rm -f "$expected" "$expected.got"
}

# Runs a Windows program in a folder of the mapped drive; wine's own
# messages are dropped, the program's output kept.
run_in() { # folder program [arguments...] (standard input passed on)
    local folder=$1
    shift
    (cd "$folder" && wine "$@" 2>/dev/null)
}


echo "== vekcfg.exe with redirected answers writes vek.cfg"
mkdir -p "$scratch/cfg"
printf 'M:\\MAILER\\\r\nM:\\LOGS\\\r\nM:\\CFG\\\r\ny\r\n' >"$scratch/answers"
run_in "$scratch" "$bin/vekcfg.exe" <"$scratch/answers" >"$scratch/out"
expect_bytes "vek.cfg saved by vekcfg.exe" "$scratch/cfg/vek.cfg" 'M:\\MAILER\\\r\nM:\\LOGS\\\r\n'
grep -q 'Everything saved!' "$scratch/out" || fail "vekcfg.exe reports the save"
if grep -q $'\x1b' "$scratch/out"; then fail "no escape in redirected output"; fi
if tr -d '\r' <"$scratch/out" | cmp -s - "$scratch/out"; then fail "CR LF line ends"; fi
if sed 's/\r$//' "$scratch/out" | grep -q $'\r'; then fail "CR LF exactly once"; fi

echo "== vekcfg.exe replaces vek.cfg whole and leaves no temporary file"
printf 'C:\\A\\\r\nC:\\B\\\r\nM:\\CFG\\\r\ny\r\n' >"$scratch/answers"
run_in "$scratch" "$bin/vekcfg.exe" <"$scratch/answers" >"$scratch/out"
expect_bytes "vek.cfg replaced" "$scratch/cfg/vek.cfg" 'C:\\A\\\r\nC:\\B\\\r\n'
[ "$(ls -A "$scratch/cfg")" = "vek.cfg" ] || fail "only vek.cfg in its folder: $(ls -A "$scratch/cfg")"

echo "== vekcfg.exe reports a missing directory and leaves nothing"
printf 'M:\\MAILER\\\r\nM:\\LOGS\\\r\nM:\\MISSING\\\r\ny\r\n' >"$scratch/answers"
run_in "$scratch" "$bin/vekcfg.exe" <"$scratch/answers" >"$scratch/out"
expect_end "error report" "$scratch/out" \
    'Path not found in module VEKCFG   at address 0001:02E4\r\n'
[ ! -e "$scratch/MISSING" ] || fail "no folder made"

echo "== vekcfg.exe refuses a read-only vek.cfg"
printf 'C:\\OLD\\\r\nC:\\OLD\\\r\n' >"$scratch/cfg/ro.cfg"
mkdir -p "$scratch/ro"
cp "$scratch/cfg/ro.cfg" "$scratch/ro/vek.cfg"
(cd "$scratch/ro" && wine attrib +r 'M:\ro\vek.cfg' >/dev/null 2>&1)
if (cd "$scratch" && wine cmd /c 'attrib M:\ro\vek.cfg' 2>/dev/null | grep -q 'R'); then
    printf 'M:\\MAILER\\\r\nM:\\LOGS\\\r\nM:\\RO\\\r\ny\r\n' >"$scratch/answers"
    run_in "$scratch" "$bin/vekcfg.exe" <"$scratch/answers" >"$scratch/out"
    grep -q 'Path/File access error in module VEKCFG' "$scratch/out" ||
        fail "read-only vek.cfg refused"
    expect_bytes "read-only vek.cfg kept" "$scratch/ro/vek.cfg" 'C:\\OLD\\\r\nC:\\OLD\\\r\n'
else
    echo "   (this wine keeps no read-only attribute here; case left out)"
fi

echo "== vekcfg.exe: input ending early"
printf 'M:\\MAILER\\\r\n' >"$scratch/answers"
run_in "$scratch" "$bin/vekcfg.exe" <"$scratch/answers" >"$scratch/out"
grep -q 'Input past end of file in module VEKCFG' "$scratch/out" || fail "input past end reported"

if [ "$failures" -ne 0 ]; then
    echo "$failures end-to-end check(s) failed" >&2
    exit 1
fi
echo "all end-to-end checks passed"
