#!/usr/bin/env bash
# Installs the build into a scratch prefix, where every file must be where
# GNUInstallDirs puts it and in the install manifest; moves the prefix away
# and runs a real night from it; lints the man pages; checks the example
# units and, as root, runs a night under the service's sandbox; builds the
# Debian package, which lintian must pass, and as root installs it with apt,
# runs it and removes it. The environment names the build's folders.
set -euo pipefail
build=$1
: "${VEK_BINDIR:?}" "${VEK_HELPERDIR:?}" "${VEK_MANDIR:?}" "${VEK_DOCDIR:?}" "${VEK_FULL_BINDIR:?}"
: "${VEK_FULL_HELPERDIR:?}"
: "${VEK_MAILER_HOME:?}" "${VEK_HISTORY_DIR:?}" "${VEK_CONFIG_DIR:?}"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vek-install-XXXXXX")
sandboxed=
cleanup() {
    rm -rf "$scratch"
    if [ -n "$sandboxed" ]; then rm -rf "$sandboxed"; fi
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
today=$(date +%d_%m_%y)

echo "== install into a scratch prefix"
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
expected=$(printf '%s\n' "$VEK_BINDIR/vek" "$VEK_BINDIR/vekcfg" \
    "$VEK_HELPERDIR/command" "$VEK_HELPERDIR/pkzip" \
    "$VEK_MANDIR/man1/vek.1.gz" "$VEK_MANDIR/man1/vekcfg.1.gz" \
    "$VEK_DOCDIR/changelog.gz" "$VEK_DOCDIR/copyright" \
    "$VEK_DOCDIR/examples/vek.service" "$VEK_DOCDIR/examples/vek.timer" \
    "$VEK_DOCDIR/examples/crontab" | sort)
installed=$(cd "$scratch/prefix" && find . -type f | sed 's|^\./||' | sort)
[ "$installed" = "$expected" ] || fail "installed: $(diff <(echo "$expected") <(echo "$installed"))"
manifest=$(sed "s|^$scratch/prefix/||" "$build/install_manifest.txt" | sort)
[ "$manifest" = "$expected" ] || fail "install_manifest.txt: $(diff <(echo "$expected") <(echo "$manifest"))"

echo "== man pages lint clean"
for page in vek vekcfg; do
    file=$scratch/prefix/$VEK_MANDIR/man1/$page.1.gz
    gzip -t "$file" || fail "$page.1.gz is no gzip file"
    lint=$(mandoc -Tlint -W all "$file" 2>&1) || fail "mandoc: $lint"
    [ -z "$lint" ] || fail "$page.1: $lint"
    warnings=$(zcat "$file" | groff -man -ww -z 2>&1)
    [ -z "$warnings" ] || fail "$page.1: $warnings"
done

echo "== the example units and crontab"
examples=$scratch/prefix/$VEK_DOCDIR/examples
# The value of KEY in FILE, which must have one line for it.
setting() {
    local values
    values=$(sed -n "s/^$2=//p" "$1")
    [ "$(grep -c '' <<<"$values")" -eq 1 ] || fail "$(basename "$1") has $2= not once: $values"
    printf '%s' "$values"
}
while IFS='|' read -r key value; do
    [ "$(setting "$examples/vek.service" "$key")" = "$value" ] ||
        fail "vek.service: $key=$(setting "$examples/vek.service" "$key"), not $value"
done <<SETTINGS
ExecStart|$VEK_FULL_BINDIR/vek -DP
Environment|PATH=$VEK_FULL_HELPERDIR
WorkingDirectory|$VEK_CONFIG_DIR
ReadWritePaths|$VEK_MAILER_HOME $VEK_HISTORY_DIR $VEK_CONFIG_DIR
CapabilityBoundingSet|CAP_DAC_OVERRIDE CAP_FOWNER CAP_CHOWN CAP_LEASE
NoNewPrivileges|yes
RuntimeDirectory|vek
RuntimeDirectoryMode|0700
UMask|0077
ProtectSystem|strict
ProtectHome|yes
PrivateTmp|yes
PrivateDevices|yes
PrivateNetwork|yes
RestrictAddressFamilies|none
SystemCallFilter|@system-service
SETTINGS
[ "$(setting "$examples/vek.timer" Persistent)" = true ] || fail "vek.timer is not Persistent"
[ "$(setting "$examples/vek.timer" OnCalendar)" = "*-*-* 00:05:00" ] || fail "vek.timer: OnCalendar"
[ "$(grep -v '^#' "$examples/crontab")" = "PATH=$VEK_FULL_HELPERDIR
5 0 * * *  root  cd $VEK_CONFIG_DIR && $VEK_FULL_BINDIR/vek -DP >last-night.txt 2>&1" ] ||
    fail "crontab: $(grep -v '^#' "$examples/crontab")"

if systemd-analyze --version >/dev/null 2>&1; then
    # The units as they name the scratch prefix's vek, which exists.
    mkdir "$scratch/units"
    sed "s|^ExecStart=$VEK_FULL_BINDIR/|ExecStart=$scratch/prefix/$VEK_BINDIR/|" \
        "$examples/vek.service" >"$scratch/units/vek.service"
    cp "$examples/vek.timer" "$scratch/units/"
    (cd "$scratch/units" && systemd-analyze verify --man=no ./vek.service ./vek.timer) ||
        fail "systemd-analyze verify"
    exposure=$(systemd-analyze security --offline=yes "$scratch/units/vek.service" |
               sed -n 's/^→ Overall exposure level for vek.service: \([0-9.]*\) .*/\1/p')
    [ -n "$exposure" ] && awk -v e="$exposure" 'BEGIN { exit !(e <= 2.5) }' ||
        fail "systemd-analyze security: exposure ${exposure:-unknown}, more than 2.5"
    echo "exposure $exposure"
else
    echo "systemd-analyze not here: verify and security skipped"
fi

echo "== a night from the moved prefix"
mv "$scratch/prefix" "$scratch/moved"
mkdir -p "$scratch/night/mailer" "$scratch/night/history" "$scratch/night/cfg"
printf '../mailer/\r\n../history/\r\n' >"$scratch/night/cfg/vek.cfg"
printf 'line one\r\n' >"$scratch/night/mailer/FERRIX1.LOG"
printf 'line two\r\n' >"$scratch/night/mailer/ferrix2.log"
(cd "$scratch/night/cfg" && env -u COMSPEC PATH=/usr/bin:/bin "$scratch/moved/$VEK_BINDIR/vek" -DP >"$scratch/out" 2>&1) ||
    fail "vek exited non-zero"
[ -z "$(ls -A "$scratch/night/mailer")" ] || fail "mailer logs left: $(ls "$scratch/night/mailer")"
[ "$(ls "$scratch/night/history")" = "logs.zip" ] || fail "history holds: $(ls "$scratch/night/history")"
unzip -tq "$scratch/night/history/logs.zip" >/dev/null || fail "unzip -t"
[ "$(unzip -p "$scratch/night/history/logs.zip" "$today.LO1")" = $'line one\r' ] || fail "entry of line 1"
[ "$(unzip -p "$scratch/night/history/logs.zip" "$today.LO2")" = $'line two\r' ] || fail "entry of line 2"

# As root, the night as the service runs it: root over a mailer's home and
# private logs that another user owns, in the unit's sandbox. Under systemd
# as PID 1 that is systemd-run with the unit's own settings. Elsewhere (a
# container) it is what util-linux can set of them: the whole file system
# read-only but the three directories and /run/vek, a /tmp, network and IPC
# of its own, the unit's capability bounding set, no new privileges and its
# umask; the system-call filter and the hidden /home and devices are then
# untried.
if [ "$(id -u)" -eq 0 ]; then
    echo "== a night under the service's sandbox"
    # Outside /tmp, which the service does not share.
    sandboxed=$(mktemp -d /var/lib/vek-install-test-XXXXXX)
    chmod 0755 "$sandboxed"
    cp -a "$scratch/moved" "$sandboxed/prefix"
    home=$sandboxed/mailer history=$sandboxed/history cfg=$sandboxed/cfg
    install -d -m 0755 -o nobody -g nogroup "$home"
    install -d -m 0755 "$history" "$cfg"
    printf '%s/\r\n%s/\r\n' "$home" "$history" >"$cfg/vek.cfg"
    vek=$sandboxed/prefix/$VEK_BINDIR/vek
    helpers=$sandboxed/prefix/$VEK_HELPERDIR
    service=$scratch/moved/$VEK_DOCDIR/examples/vek.service
    private_logs() {
        local line
        for line in "$@"; do
            printf 'line %s\r\n' "$line" >"$home/FERRIX$line.LOG"
            chown nobody:nogroup "$home/FERRIX$line.LOG"
            chmod 0600 "$home/FERRIX$line.LOG"
        done
    }
    if [ -d /run/systemd/system ]; then
        properties=()
        while IFS= read -r property; do
            properties+=(-p "$property")
        done < <(sed -n '/^\[Service\]/,/^\[/{/^[A-Z][A-Za-z]*=/p}' "$service" |
                 grep -vE '^(Type|ExecStart|Environment|WorkingDirectory|ReadWritePaths|CapabilityBoundingSet)=')
        night() { # CAPABILITIES, as setpriv names them: +dac_override,...
            local bounding
            bounding=$(tr ',' '\n' <<<"$1" | grep '^+' | sed 's/^+/CAP_/' | tr 'a-z\n' 'A-Z ')
            systemd-run --wait --pipe --quiet --collect "${properties[@]}" \
                -p "CapabilityBoundingSet=$bounding" -p "WorkingDirectory=$cfg" \
                -p "ReadWritePaths=$home $history $cfg" -p "Environment=PATH=$helpers" "$vek" -DP
        }
    else
        night() { # CAPABILITIES, as setpriv names them: +dac_override,...
            mkdir -p -m 0700 /run/vek
            CAPABILITIES=$1 UMASK=$(setting "$service" UMask) CFG=$cfg VEK=$vek HELPERS=$helpers \
            unshare --mount --net --ipc --propagation private -- bash -c '
                set -e
                # The mounts as this namespace has them, read before the
                # folders of the night are bound writable, but those under
                # /tmp, which a tmpfs covers next: a scratch mount of a test
                # running beside may go or die at any moment.
                mounts=$(cut -d " " -f 2 /proc/self/mounts)
                for path in "$@"; do mount --bind "$path" "$path"; done
                for mount in $mounts; do
                    case $mount in /proc | /proc/* | /sys | /sys/* | /dev | /dev/* | /tmp/*) continue ;; esac
                    mount -o remount,bind,ro "$mount"
                done
                mount -t tmpfs -o mode=1777 tmpfs /tmp
                if touch /.vek-probe 2>/dev/null; then echo "the sandbox has a writable /"; exit 99; fi
                exec setpriv --bounding-set=-all,$CAPABILITIES --inh-caps=-all --no-new-privs \
                    bash -c "umask $UMASK && cd $CFG && exec env -u COMSPEC PATH=$HELPERS $VEK -DP"
            ' sandbox "$home" "$history" "$cfg" /run/vek
        }
    fi
    capabilities=$(setting "$service" CapabilityBoundingSet | tr 'A-Z ' 'a-z\n' |
                   sed 's/^cap_/+/' | paste -sd, -)
    private_logs 1 2
    night "$capabilities" >"$scratch/sandboxed.out" 2>&1 || fail "the sandboxed night: $(cat "$scratch/sandboxed.out")"
    [ -z "$(ls -A "$home")" ] || fail "logs left by the sandboxed night: $(ls "$home"); $(cat "$scratch/sandboxed.out")"
    [ "$(ls "$history")" = "logs.zip" ] || fail "history after the sandboxed night: $(ls "$history")"
    [ "$(unzip -p "$history/logs.zip" "$today.LO1")" = $'line 1\r' ] || fail "sandboxed entry of line 1"
    [ "$(unzip -p "$history/logs.zip" "$today.LO2")" = $'line 2\r' ] || fail "sandboxed entry of line 2"
    [ "$(stat -c '%a %U' "$history/logs.zip")" = "600 root" ] ||
        fail "logs.zip under UMask=0077: $(stat -c '%a %U' "$history/logs.zip")"
    [ "$(stat -c '%a %U' /run/vek)" = "700 root" ] || fail "/run/vek: $(stat -c '%a %U' /run/vek)"
    # CAP_LEASE is what lets the night delete another user's log: without it
    # the write lease is refused, and the log stays.
    private_logs 3
    night "${capabilities/+lease/-lease}" >"$scratch/sandboxed.out" 2>&1 || fail "the night without CAP_LEASE"
    [ -e "$home/FERRIX3.LOG" ] || fail "without CAP_LEASE the log was deleted"
    grep -q "FERRIX3.LOG stays: another program holds it open" "$scratch/sandboxed.out" ||
        fail "without CAP_LEASE: $(cat "$scratch/sandboxed.out")"
    rm -rf "$sandboxed"
    sandboxed=
fi

echo "== the Debian package"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/package" >/dev/null
deb=$(ls "$scratch"/package/vek_*.deb)
# Pedantic, with the overrides shown: every tag must be one the package
# overrides (O:, under its reason, N:), each override still in use.
lint=$(lintian -I --pedantic --show-overrides "$deb" 2>/dev/null) || fail "lintian failed: $lint"
problems=$(grep -vE '^(O|N): ' <<<"$lint" || true)
[ -z "$problems" ] || fail "lintian: $problems"
overridden=$(sed -n 's/^O: \([^ ]* [^ ]*\).*/\1/p' <<<"$lint" | sort -u)
[ "$overridden" = "vek: hardening-no-fortify-functions
vek: spelling-error-in-binary
vek: typo-in-manual-page" ] || fail "lintian overrode: $overridden"
contents=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
packaged=$(printf '%s\n' ./usr/bin/vek ./usr/bin/vekcfg ./usr/libexec/vek/command \
    ./usr/libexec/vek/pkzip ./usr/share/man/man1/vek.1.gz ./usr/share/man/man1/vekcfg.1.gz \
    ./usr/share/doc/vek/changelog.gz ./usr/share/doc/vek/copyright \
    ./usr/share/doc/vek/examples/vek.service ./usr/share/doc/vek/examples/vek.timer \
    ./usr/share/doc/vek/examples/crontab ./usr/share/lintian/overrides/vek | sort)
[ "$contents" = "$packaged" ] || fail "package contents: $(diff <(echo "$packaged") <(echo "$contents"))"
mkdir "$scratch/unpacked"
dpkg-deb -x "$deb" "$scratch/unpacked"
for program in usr/bin/vek usr/bin/vekcfg usr/libexec/vek/command usr/libexec/vek/pkzip; do
    elf=$(readelf -h -d -S "$scratch/unpacked/$program")
    grep -q 'Type: *DYN' <<<"$elf" || fail "$program is not position-independent"
    grep -q 'Shared library: \[libc.so.6\]' <<<"$elf" || fail "$program is not linked against libc.so.6"
    # The interpreter, started for every line, and the archiver, started
    # cold every night, carry the C++ runtime themselves; the others share
    # the system's.
    if [ "$program" = usr/libexec/vek/command ] || [ "$program" = usr/libexec/vek/pkzip ]; then
        ! grep -qE 'Shared library: \[lib(stdc\+\+|gcc_s)\.so' <<<"$elf" ||
            fail "$program is linked against the shared C++ runtime"
    else
        grep -q 'Shared library: \[libstdc++.so.6\]' <<<"$elf" || fail "$program is not linked against libstdc++.so.6"
    fi
    ! grep -q ' \.comment ' <<<"$elf" || fail "$program keeps its .comment section"
    grep -qE 'FLAGS.*BIND_NOW|FLAGS_1.*NOW' <<<"$elf" || fail "$program is not bound at start"
    ! grep -q '\.debug_info' <<<"$elf" || fail "$program is not stripped"
done
[ "$(grep ExecStart= "$scratch/unpacked/usr/share/doc/vek/examples/vek.service")" = "ExecStart=/usr/bin/vek -DP" ] ||
    fail "the package's vek.service: $(grep ExecStart= "$scratch/unpacked/usr/share/doc/vek/examples/vek.service")"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libdeflate0 zlib1g libc6 libstdc++6; do
    grep -q "$library" <<<"$depends" || fail "package does not depend on $library: $depends"
done

# As root, the package itself, installed as the README has it. Only where no
# vek package is installed already: the removal must not take away a package
# someone relies on.
if [ "$(id -u)" -eq 0 ] && ! dpkg -s vek >/dev/null 2>&1; then
    echo "== install with apt, run and remove the package"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" >/dev/null 2>&1 ||
        fail "apt-get install $deb"
    help=$(cd "$scratch" && vek -h)
    grep -q "Nice Boy!" <<<"$help" || fail "vek -h from the package"
    if systemd-analyze --version >/dev/null 2>&1; then
        systemd-analyze verify --man=no /usr/share/doc/vek/examples/vek.service \
            /usr/share/doc/vek/examples/vek.timer || fail "systemd-analyze verify of the package's units"
    fi
    # The README's set-up, step by step, from a machine without the
    # mailer's user or any of the three directories: its own lines, with the
    # directories moved under a scratch root and a user of this test's own.
    readme=${VEK_SOURCE_DIR:-$(dirname "$0")/../..}/README.md
    setup=$(awk '/^On a machine that has neither/ { found = 1 } found && /^```sh$/ { inside = 1; next }
                 inside && /^```$/ { exit } inside' "$readme")
    [ -n "$setup" ] || fail "the README's set-up lines are not found"
    # Short, as the two prefixes may hold 93 characters together.
    root=$(mktemp -d /var/lib/vst-XXXXXX)
    chmod 0755 "$root"
    user=vekt$$
    sandboxed=$root
    # A failure takes back what the test made: the user and the package.
    trap 'cleanup; userdel "$user" 2>/dev/null || true; dpkg -r vek >/dev/null 2>&1 || true' EXIT
    home=$root/var/spool/mailer lib=$root/var/lib/vek
    sed -e 's|/var/spool/mailer|@HOME@|g' -e 's|/var/lib/vek|@LIB@|g' -e "s/\\bmailer\\b/$user/g" \
        -e "s|@HOME@|$home|g" -e "s|@LIB@|$lib|g" <<<"$setup" >"$scratch/setup.sh"
    bash -e "$scratch/setup.sh" >/dev/null || fail "the README's set-up: $(cat "$scratch/setup.sh")"
    [ "$(stat -c '%U %a' "$home")" = "$user 755" ] || fail "the mailer's home: $(stat -c '%U %a' "$home")"
    [ "$(stat -c '%U %a' "$lib" "$lib/history" | sort -u)" = "root 755" ] || fail "the directories of vek"
    # vekcfg, answered as the README has it, in any directory.
    printf '%s/\n%s/history/\n%s/\ny\n' "$home" "$lib" "$lib" | (cd "$scratch" && vekcfg >/dev/null 2>&1) ||
        fail "vekcfg"
    printf '%s/\r\n%s/history/\r\n' "$home" "$lib" | cmp -s - "$lib/vek.cfg" || fail "vekcfg wrote: $(od -c "$lib/vek.cfg")"
    # The night as the package's crontab line runs it (no cron here to start it).
    printf 'line three\r\n' >"$home/FERRIX3.LOG"
    chown "$user:$user" "$home/FERRIX3.LOG"
    crontab=/usr/share/doc/vek/examples/crontab
    path=$(sed -n 's/^PATH=//p' "$crontab")
    line=$(grep -v '^#' "$crontab" | sed -n 's/^5 0 \* \* \*  root  //p' | sed "s|/var/lib/vek|$lib|g")
    [ -n "$line" ] || fail "the crontab's night line is not found"
    env -i PATH="$path" /bin/sh -c "$line" || fail "the crontab's night: $(cat "$lib/last-night.txt")"
    [ -z "$(ls -A "$home")" ] || fail "the crontab's night left a log: $(cat "$lib/last-night.txt")"
    [ "$(unzip -p "$lib/history/logs.zip" "$today.LO3")" = $'line three\r' ] || fail "the crontab's night stored"
    grep -q 'Now, stop talking' "$lib/last-night.txt" || fail "last-night.txt: $(cat "$lib/last-night.txt")"
    # The README's removal: here without systemd or cron, so apt remove.
    grep -q '^apt remove vek ' "$readme" || fail "the README's removal has no apt remove"
    DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq vek >/dev/null 2>&1 || fail "apt remove vek"
    [ ! -e /usr/bin/vek ] && [ ! -e /usr/libexec/vek ] && [ ! -e /usr/share/doc/vek ] ||
        fail "apt remove left files"
    [ -s "$lib/history/logs.zip" ] || fail "the removal took the history"
    userdel "$user"
    rm -rf "$root"
    sandboxed=
fi
echo "install test passed"
