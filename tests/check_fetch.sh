#!/usr/bin/env bash
# The fetch of Debian's sources when the archive cannot be reached, and once it can again: a
# configure that must fetch (TOOLKIT_PNG_LIBRARIES=source, an empty folder for the sources) runs
# first in a network namespace with no network, and must fail with apt's own words, the cause and
# the way out, leaving no source behind; the same configure of the same build folder, with the
# network, must then fetch both sources and succeed, with nothing deleted in between.
#   check_fetch.sh SOURCE_FOLDER WORK_FOLDER
set -euo pipefail
source=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
deps=$work/deps
configure=(cmake -S "$source" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DTOOLKIT_TESTS=OFF
           -DTOOLKIT_PNG_LIBRARIES=source -DTOOLKIT_DEPS_DIR="$deps")
offline=(unshare --net)
[ "$(id -u)" -eq 0 ] || offline=(unshare --map-root-user --net)

status=0
"${offline[@]}" -- "${configure[@]}" >"$work/offline.log" 2>&1 || status=$?
# The message as one line, whatever CMake wrapped.
message=$(tr -s ' \n' '  ' <"$work/offline.log")
expected=(
    "Fetching Debian's source package zlib 1:1.2.13.dfsg-1 failed; apt says:"
    "E: Failed to fetch http://deb.debian.org/debian/dists/bookworm/InRelease"
    "The archive http://deb.debian.org/debian cannot be reached from here."
    "Configure again once it can: nothing needs deleting."
)
for words in "${expected[@]}"; do
    if [ $status -eq 0 ] || ! grep -qF -- "$words" <<<"$message"; then
        cat "$work/offline.log"
        echo "configure without network: status $status, and the message lacks: $words"
        exit 1
    fi
done
if [ -n "$(find "$deps" -mindepth 1 -maxdepth 1 ! -name .lock)" ]; then
    ls -la "$deps"
    echo "the failed fetch left something in $deps"
    exit 1
fi
echo "without network: configure fails with apt's words, and leaves no source"

status=0
"${configure[@]}" >"$work/online.log" 2>&1 || status=$?
if [ $status -ne 0 ] || ! grep -q "compiled from Debian's sources in $deps" "$work/online.log" ||
    [ ! -s "$deps/libspng-0.7.3/spng/spng.c" ] || [ ! -s "$deps/zlib-1.2.13.dfsg/inflate.c" ]; then
    cat "$work/online.log"
    echo "configure with the network back: status $status, and not both sources fetched"
    exit 1
fi
echo "with the network back: the same configure fetched both sources and succeeded"
