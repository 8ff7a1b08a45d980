#!/usr/bin/env bash
# The Windows programs run from Linux under wine, on a drive letter mapped to
# a scratch folder, as an operator on Windows would run them.
set -uo pipefail
bin=$(cd "$1" && pwd)
hold_file=$2
: "${WINEPREFIX:?the wine prefix of the build tree}"
export WINEDEBUG=-all
# Without address randomization: randomized, a new wine process now and then
# finds the place of its shared user data taken and ends before its program
# begins. Every `wine` below is this one.
wine_program=$(command -v wine)
wine() { setarch -R "$wine_program" "$@"; }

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


echo "== command.exe shows a file byte for byte"
printf 'lf only\nnul \0 and ctrl-z \032 end\r\n' >"$scratch/bytes.txt"
(cd "$scratch" && env -u COMSPEC wine "$bin/command.exe" /C 'TYPE M:\BYTES.TXT' 2>/dev/null) \
    >"$scratch/typed.out"
expect_bytes "TYPE to the screen" "$scratch/typed.out" 'lf only\nnul \0 and ctrl-z \032 end\r\n'
(cd "$scratch" && wine "$bin/command.exe" /C 'TYPE M:\NO-SUCH.TXT' 2>"$scratch/err" >/dev/null)
grep -q 'File not found - M:\\NO-SUCH.TXT' "$scratch/err" || fail "TYPE of a missing file"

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

