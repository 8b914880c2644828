#!/usr/bin/env bash
# The README's main command. Installs what it needs, builds the tracking tool
# (Release), tracks the pedestrians of PETS 2009 S2.L1 (OpenCV's sample video
# vtest.avi) and scores the tracks against the ground truth in data/.
#
# Writes out/events.jsonl (one JSON line per tracker event), out/tracks.txt
# (MOTChallenge), out/annotated.mp4 (out/annotated.avi when the installed
# OpenCV cannot write mp4) and docs/demo_frame.png (one annotated frame).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

bash scripts/deps.sh opencv-doc python3 python3-numpy python3-scipy

video=/usr/share/doc/opencv-doc/examples/data/vtest.avi
gt=data/PETS09-S2L1/gt/gt.txt
# The video's header says 10 fps; the sequence was recorded at 7 (seqinfo.ini).
fps=7
snapshot_frame=${DEMO_SNAPSHOT_FRAME:-200}
[ -r "$video" ] || { echo "demo: $video is missing (Debian package opencv-doc)" >&2; exit 1; }

echo "== build (build/demo, Release) =="
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=Release -DSHARDWATCH_TOOLS=ON \
  -DSHARDWATCH_TESTS=OFF >/dev/null
cmake --build build/demo -j"$jobs" --target shardwatch-track
tool=build/demo/tools/track/shardwatch-track

mkdir -p out docs
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
annotated=out/annotated.mp4
if ! "$tool" "$video" --max-frames 2 --no-progress --video "$scratch/probe.mp4" \
  >/dev/null 2>"$scratch/probe.err"; then
  annotated=out/annotated.avi
  echo "demo: cannot write mp4 here ($(tail -n 1 "$scratch/probe.err")); writing $annotated"
fi

# The library's pipeline derives confirmation, id restoration, group cutting
# (2 person widths, learned by image row) and column trimming from the frame
# size and the scene. Three settings remain for this view (768 x 576, people
# whose masks fall apart into pieces): a 7 x 7 closing joins the pieces of one
# person, motion pieces must survive a 5 px opening in the tracker, and an id
# is reported once its mask has reached 1200 px.
view_flags=(--close 7 --min-size 5 --announce-area 1200)

echo "== track $video at $fps fps =="
"$tool" "$video" --fps "$fps" "${view_flags[@]}" --events out/events.jsonl --mot out/tracks.txt \
  --video "$annotated" --snapshot "$snapshot_frame:docs/demo_frame.png"

echo "== score out/tracks.txt against $gt =="
# Debian's interpreter: deps.sh installed numpy and scipy for it, whatever
# python3 comes first in PATH.
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3
"$py" tools/eval/eval.py --gt "$gt" --pred out/tracks.txt

echo "outputs: out/events.jsonl out/tracks.txt $annotated docs/demo_frame.png"
