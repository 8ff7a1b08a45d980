#!/usr/bin/env bash
# The Windows package: one folder with the programs, the README and the
# scheduled-task example; each program stands alone, needing only the DLLs
# that every Windows has.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cpack --config "$build/CPackConfig.cmake" -B "$work" >/dev/null
zip=$(ls "$work"/vek-*-win64.zip)
unzip -q "$zip" -d "$work/unpacked"
folder=$(ls "$work/unpacked")
listing=$(cd "$work/unpacked/$folder" && ls | sort | tr '\n' ' ')
expected="README.md command.exe pkzip.exe schedule-vek.cmd vek.exe vekcfg.exe "
if [ "$listing" != "$expected" ]; then
    echo "package holds: $listing; expected: $expected" >&2
    exit 1
fi
for program in "$work/unpacked/$folder"/*.exe; do
    dlls=$(x86_64-w64-mingw32-objdump -p "$program" | sed -n 's/.*DLL Name: //p' | tr 'a-z' 'A-Z' |
           sort -u | tr '\n' ' ')
    for dll in $dlls; do
        case $dll in
            KERNEL32.DLL | MSVCRT.DLL | USER32.DLL | ADVAPI32.DLL) ;;
            *) echo "$(basename "$program") needs $dll" >&2; exit 1 ;;
        esac
    done
done
grep -q '^schtasks /Create /TN VEK /SC DAILY' "$work/unpacked/$folder/schedule-vek.cmd"
# The unpacked vek shows its help screen under wine.
(cd "$work/unpacked/$folder" && wine vek.exe --help 2>/dev/null) >"$work/help"
grep -q 'Nice Boy!' "$work/help"
echo "package ok: $(basename "$zip")"
