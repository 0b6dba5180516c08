#!/usr/bin/env bash
# Builds the Debian package from a build folder, holds it to lintian (Debian's own checks: no
# error or warning), unpacks it into a scratch root with dpkg -x (as a user would see it
# installed, without touching this machine), and runs each program's usage path from there.
#   check_package.sh BUILD_FOLDER
set -euo pipefail
# lumbrix only prints its usage here; were it ever to open a port, none of the machine's serial
# devices could be reached.
export LUMBRIX_COM_DIR=/dev/null/no-ports
build=$1
scratch=$(mktemp -d /tmp/toolkit-package-XXXXXX)
trap 'rm -rf "$scratch"' EXIT

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log"; exit 1; }
debs=("$scratch"/out/*.deb)
[ ${#debs[@]} -eq 1 ] || { echo "expected one package, found ${#debs[@]}"; exit 1; }
deb=${debs[0]}
dpkg-deb --info "$deb" >/dev/null
echo "$(basename "$deb"): Depends: $(dpkg-deb -f "$deb" Depends)"
dpkg-deb -f "$deb" Depends | grep -q libc6 || { echo "no dependency on the C library"; exit 1; }
lintian --fail-on error,warning "$deb" || { echo "lintian finds fault with $(basename "$deb")"; exit 1; }

root=$scratch/root
dpkg -x "$deb" "$root"
expected_files="usr/bin/lumbrix
usr/bin/pelvane
usr/bin/quorvet
usr/share/doc/imagetools/changelog.gz
usr/share/doc/imagetools/copyright
usr/share/lintian/overrides/imagetools
usr/share/man/man1/lumbrix.1.gz
usr/share/man/man1/pelvane.1.gz
usr/share/man/man1/quorvet.1.gz"
actual_files=$(cd "$root" && find . -type f | sed 's|^\./||' | sort)
if [ "$actual_files" != "$expected_files" ]; then
    printf 'package holds:\n%s\nexpected:\n%s\n' "$actual_files" "$expected_files"
    exit 1
fi
# The licence first, then those of the libraries linked into the programs.
licence=$(dirname "$0")/../LICENSE
copyright=$root/usr/share/doc/imagetools/copyright
cmp -s -n "$(stat -c %s "$licence")" "$copyright" "$licence" ||
    { echo "the package's copyright file does not begin with the licence"; exit 1; }
for library in libspng zlib; do
    grep -q "^$library\$" "$copyright" || { echo "the copyright file lacks $library's licence"; exit 1; }
done

# Without arguments each program prints its usage line and ends with status 1.
for program in pelvane quorvet lumbrix; do
    status=0
    output=$("$root/usr/bin/$program" 2>&1) || status=$?
    if [ $status -ne 1 ] || ! grep -q "^usage: $program.exe " <<<"$output"; then
        printf '%s from the package: status %d, output:\n%s\n' "$program" $status "$output"
        exit 1
    fi
    MANWIDTH=80 man -l "$root/usr/share/man/man1/$program.1.gz" | grep -q "^NAME" ||
        { echo "$program.1 does not render"; exit 1; }
done
echo "package unpacked and all three programs run from it"
