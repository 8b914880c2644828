#!/usr/bin/env bash
# The README's main command. Installs what it needs, builds the tracking tool
# (Release), tracks the pedestrians of PETS 2009 S2.L1 (OpenCV's sample video
# vtest.avi) and scores the tracks against the ground truth in data/.
#
# Writes out/events.jsonl (one JSON line per tracker event), out/tracks.txt
# (MOTChallenge), out/masks.txt (the masks, MOTS), out/annotated.mp4 (colour,
# H.264 where the installed OpenCV writes it; out/annotated.avi when it cannot
# write mp4), docs/demo_frame.png (one annotated frame) and
# docs/demo_trajectories.png (every reported track over the learned
# background), and checks that every mask of out/masks.txt decodes exactly to
# the mask the library gave.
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

# The library's pipeline measures the noise level and derives its sizes
# (mask closing, least piece, confirmation area, id restoration, group
# cutting by learned person widths, column trimming) from the frame size and
# the scene: no flags for this view.
echo "== track $video at $fps fps =="
"$tool" "$video" --fps "$fps" --events out/events.jsonl --mot out/tracks.txt \
  --mots out/masks.txt --mask-dump "$scratch/masks.bin" --video "$annotated" \
  --snapshot "$snapshot_frame:docs/demo_frame.png" --trajectories docs/demo_trajectories.png

echo "== score out/tracks.txt against $gt =="
# Debian's interpreter: deps.sh installed numpy and scipy for it, whatever
# python3 comes first in PATH.
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3
"$py" tools/eval/eval.py --gt "$gt" --pred out/tracks.txt

echo "== MOTS round trip: out/masks.txt against the masks taken from the library (each box's part) =="
"$py" tools/eval/mots.py out/masks.txt --check "$scratch/masks.bin"

echo "outputs: out/events.jsonl out/tracks.txt out/masks.txt $annotated docs/demo_frame.png" \
  "docs/demo_trajectories.png"
