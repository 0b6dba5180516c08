#!/usr/bin/env bash
# The install route as a user without network or GoogleTest takes it: `make build` and then
# `make demo` of this source tree into one fresh build folder, in a network namespace with no
# network and a mount namespace in which GoogleTest's headers, libraries and CMake files are
# hidden, with an empty folder for fetched sources (which must stay empty: the system's libspng
# and zlib are used). Then `cmake --install` into a scratch prefix must put the programs, their
# man pages and the documents there, and nothing else.
#   check_install_route.sh SOURCE_FOLDER WORK_FOLDER
set -euo pipefail
export LUMBRIX_COM_DIR=/dev/null/no-ports

if [ "${1-}" != --inside ]; then
    source=$(cd "$1" && pwd)
    rm -rf "$2"
    mkdir -p "$2"
    work=$(cd "$2" && pwd)
    pkg-config --exists spng zlib || {
        echo "the offline build needs the system's libspng and zlib (apt install libspng-dev zlib1g-dev)"
        exit 1
    }
    namespaces=(--net --mount --propagation private)
    [ "$(id -u)" -eq 0 ] || namespaces=(--map-root-user "${namespaces[@]}")
    exec unshare "${namespaces[@]}" -- bash "$0" --inside "$source" "$work"
fi
source=$2
work=$3

# No network: not even a name is resolved.
if getent hosts deb.debian.org >/dev/null; then
    echo "the network namespace still resolves deb.debian.org"
    exit 1
fi
# No GoogleTest: its folders become empty ones and its files empty files.
mkdir -p "$work/empty"
for path in /usr/include/gtest /usr/include/gmock /usr/src/googletest /usr/src/gtest \
    /usr/lib/*/cmake/GTest /usr/lib/*/libgtest* /usr/lib/*/libgmock* \
    /usr/lib/*/pkgconfig/gtest* /usr/lib/*/pkgconfig/gmock*; do
    [ -e "$path" ] || continue
    if [ -d "$path" ]; then
        mount --bind "$work/empty" "$path"
    else
        mount --bind /dev/null "$path"
    fi
done
if [ -s /usr/include/gtest/gtest.h ]; then
    echo "GoogleTest's header is still there"
    exit 1
fi

build=$work/build
deps=$work/deps
# tools/demo takes the build folder relative to the source tree.
relative=$(realpath --relative-to="$source" "$build")
run_make() {
    env -u MAKEFLAGS -u MAKELEVEL -u MFLAGS make -C "$source" --no-print-directory "$@" \
        BUILD="$relative" DEMO_BUILD="$relative" CMAKE_OPTIONS="-DTOOLKIT_DEPS_DIR=$deps"
}
started=$(date +%s)
run_make build >"$work/build.log" 2>&1 || { cat "$work/build.log"; echo "make build failed"; exit 1; }
echo "make build, offline and without GoogleTest: $(($(date +%s) - started)) s"
run_make demo >"$work/demo.log" 2>&1 || { cat "$work/demo.log"; echo "make demo failed"; exit 1; }
grep -q '^== quorvet' "$work/demo.log" && [ -s "$build/demo/logo.vhd" ] && [ -s "$build/demo/upright.raw" ] ||
    { cat "$work/demo.log"; echo "make demo did not run the tools"; exit 1; }

if [ -e "$deps" ]; then
    echo "the offline build fetched sources into $deps"
    exit 1
fi
if [ -e "$build/tests" ] || ! grep -q '^TOOLKIT_TESTS:BOOL=OFF$' "$build/CMakeCache.txt"; then
    echo "make build configured the test suite"
    exit 1
fi
for program in pelvane quorvet; do
    readelf -d "$build/$program/$program" | grep -q 'Shared library: \[libspng\.so' ||
        { echo "$program does not use the system's libspng"; exit 1; }
done

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
expected_files="bin/lumbrix
bin/pelvane
bin/quorvet
share/doc/imagetools/changelog.gz
share/doc/imagetools/copyright
share/man/man1/lumbrix.1.gz
share/man/man1/pelvane.1.gz
share/man/man1/quorvet.1.gz"
actual_files=$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort)
if [ "$actual_files" != "$expected_files" ]; then
    printf 'cmake --install put:\n%s\nexpected:\n%s\n' "$actual_files" "$expected_files"
    exit 1
fi
status=0
output=$("$prefix/bin/quorvet" 2>&1) || status=$?
if [ $status -ne 1 ] || ! grep -q '^usage: quorvet' <<<"$output"; then
    printf 'the installed quorvet: status %d, output:\n%s\n' $status "$output"
    exit 1
fi
echo "make build and make demo built and ran offline without GoogleTest; cmake --install put the programs and man pages alone"
