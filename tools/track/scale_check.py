#!/usr/bin/python3
"""Runs shardwatch-track on a video at its own size and rescaled, with the
same (default) settings, and checks that the scores do not depend on the size.

    scale_check.py --track-bin TOOL --video V --gt GT.txt [--frames N]
                   [--sizes 384x288,1280x720,1920x1080] [--max-drop 5]
                   [--min-mota M] [--min-idf1 I] [--track-args "..."] [--keep DIR]

Every size gets its own lossless copy of the first N frames (OpenCV's
INTER_AREA when shrinking, INTER_LINEAR when growing; HuffYUV .avi); the
tool's MOT boxes are scaled back to the video's own size and scored against
the ground truth of those frames. Prints one row per size; exits 1 when the
MOTA or IDF1 of a size is more than --max-drop points from the native run's
or below --min-mota / --min-idf1 (points, every size), 2 on bad input, 77
(skipped) without OpenCV's Python module.
"""
import argparse
import os
import shlex
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "eval"))
import mot_metrics  # noqa: E402


def run_tool(tool, video, fps, extra, mot):
    cmd = [tool, video, "--fps", str(fps), "--no-progress", "--mot", mot] + extra
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)


def scale_mot(src, dst, sx, sy):
    with open(src, encoding="utf-8") as f, open(dst, "w", encoding="utf-8") as out:
        for line in f:
            p = line.strip().split(",")
            if len(p) < 6:
                continue
            x, y, w, h = (float(v) for v in p[2:6])
            p[2:6] = [f"{x * sx:.2f}", f"{y * sy:.2f}", f"{w * sx:.2f}", f"{h * sy:.2f}"]
            out.write(",".join(p) + "\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--track-bin", required=True)
    ap.add_argument("--video", required=True)
    ap.add_argument("--gt", required=True)
    ap.add_argument("--fps", type=float, default=7.0)
    ap.add_argument("--frames", type=int, default=0, help="first N frames (0: all)")
    ap.add_argument("--sizes", default="384x288,1280x720,1920x1080")
    ap.add_argument("--max-drop", type=float, default=5.0, help="points of MOTA and IDF1")
    ap.add_argument("--min-mota", type=float, default=-1e9, help="points, every size")
    ap.add_argument("--min-idf1", type=float, default=-1e9, help="points, every size")
    ap.add_argument("--track-args", default="")
    ap.add_argument("--keep", help="keep the scaled videos and outputs in this directory")
    args = ap.parse_args()
    try:
        import cv2
    except ImportError:
        print("scale_check: no OpenCV Python module; skipped")
        return 77
    cap = cv2.VideoCapture(args.video)
    frames = []
    while args.frames == 0 or len(frames) < args.frames:
        ok, f = cap.read()
        if not ok:
            break
        frames.append(f)
    if not frames:
        print(f"scale_check: cannot read '{args.video}'", file=sys.stderr)
        return 2
    n = len(frames)
    height, width = frames[0].shape[:2]
    sizes = [(width, height)]
    for s in args.sizes.split(","):
        w, h = s.lower().split("x")
        sizes.append((int(w), int(h)))
    # The scaled videos are lossless (about 0.9 GB for 250 frames at 1080p): without
    # --keep each is deleted once tracked, and the folder when the check ends.
    scratch = None if args.keep else tempfile.TemporaryDirectory(prefix="scale_check_")
    try:
        return check(args, frames, sizes, args.keep or scratch.name, keep=bool(args.keep))
    finally:
        if scratch is not None:
            scratch.cleanup()


def check(args, frames, sizes, work, keep):
    import cv2  # present: main() checked

    n = len(frames)
    height, width = frames[0].shape[:2]
    os.makedirs(work, exist_ok=True)
    gt_cut = os.path.join(work, "gt.txt")
    with open(args.gt, encoding="utf-8") as f, open(gt_cut, "w", encoding="utf-8") as out:
        for line in f:
            if line.strip() and int(line.split(",")[0]) <= n:
                out.write(line)
    extra = shlex.split(args.track_args)
    results = []
    for w, h in sizes:
        video = os.path.join(work, f"{w}x{h}.avi")
        writer = cv2.VideoWriter(video, cv2.CAP_FFMPEG, cv2.VideoWriter_fourcc(*"HFYU"),
                                 args.fps, (w, h))
        if not writer.isOpened():
            print(f"scale_check: cannot write '{video}'", file=sys.stderr)
            return 2
        interp = cv2.INTER_AREA if w * h < width * height else cv2.INTER_LINEAR
        for f in frames:
            writer.write(f if (w, h) == (width, height) else cv2.resize(f, (w, h), interpolation=interp))
        writer.release()
        mot = os.path.join(work, f"{w}x{h}.txt")
        run_tool(args.track_bin, video, args.fps, extra, mot)
        if not keep:
            os.remove(video)
        back = os.path.join(work, f"{w}x{h}_native.txt")
        scale_mot(mot, back, width / w, height / h)
        m = mot_metrics.evaluate_files(gt_cut, back)
        results.append((w, h, m))
    native = results[0][2]
    failed = False
    print(f"{'size':>11} {'MOTA':>7} {'IDF1':>7} {'IDsw':>5} {'FP':>6} {'FN':>6}")
    for w, h, m in results:
        drop = max(abs(100 * (native["mota"] - m["mota"])), abs(100 * (native["idf1"] - m["idf1"])))
        why = []
        if drop > args.max_drop:
            why.append("more than %.1f points from native" % args.max_drop)
        if 100 * m["mota"] < args.min_mota or 100 * m["idf1"] < args.min_idf1:
            why.append("below MOTA %.1f / IDF1 %.1f" % (args.min_mota, args.min_idf1))
        failed = failed or bool(why)
        print(f"{w:>5}x{h:<5} {100 * m['mota']:7.2f} {100 * m['idf1']:7.2f} {m['id_switches']:5d} "
              f"{m['fp']:6d} {m['fn']:6d}{'  FAIL: ' + ', '.join(why) if why else ''}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
