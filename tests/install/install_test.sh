#!/usr/bin/env bash
# Installs the build into a scratch prefix, moves the prefix away from where
# it was installed, and runs a real night from it; then lints the man pages,
# checks the units and builds the Debian package.
set -euo pipefail
build=$1

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vek-install-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

echo "== install into a scratch prefix"
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
for file in bin/vek bin/vekcfg libexec/vek/command libexec/vek/pkzip \
            share/man/man1/vek.1 share/man/man1/vekcfg.1 \
            share/doc/vek/examples/vek.service share/doc/vek/examples/vek.timer \
            share/doc/vek/examples/crontab; do
    [ -f "$scratch/prefix/$file" ] || fail "missing $file"
done
grep -qx "ExecStart=$scratch/prefix/bin/vek -DP" "$scratch/prefix/share/doc/vek/examples/vek.service" ||
    fail "vek.service does not start the installed vek"

echo "== man pages lint clean"
for page in vek vekcfg; do
    warnings=$(groff -man -ww -z "$scratch/prefix/share/man/man1/$page.1" 2>&1)
    [ -z "$warnings" ] || fail "$page.1: $warnings"
done

echo "== units verify"
if systemd-analyze --version >/dev/null 2>&1; then
    (cd "$scratch/prefix/share/doc/vek/examples" &&
        systemd-analyze verify --man=no ./vek.service ./vek.timer) || fail "systemd-analyze verify"
else
    echo "systemd-analyze not here: skipped"
fi

echo "== a night from the moved prefix"
mv "$scratch/prefix" "$scratch/moved"
mkdir -p "$scratch/night/mailer" "$scratch/night/history" "$scratch/night/cfg"
printf '../mailer/\r\n../history/\r\n' >"$scratch/night/cfg/vek.cfg"
printf 'line one\r\n' >"$scratch/night/mailer/FERRIX1.LOG"
printf 'line two\r\n' >"$scratch/night/mailer/ferrix2.log"
(cd "$scratch/night/cfg" && env -u COMSPEC PATH=/usr/bin:/bin "$scratch/moved/bin/vek" -DP >"$scratch/out" 2>&1) ||
    fail "vek exited non-zero"
[ -z "$(ls -A "$scratch/night/mailer")" ] || fail "mailer logs left: $(ls "$scratch/night/mailer")"
[ "$(ls "$scratch/night/history")" = "logs.zip" ] || fail "history holds: $(ls "$scratch/night/history")"
unzip -tq "$scratch/night/history/logs.zip" >/dev/null || fail "unzip -t"
today=$(date +%d_%m_%y)
[ "$(unzip -p "$scratch/night/history/logs.zip" "$today.LO1")" = $'line one\r' ] || fail "entry of line 1"
[ "$(unzip -p "$scratch/night/history/logs.zip" "$today.LO2")" = $'line two\r' ] || fail "entry of line 2"

echo "== the Debian package"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/package" >/dev/null
deb=$(ls "$scratch"/package/vek_*.deb)
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for file in ./usr/bin/vek ./usr/bin/vekcfg ./usr/libexec/vek/command ./usr/libexec/vek/pkzip \
            ./usr/share/man/man1/vek.1 ./usr/share/doc/vek/examples/vek.service; do
    grep -qx -- "$file" <<<"$contents" || fail "package lacks $file"
done
depends=$(dpkg-deb -f "$deb" Depends)
for library in libdeflate0 zlib1g libc6 libstdc++6; do
    grep -q "$library" <<<"$depends" || fail "package does not depend on $library: $depends"
done

# As root, the package itself. Only where no vek package is installed already: the removal must not take
# away a package someone relies on.
if [ "$(id -u)" -eq 0 ] && ! dpkg -s vek >/dev/null 2>&1; then
    echo "== install, run and remove the package"
    dpkg -i "$deb" >/dev/null || { apt-get install -y -qq -f >/dev/null; dpkg -i "$deb" >/dev/null; }
    help=$(cd "$scratch" && vek -h)
    grep -q "Nice Boy!" <<<"$help" || fail "vek -h from the package"
    printf 'line three\r\n' >"$scratch/night/mailer/FERRIX3.LOG"
    (cd "$scratch/night/cfg" && env -u COMSPEC vek -DP >/dev/null 2>&1)
    [ -z "$(ls -A "$scratch/night/mailer")" ] || fail "packaged vek left a log"
    dpkg -r vek >/dev/null
    [ ! -e /usr/bin/vek ] && [ ! -e /usr/libexec/vek ] || fail "dpkg -r left files"
fi
echo "install test passed"
