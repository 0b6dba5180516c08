#!/usr/bin/env bash
# pelvane on a 1000x1000 picture in colour mode (about 140 MB of VHDL) against cp of its output.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
source "$here/timing.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$here/make_bmp.py" 1000 1000 "$work/pic.bmp"
cd "$work"
ours=$(best_of 5 "$build/pelvane/pelvane" pic.bmp -rgb)
copy=$(best_of 5 cp pic.vhd copy.vhd)
echo "pelvane 1000x1000 -rgb ($(stat -c %s pic.vhd) bytes): ${ours}s; cp of the output: ${copy}s; ratio $(ratio "$ours" "$copy") (goal <= 1.3)"
echo "row:pelvane 1000x1000 -rgb / cp of its output|${ours} s, cp ${copy} s|$(ratio "$ours" "$copy")|<= 1.3"
