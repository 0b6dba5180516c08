#!/usr/bin/env bash
# Builds the Debian package from a build folder, holds it to lintian (Debian's own checks: no
# error or warning), unpacks it into a scratch root with dpkg -x (as a user would see it
# installed, without touching this machine), and runs each program's usage path from there.
# LIBRARIES says where the build's libspng and zlib come from: `system` (the package depends on
# Debian's, and has no lintian override), or `source` (compiled in, their licences in the
# copyright file, lintian's embedded-library tag overridden).
# With --install (as root, for a package of this machine's architecture), the package is also
# installed with `apt install ./imagetools_...deb` and removed again, in a copy-on-write view of
# this machine's root (an overlay in a mount namespace of its own), so the machine is untouched;
# each installed program and man page runs there.
#   check_package.sh BUILD_FOLDER system|source [--install]
set -euo pipefail
# lumbrix only prints its usage here; were it ever to open a port, none of the machine's serial
# devices could be reached.
export LUMBRIX_COM_DIR=/dev/null/no-ports
build=$1
libraries=$2
install=${3-}
scratch=$(mktemp -d /tmp/toolkit-package-XXXXXX)
trap 'rm -rf "$scratch"' EXIT

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log"; exit 1; }
debs=("$scratch"/out/*.deb)
[ ${#debs[@]} -eq 1 ] || { echo "expected one package, found ${#debs[@]}"; exit 1; }
deb=${debs[0]}
dpkg-deb --info "$deb" >/dev/null
echo "$(basename "$deb"): Depends: $(dpkg-deb -f "$deb" Depends)"
depends=$(dpkg-deb -f "$deb" Depends)
grep -q libc6 <<<"$depends" || { echo "no dependency on the C library"; exit 1; }
case $libraries in
system)
    grep -q 'libspng0 (>= 0\.7' <<<"$depends" || { echo "no dependency on Debian's libspng"; exit 1; } ;;
source)
    ! grep -qE 'libspng|zlib' <<<"$depends" || { echo "a dependency on libraries compiled in"; exit 1; } ;;
*)
    echo "LIBRARIES is system or source, not $libraries"
    exit 2 ;;
esac
lintian --fail-on error,warning "$deb" || { echo "lintian finds fault with $(basename "$deb")"; exit 1; }

root=$scratch/root
dpkg -x "$deb" "$root"
overrides=
[ "$libraries" = system ] || overrides=$'\nusr/share/lintian/overrides/imagetools'
expected_files="usr/bin/lumbrix
usr/bin/pelvane
usr/bin/quorvet
usr/share/doc/imagetools/changelog.gz
usr/share/doc/imagetools/copyright${overrides}
usr/share/man/man1/lumbrix.1.gz
usr/share/man/man1/pelvane.1.gz
usr/share/man/man1/quorvet.1.gz"
actual_files=$(cd "$root" && find . -type f | sed 's|^\./||' | sort)
if [ "$actual_files" != "$expected_files" ]; then
    printf 'package holds:\n%s\nexpected:\n%s\n' "$actual_files" "$expected_files"
    exit 1
fi
# The licence first, then those of the libraries linked into the programs, if any are.
licence=$(dirname "$0")/../LICENSE
copyright=$root/usr/share/doc/imagetools/copyright
if [ "$libraries" = system ]; then
    cmp -s "$copyright" "$licence" || { echo "the package's copyright file is not the licence"; exit 1; }
else
    cmp -s -n "$(stat -c %s "$licence")" "$copyright" "$licence" ||
        { echo "the package's copyright file does not begin with the licence"; exit 1; }
    for library in libspng zlib; do
        grep -q "^$library\$" "$copyright" || { echo "the copyright file lacks $library's licence"; exit 1; }
    done
fi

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

[ "$install" = --install ] || exit 0
# A view of this machine taken while apt or dpkg is at work would be half-changed: wait for them.
for _ in $(seq 600); do
    if ! lslocks -n -o PATH | grep -q '^/var/lib/dpkg/lock' && [ -z "$(ls -A /var/lib/dpkg/updates)" ]; then
        break
    fi
    sleep 1
done
view=$scratch/view
mkdir "$view"
cat >"$scratch/install.sh" <<'INSTALL'
set -euo pipefail
view=$1
deb=$2
# The overlay's changes go to memory; the root of the view sees this machine's files under them.
mount -t tmpfs tmpfs "$view"
mkdir "$view/changes" "$view/work" "$view/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$view/changes,workdir=$view/work" "$view/root"
mount --rbind /dev "$view/root/dev"
mount -t proc proc "$view/root/proc"
mount -t tmpfs tmpfs "$view/root/tmp"
cp "$deb" "$view/root/tmp/"
inside() { chroot "$view/root" env DEBIAN_FRONTEND=noninteractive LUMBRIX_COM_DIR=/dev/null/no-ports "$@"; }
# apt sees the installed packages alone, not the archive's lists: the dependencies must already
# be there (they are, for the build), and apt has half as much to read.
no_lists=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts=/dev/null/none
          -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=)
log=$view/root/tmp/apt.log
inside sh -c "cd /tmp && apt ${no_lists[*]} install -y ./$(basename "$deb")" >"$log" 2>&1 ||
    { cat "$log"; echo "apt install ./$(basename "$deb") failed"; exit 1; }
for program in pelvane quorvet lumbrix; do
    status=0
    output=$(inside "$program" 2>&1) || status=$?
    if [ $status -ne 1 ] || ! grep -q "^usage: $program.exe " <<<"$output"; then
        printf 'the installed %s: status %d, output:\n%s\n' "$program" $status "$output"
        exit 1
    fi
    inside env MANWIDTH=80 man "$program" 2>&1 | grep -q "^NAME" ||
        { echo "man $program shows no page"; exit 1; }
done
inside apt-get "${no_lists[@]}" remove -y imagetools >"$log" 2>&1 || { cat "$log"; echo "apt-get remove imagetools failed"; exit 1; }
if inside dpkg -s imagetools >/dev/null 2>&1 || [ -e "$view/root/usr/bin/pelvane" ]; then
    echo "imagetools is still installed after its removal"
    exit 1
fi
INSTALL
unshare --mount --propagation private -- bash "$scratch/install.sh" "$view" "$deb" </dev/null
echo "package installed with apt, its programs and man pages run, and removed"
