#!/usr/bin/env bash
# quorvet on a 4000x3000 picture against cp of the source and against ffmpeg's exact conversion.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
source "$here/timing.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$here/make_bmp.py" 4000 3000 "$work/pic.bmp"
cd "$work"
ours=$(best_of 5 "$build/quorvet/quorvet" pic.bmp)
copy=$(best_of 5 cp pic.bmp copy.bmp)
peer=$(best_of 3 ffmpeg -loglevel error -y -i pic.bmp -vf \
    "scale=flags=neighbor+full_chroma_int+accurate_rnd:sws_dither=none,format=bgr565le" \
    -f rawvideo peer.raw)
cmp -s pic.raw peer.raw || { echo "quorvet and ffmpeg differ"; exit 1; }
rss=$( { /usr/bin/time -f %M "$build/quorvet/quorvet" pic.bmp >/dev/null; } 2>&1 )
echo "quorvet 4000x3000: ${ours}s; cp of the source: ${copy}s; ratio to cp $(ratio "$ours" "$copy") (goal <= 1.5)"
source_kib=$(( $(stat -c %s pic.bmp) / 1024 ))
echo "ffmpeg: ${peer}s; ffmpeg / quorvet $(ratio "$peer" "$ours") (goal >= 15); peak RSS ${rss} KiB (source ${source_kib} KiB)"
echo "row:quorvet 4000x3000 / cp of the source|${ours} s, cp ${copy} s|$(ratio "$ours" "$copy")|<= 1.5"
echo "row:ffmpeg / quorvet 4000x3000, same bytes|ffmpeg ${peer} s|$(ratio "$peer" "$ours")|>= 15"
echo "row:quorvet peak RSS / source size|${rss} KiB, source ${source_kib} KiB|$(ratio "$rss" "$source_kib")|"
