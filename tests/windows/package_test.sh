#!/usr/bin/env bash
# The Windows package as a Windows user unpacks it: the programs, the README,
# its Windows page and the scheduled task at the top of the ZIP, so that they
# land in the folder it is unpacked into. Each program stands alone, needing only the
# DLLs that every Windows has, is stripped, and carries its version resource
# and application manifest; the task runs the night as the README says.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cpack --config "$build/CPackConfig.cmake" -B "$work" >/dev/null
zip=$(ls "$work"/vek-*-win64.zip)
unzip -q "$zip" -d "$work/unpacked"
top="$work/unpacked"
listing=$(cd "$top" && ls | sort | tr '\n' ' ')
expected="README.md WINDOWS.md command.exe pkzip.exe schedule-vek.cmd vek-task.xml vek.exe vekcfg.exe "
if [ "$listing" != "$expected" ]; then
    echo "package holds at its top: $listing; expected: $expected" >&2
    exit 1
fi
for program in "$top"/*.exe; do
    name=$(basename "$program")
    dlls=$(x86_64-w64-mingw32-objdump -p "$program" | sed -n 's/.*DLL Name: //p' | tr 'a-z' 'A-Z' |
           sort -u | tr '\n' ' ')
    for dll in $dlls; do
        case $dll in
            KERNEL32.DLL | MSVCRT.DLL | USER32.DLL | ADVAPI32.DLL) ;;
            *) echo "$name needs $dll" >&2; exit 1 ;;
        esac
    done
    if x86_64-w64-mingw32-objdump -h "$program" | grep -q '\.debug_'; then
        echo "$name is not stripped" >&2
        exit 1
    fi
    if [ -n "$(x86_64-w64-mingw32-nm "$program" 2>/dev/null | head -n 1)" ]; then
        echo "$name keeps its symbols" >&2
        exit 1
    fi
    python3 - "$program" "${name%.exe}" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
program = sys.argv[2]
def utf16(text):
    return text.encode("utf-16-le")
for key, value in (("ProductName", "VEK"), ("OriginalFilename", program + ".exe"),
                   ("ProductVersion", "1.0")):
    at = data.find(utf16(key) + b"\0\0")
    if at < 0 or data.find(utf16(value) + b"\0\0", at, at + 128) < 0:
        sys.exit(f"{program}.exe: no version resource value {key} = {value}")
if b'<requestedExecutionLevel level="asInvoker"' not in data:
    sys.exit(f"{program}.exe: no application manifest")
PY
done
# The task: as SYSTEM, a missed night run when the machine is next on, never
# stopped or held back on battery, the bundled command.exe as COMSPEC and
# both streams appended to last-night.txt.
python3 - "$top/vek-task.xml" <<'PY'
import sys
import xml.etree.ElementTree as tree
ns = {"t": "http://schemas.microsoft.com/windows/2004/02/mit/task"}
task = tree.parse(sys.argv[1]).getroot()
def text(path):
    found = task.find(path, ns)
    if found is None:
        sys.exit(f"vek-task.xml has no {path}")
    return found.text
checks = {
    "t:Principals/t:Principal/t:UserId": "S-1-5-18",
    "t:Settings/t:StartWhenAvailable": "true",
    "t:Settings/t:DisallowStartIfOnBatteries": "false",
    "t:Settings/t:StopIfGoingOnBatteries": "false",
    "t:Triggers/t:CalendarTrigger/t:ScheduleByDay/t:DaysInterval": "1",
    "t:Actions/t:Exec/t:WorkingDirectory": "C:\\VEK",
    # As the README says: a night still going after two hours is stopped.
    "t:Settings/t:ExecutionTimeLimit": "PT2H",
}
for path, wanted in checks.items():
    if text(path) != wanted:
        sys.exit(f"vek-task.xml: {path} is {text(path)!r}, not {wanted!r}")
if not text("t:Triggers/t:CalendarTrigger/t:StartBoundary").endswith("T00:05:00"):
    sys.exit("vek-task.xml: not at five past midnight")
arguments = text("t:Actions/t:Exec/t:Arguments")
wanted = "/c set COMSPEC=C:\\VEK\\command.exe&& C:\\VEK\\vek.exe -DP >> C:\\VEK\\last-night.txt 2>&1"
if arguments != wanted:
    sys.exit(f"vek-task.xml: the action is {arguments!r}")
PY
# Registered again, the task is replaced, not refused.
grep -q '^schtasks /Create /TN VEK /XML "%~dp0vek-task.xml" /F'$'\r''$' "$top/schedule-vek.cmd"
# Both end every line with CR LF, as Windows' own tools write and read them.
for file in schedule-vek.cmd vek-task.xml; do
    python3 - "$top/$file" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
lines = data.split(b"\n")
if lines[-1] != b"":
    sys.exit(f"{sys.argv[1]}: the last line has no line end")
bare = [n + 1 for n, line in enumerate(lines[:-1]) if not line.endswith(b"\r")]
if bare or b"\r\r" in data:
    sys.exit(f"{sys.argv[1]}: lines ended by LF alone: {bare[:5]}")
PY
done
# The unpacked vek shows its help screen under wine.
(cd "$top" && wine vek.exe --help 2>/dev/null) >"$work/help"
grep -q 'Nice Boy!' "$work/help"

# The README's steps, on drive N: mapped to a scratch folder: the ZIP
# unpacked into N:\VEK, the mailer's folder made by the README's line,
# vekcfg answered there, a night before the history folder is made (which
# says so and keeps the logs), the folder made by the README's line, and two
# nights run by the task's own action with N:\VEK for C:\VEK. A log holding
# a NUL is stored through the bundled command.exe, and both nights' output,
# both streams, is in last-night.txt.
drive=$WINEPREFIX/dosdevices/n:
trap 'rm -f "$drive"; rm -rf "$work"' EXIT
mkdir -p "$work/n"
ln -sfn "$work/n" "$drive"
unzip -q "$zip" -d "$work/n/VEK"
(cd "$work/n/VEK" && wine cmd /c 'if not exist N:\MAILER\ mkdir N:\MAILER' >/dev/null 2>&1)
[ -d "$work/n/MAILER" ] || { echo "the README's line made no mailer's folder" >&2; exit 1; }
printf 'N:\\MAILER\\\r\nN:\\LOGS\\\r\nN:\\VEK\\\r\ny\r\n' >"$work/answers"
(cd "$work/n/VEK" && wine vekcfg.exe <"$work/answers" >/dev/null 2>&1)
printf 'N:\\MAILER\\\r\nN:\\LOGS\\\r\n' | cmp -s - "$work/n/VEK/vek.cfg" ||
    { echo "vekcfg in the unpacked folder did not save vek.cfg" >&2; exit 1; }
action=$(python3 - "$top/vek-task.xml" <<'PY'
import sys
import xml.etree.ElementTree as tree
ns = {"t": "http://schemas.microsoft.com/windows/2004/02/mit/task"}
print(tree.parse(sys.argv[1]).getroot().find("t:Actions/t:Exec/t:Arguments", ns).text
      .replace("C:\\VEK", "N:\\VEK"))
PY
)
today=$(date +%d_%m_%y)
printf '+ 25 Dec 00:04:00 [1] before the history folder\r\n' >"$work/n/MAILER/FERRIX1.LOG"
(cd "$work/n/VEK" && wine cmd $action >/dev/null 2>&1)
said=$(tr -d '\r' <"$work/n/VEK/last-night.txt")
grep -qxF "Path not found - N:\\LOGS\\$today.LO1" <<<"$said" ||
    { echo "a night without the history folder said: $said" >&2; exit 1; }
[ "$(cat "$work/n/MAILER/FERRIX1.LOG")" = $'+ 25 Dec 00:04:00 [1] before the history folder\r' ] ||
    { echo "a night without the history folder did not keep the log" >&2; exit 1; }
rm "$work/n/MAILER/FERRIX1.LOG" "$work/n/VEK/last-night.txt"
(cd "$work/n/VEK" && wine cmd /c 'mkdir N:\LOGS' >/dev/null 2>&1)
[ -d "$work/n/LOGS" ] || { echo "the README's line made no history folder" >&2; exit 1; }
for night in 1 2; do
    printf '+ 25 Dec 00:05:12 [1] night %s\r\n' $night >"$work/n/MAILER/FERRIX1.LOG"
    printf '+ 25 Dec 00:06:00 [2] noise \0 night %s\r\n' $night >"$work/n/MAILER/FERRIX2.LOG"
    # The action's words, as Task Scheduler hands them to cmd.exe: none
    # holds a blank, so wine joins them into the same command line.
    (cd "$work/n/VEK" && wine cmd $action >/dev/null 2>&1)
done
[ -z "$(ls -A "$work/n/MAILER")" ] || { echo "the task's nights left logs" >&2; exit 1; }
unzip -tq "$work/n/LOGS/logs.zip" >/dev/null
# What the nights left and said, for a failure to tell its own story.
found() {
    unzip -lv "$work/n/LOGS/logs.zip"
    unzip -p "$work/n/LOGS/logs.zip" "$today.LO2" | od -c
    ls -la "$work/n/LOGS"
    cat "$work/n/VEK/last-night.txt"
}
[ "$(unzip -p "$work/n/LOGS/logs.zip" "$today.LO2" | od -c | grep -c '\\0')" = 2 ] ||
    { echo "the logs holding a NUL were not stored whole" >&2; found >&2; exit 1; }
[ "$(grep -c 'Now, stop talking' "$work/n/VEK/last-night.txt")" = 2 ] ||
    { echo "last-night.txt does not hold both nights" >&2; exit 1; }
echo "package ok: $(basename "$zip")"