echo "== smoke run of the console: vekcfg.exe typed at on a terminal"
# wine gives a program on a terminal a console of its own; its drawing is
# not byte-exact, so only what the dialogue saves and says is checked.
screen_text() { sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g' "$scratch/typescript" 2>/dev/null | tr -d '\r'; }
wait_for_screen() {
    for _ in $(seq 300); do
        screen_text | grep -q "$1" && return 0
        sleep 0.1
    done
    return 1
}
mkdir -p "$scratch/typed"
rm -f "$scratch/typescript"
{
    for answer in 'M:\MAILER\' 'M:\LOGS\' 'M:\TYPED\'; do
        sleep 0.5
        printf '%s\r' "$answer"
    done
    wait_for_screen 'Is this TRUE?' && printf 'y\r'
    wait_for_screen 'Everything saved!' && sleep 1 && printf ' '
    sleep 2
} | (cd "$scratch" && timeout 60 script -qfc "setarch -R '$wine_program' '$bin/vekcfg.exe'" "$scratch/typescript" \
        >/dev/null 2>&1)
expect_bytes "typed dialogue saved vek.cfg" "$scratch/typed/vek.cfg" 'M:\\MAILER\\\r\nM:\\LOGS\\\r\n'
screen_text | grep -q 'Everything saved!' || fail "typed dialogue: the console showed the save"

echo "== vekcfg.exe: input ending early"
printf 'M:\\MAILER\\\r\n' >"$scratch/answers"
run_in "$scratch" "$bin/vekcfg.exe" <"$scratch/answers" >"$scratch/out"
grep -q 'Input past end of file in module VEKCFG' "$scratch/out" || fail "input past end reported"

# A night's folders on the mapped drive: the mailer's logs in M:\MAILER\,
# the history in M:\LOGS\, the programs in M:\BIN\ as the package has them,
# vek.cfg in M:\ where vek runs, and a canary beside them.
today=$(date +%d_%m_%y)
new_night() {
    rm -rf "$scratch/night"
    mkdir -p "$scratch/night/MAILER" "$scratch/night/LOGS" "$scratch/night/BIN"
    cp "$bin/vek.exe" "$bin/command.exe" "$bin/pkzip.exe" "$scratch/night/BIN/"
    printf 'M:\\MAILER\\\r\nM:\\LOGS\\\r\n' >"$scratch/night/vek.cfg"
    printf 'canary\r\n' >"$scratch/night/CANARY.TXT"
    ln -sfn "$scratch/night" "$drive"
}
log1='+ 24 Dec 00:05:12 [1] FERRIX1 connect 28800\r\n  24 Dec 00:07:40 [1] session end\r\n'
log2='+ 24 Dec 01:15:00 [2] ferrix2 line busy\r\n'
nul_log='+ 24 Dec 02:00:00 [3] garbled \0 modem noise\r\nafter the NUL\r\n'
put_logs() {
    printf "$log1" >"$scratch/night/MAILER/FERRIX1.LOG"
    printf "$log2" >"$scratch/night/MAILER/ferrix2.log" # the mailer's own case
    printf "$nul_log" >"$scratch/night/MAILER/FERRIX3.LOG"
}
canary_untouched() {
    expect_bytes "$1: canary untouched" "$scratch/night/CANARY.TXT" 'canary\r\n'
}

echo "== a night through wine's cmd.exe with DOS prefixes"
new_night
put_logs
(cd "$scratch/night" && COMSPEC='C:\windows\system32\cmd.exe' wine 'M:\BIN\vek.exe' -D \
    >"$scratch/out" 2>/dev/null)
expect_bytes "cmd night: line 1 stored" "$scratch/night/LOGS/$today.LO1" "$log1"
expect_bytes "cmd night: line 2 stored" "$scratch/night/LOGS/$today.LO2" "$log2"
[ ! -e "$scratch/night/MAILER/FERRIX1.LOG" ] || fail "cmd night: stored FERRIX1.LOG deleted"
[ ! -e "$scratch/night/MAILER/ferrix2.log" ] || fail "cmd night: stored ferrix2.log deleted"
# wine's TYPE stops at the NUL: the transfer is not confirmed, the log stays,
# and the part TYPE wrote is taken back, so the next night stores it once.
expect_bytes "cmd night: log with a NUL kept" "$scratch/night/MAILER/FERRIX3.LOG" "$nul_log"
[ ! -e "$scratch/night/LOGS/$today.LO3" ] || fail "cmd night: the part of line 3 taken back"
[ ! -e "$scratch/night/LOGS/$today.LO4" ] || fail "cmd night: empty line 4 history swept"
# The night says which log stays and why, as on Linux; the stored ones and
# the missing fourth have no such line.
grep -q "^FERRIX3.LOG stays: it was not stored whole"$'\r''$' "$scratch/out" ||
    fail "cmd night: no line says why FERRIX3.LOG stays"
[ "$(grep -c ' stays: ' "$scratch/out")" = 1 ] || fail "cmd night: a stays line for another log"
canary_untouched "cmd night"
grep -q "Let's store FERRIX1.LOG" "$scratch/out" || fail "cmd night: screen names the log"
if grep -q $'\x1b' "$scratch/out"; then fail "cmd night: no escape in redirected output"; fi

echo "== the same night through the bundled command.exe (COMSPEC unset)"
new_night
put_logs
(cd "$scratch/night" && wine cmd /c 'set COMSPEC=&& M:\BIN\vek.exe -D' >"$scratch/out" 2>/dev/null)
expect_bytes "command night: line 1 stored" "$scratch/night/LOGS/$today.LO1" "$log1"
expect_bytes "command night: line 2 stored" "$scratch/night/LOGS/$today.LO2" "$log2"
expect_bytes "command night: the NUL log stored byte for byte" \
    "$scratch/night/LOGS/$today.LO3" "$nul_log"
for log in FERRIX1.LOG ferrix2.log FERRIX3.LOG; do
    [ ! -e "$scratch/night/MAILER/$log" ] || fail "command night: stored $log deleted"
done
canary_untouched "command night"

echo "== a second night of the same day is added in place"
put_logs
rm "$scratch/night/MAILER/FERRIX3.LOG"
(cd "$scratch/night" && wine cmd /c 'set COMSPEC=&& M:\BIN\vek.exe -D' >"$scratch/out" 2>/dev/null)
expect_bytes "second night: line 1 appended" "$scratch/night/LOGS/$today.LO1" "$log1$log1"
expect_bytes "second night: line 2 appended" "$scratch/night/LOGS/$today.LO2" "$log2$log2"
expect_bytes "second night: line 3 as it was" "$scratch/night/LOGS/$today.LO3" "$nul_log"
[ -z "$(ls -A "$scratch/night/MAILER")" ] || fail "second night: every stored log deleted"

echo "== a log another program holds open without sharing is kept whole"
new_night
put_logs
(cd "$scratch/night" &&
    wine "$hold_file" 'M:\MAILER\FERRIX1.LOG' 'M:\LETGO' 'M:\HELD' >/dev/null 2>&1) &
holder=$!
for _ in $(seq 300); do
    [ -e "$scratch/night/HELD" ] && break
    sleep 0.1
done
[ -e "$scratch/night/HELD" ] || fail "held log: the holder took the file"
(cd "$scratch/night" && wine cmd /c 'set COMSPEC=&& M:\BIN\vek.exe -D' >"$scratch/out" 2>/dev/null)
touch "$scratch/night/LETGO"
wait "$holder"
expect_bytes "held log kept" "$scratch/night/MAILER/FERRIX1.LOG" "$log1"
[ ! -s "$scratch/night/LOGS/$today.LO1" ] || fail "held log: nothing stored of it"
expect_bytes "held log: the others stored" "$scratch/night/LOGS/$today.LO2" "$log2"
[ ! -e "$scratch/night/MAILER/ferrix2.log" ] || fail "held log: the others deleted"
canary_untouched "held log"
echo "== a prefix that makes the command line pass 124 characters runs nothing"
new_night
long=$(printf 'L%.0s' $(seq 110))
mkdir -p "$scratch/night/$long"
printf "$log1" >"$scratch/night/$long/FERRIX1.LOG"
printf 'M:\\%s\\\r\nM:\\LOGS\\\r\n' "$long" >"$scratch/night/vek.cfg"
(cd "$scratch/night" && COMSPEC='C:\windows\system32\cmd.exe' wine 'M:\BIN\vek.exe' -D \
    >"$scratch/out" 2>/dev/null)
expect_bytes "long prefix: the log stays" "$scratch/night/$long/FERRIX1.LOG" "$log1"
[ ! -e "$scratch/night/LOGS/$today.LO1" ] || fail "long prefix: no history written"
canary_untouched "long prefix"
ln -sfn "$scratch" "$drive"


# expect_entries NAME ZIP "ENTRY FORMAT ENTRY FORMAT ...": the archive tests
# whole with Linux unzip, holds exactly these entries in this order, each
# byte for byte.
expect_entries() {
    local name=$1 zip=$2
    shift 2
    if ! unzip -tq "$zip" >/dev/null 2>&1; then
        fail "$name: unzip -t of $(basename "$zip")"
        return
    fi
    local listed="" expected="" entry
    listed=$(unzip -Z1 "$zip" | tr '\n' ' ')
    while [ $# -gt 0 ]; do
        entry=$1
        expected+="$entry "
        unzip -p "$zip" "$entry" >"$scratch/entry"
        expect_bytes "$name: entry $entry" "$scratch/entry" "$2"
        shift 2
    done
    [ "$listed" = "$expected" ] || fail "$name: entries '$listed', expected '$expected'"
}

# A history folder of its own for pkzip.exe alone, with a canary beside it.
new_history() {
    rm -rf "$scratch/hist"
    mkdir -p "$scratch/hist/LOGS"
    printf 'canary\r\n' >"$scratch/hist/CANARY.TXT"
    ln -sfn "$scratch/hist" "$drive"
}
pack_history() { # runs pkzip.exe -ex -m on M:\LOGS\*.LO? from M:\
    (cd "$scratch/hist" && wine "$bin/pkzip.exe" -ex -m 'M:\LOGS\logs.zip' 'M:\LOGS\*.LO?' \
        >"$scratch/out" 2>"$scratch/err")
}
notes_left() { # the hidden notes pkzip.exe leaves beside the archive; what a
    # night proved of the archive stays with it, as the archive does
    (cd "$scratch/hist/LOGS" && ls -A | grep '^\.' | grep -vx '\.logs\.zip\.checked' |
        tr '\n' ' ')
}

echo "== pkzip.exe packs long names of mixed case with its own matcher"
new_history
h=$scratch/hist/LOGS
printf 'one\r\n' >"$h/24_12_26.LO1"
printf 'two\r\n' >"$h/24_12_26.lo2"
printf 'three\r\n' >"$h/A_Long_Night_Name.Lo3"
# Not matched: a fourth letter, no third letter (a short-name pattern's ?
# matches nothing at the end), another extension, and a hidden name.
for kept in 24_12_26.LOG1 24_12_26.LO 24_12_26.TXT .hidden.LO5; do
    printf 'kept\r\n' >"$h/$kept"
done
pack_history || fail "mixed case: exit status $? ($(cat "$scratch/err"))"
expect_entries "mixed case" "$h/logs.zip" 24_12_26.LO1 'one\r\n' 24_12_26.lo2 'two\r\n' \
    A_Long_Night_Name.Lo3 'three\r\n'
for stored in 24_12_26.LO1 24_12_26.lo2 A_Long_Night_Name.Lo3; do
    [ ! -e "$h/$stored" ] || fail "mixed case: stored $stored deleted"
done
for kept in 24_12_26.LOG1 24_12_26.LO 24_12_26.TXT .hidden.LO5; do
    expect_bytes "mixed case: $kept kept" "$h/$kept" 'kept\r\n'
done
[ "$(notes_left)" = ".hidden.LO5 " ] || fail "mixed case: notes left: $(notes_left)"
expect_bytes "mixed case: canary untouched" "$scratch/hist/CANARY.TXT" 'canary\r\n'

echo "== pkzip.exe adds a second night in place"
printf 'four\r\n' >"$h/25_12_26.LO1"
printf 'more\r\n' >"$h/25_12_26.lo2"
pack_history || fail "second night: exit status $? ($(cat "$scratch/err"))"
expect_entries "second night" "$h/logs.zip" 24_12_26.LO1 'one\r\n' 24_12_26.lo2 'two\r\n' \
    A_Long_Night_Name.Lo3 'three\r\n' 25_12_26.LO1 'four\r\n' 25_12_26.lo2 'more\r\n'
[ ! -e "$h/25_12_26.LO1" ] && [ ! -e "$h/25_12_26.lo2" ] || fail "second night: stored deleted"
[ "$(notes_left)" = ".hidden.LO5 " ] || fail "second night: notes left: $(notes_left)"

echo "== pkzip.exe extends an entry with entries behind it: the archive is rewritten"
printf 'one more\r\n' >"$h/24_12_26.LO1"
pack_history || fail "rewrite: exit status $? ($(cat "$scratch/err"))"
expect_entries "rewrite" "$h/logs.zip" 24_12_26.LO1 'one\r\none more\r\n' 24_12_26.lo2 'two\r\n' \
    A_Long_Night_Name.Lo3 'three\r\n' 25_12_26.LO1 'four\r\n' 25_12_26.lo2 'more\r\n'
[ ! -e "$h/24_12_26.LO1" ] || fail "rewrite: stored file deleted"
[ "$(notes_left)" = ".hidden.LO5 " ] || fail "rewrite: notes left: $(notes_left)"
echo "== and again, a later night of the same day"
printf 'yet more\r\n' >"$h/24_12_26.LO1"
pack_history || fail "rewrite again: exit status $? ($(cat "$scratch/err"))"
expect_entries "rewrite again" "$h/logs.zip" 24_12_26.LO1 'one\r\none more\r\nyet more\r\n' \
    24_12_26.lo2 'two\r\n' A_Long_Night_Name.Lo3 'three\r\n' 25_12_26.LO1 'four\r\n' \
    25_12_26.lo2 'more\r\n'

echo "== pkzip.exe: a file another program holds fails the step, nothing changes"
printf 'held\r\n' >"$h/26_12_26.LO1"
printf 'free\r\n' >"$h/26_12_26.LO2"
cp "$h/logs.zip" "$scratch/logs.zip.before"
(cd "$scratch/hist" &&
    wine "$hold_file" 'M:\LOGS\26_12_26.LO1' 'M:\LETGO' 'M:\HELD' >/dev/null 2>&1) &
holder=$!
for _ in $(seq 300); do
    [ -e "$scratch/hist/HELD" ] && break
    sleep 0.1
done
[ -e "$scratch/hist/HELD" ] || fail "held file: the holder took the file"
if pack_history; then fail "held file: pkzip.exe reported success"; fi
[ -s "$scratch/err" ] || fail "held file: a message says why"
touch "$scratch/hist/LETGO"
wait "$holder"
cmp -s "$h/logs.zip" "$scratch/logs.zip.before" || fail "held file: the archive as it was"
expect_bytes "held file: the held file kept" "$h/26_12_26.LO1" 'held\r\n'
expect_bytes "held file: the other file kept" "$h/26_12_26.LO2" 'free\r\n'
[ "$(notes_left)" = ".hidden.LO5 " ] || fail "held file: notes left: $(notes_left)"
rm -f "$scratch/hist/HELD" "$scratch/hist/LETGO"

echo "== a -DP night through wine's cmd.exe stores, deletes and packs"
new_night
put_logs
(cd "$scratch/night" && COMSPEC='C:\windows\system32\cmd.exe' wine 'M:\BIN\vek.exe' -DP \
    >"$scratch/out" 2>/dev/null)
# wine's TYPE stops at FERRIX3.LOG's NUL: that log stays for the next night,
# and the part of it TYPE wrote is taken back, so nothing of line 3 is packed.
[ -e "$scratch/night/LOGS/logs.zip" ] || fail "cmd -DP night: logs.zip made"
expect_entries "cmd -DP night" "$scratch/night/LOGS/logs.zip" "$today.LO1" "$log1" \
    "$today.LO2" "$log2"
[ -z "$(cd "$scratch/night/LOGS" && ls | grep -v '^logs.zip$')" ] ||
    fail "cmd -DP night: only logs.zip in M:\\LOGS\\: $(ls -A "$scratch/night/LOGS")"
[ ! -e "$scratch/night/MAILER/FERRIX1.LOG" ] || fail "cmd -DP night: FERRIX1.LOG deleted"
[ ! -e "$scratch/night/MAILER/ferrix2.log" ] || fail "cmd -DP night: ferrix2.log deleted"
expect_bytes "cmd -DP night: log with a NUL kept" "$scratch/night/MAILER/FERRIX3.LOG" "$nul_log"
canary_untouched "cmd -DP night"
echo "== a second -DP night of the same day through cmd.exe rewrites the young archive"
printf "$log1" >"$scratch/night/MAILER/FERRIX1.LOG"
printf "$log2" >"$scratch/night/MAILER/ferrix2.log"
(cd "$scratch/night" && COMSPEC='C:\windows\system32\cmd.exe' wine 'M:\BIN\vek.exe' -DP \
    >"$scratch/out" 2>/dev/null)
expect_entries "second cmd -DP night" "$scratch/night/LOGS/logs.zip" "$today.LO1" "$log1$log1" \
    "$today.LO2" "$log2$log2"
[ -z "$(cd "$scratch/night/LOGS" && ls | grep -v '^logs.zip$')" ] ||
    fail "second cmd -DP night: only logs.zip in M:\\LOGS\\: $(ls -A "$scratch/night/LOGS")"

echo "== the same -DP night through the bundled command.exe"
new_night
put_logs
(cd "$scratch/night" && wine cmd /c 'set COMSPEC=&& M:\BIN\vek.exe -DP' >"$scratch/out" \
    2>/dev/null)
expect_entries "command -DP night" "$scratch/night/LOGS/logs.zip" "$today.LO1" "$log1" \
    "$today.LO2" "$log2" "$today.LO3" "$nul_log"
[ "$(ls "$scratch/night/LOGS")" = "logs.zip" ] ||
    fail "command -DP night: only logs.zip in M:\\LOGS\\: $(ls -A "$scratch/night/LOGS")"
[ -z "$(ls -A "$scratch/night/MAILER")" ] || fail "command -DP night: every log deleted"
canary_untouched "command -DP night"
echo "== a second -DP night of the same day through command.exe"
put_logs
(cd "$scratch/night" && wine cmd /c 'set COMSPEC=&& M:\BIN\vek.exe -DP' >"$scratch/out" \
    2>/dev/null)
expect_entries "second command -DP night" "$scratch/night/LOGS/logs.zip" "$today.LO1" \
    "$log1$log1" "$today.LO2" "$log2$log2" "$today.LO3" "$nul_log$nul_log"
[ "$(ls "$scratch/night/LOGS")" = "logs.zip" ] ||
    fail "second command -DP night: only logs.zip: $(ls -A "$scratch/night/LOGS")"
[ -z "$(ls -A "$scratch/night/MAILER")" ] || fail "second command -DP night: every log deleted"
ln -sfn "$scratch" "$drive"

if [ "$failures" -ne 0 ]; then
    echo "$failures end-to-end check(s) failed" >&2
    exit 1
fi
echo "all end-to-end checks passed"
