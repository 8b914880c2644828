#!/usr/bin/python3
"""Runs shardwatch-track on a video at its own size and rescaled, with the
same (default) settings, and checks that the scores do not depend on the size.

    scale_check.py --track-bin TOOL --video V --gt GT.txt [--frames N]
                   [--sizes 384x288,1280x720,1920x1080] [--max-drop 5]
                   [--min-mota M] [--min-idf1 I] [--track-args "..."] [--keep DIR]
                   [--starts 0,1,2] [--jobs J]

Every size gets its own lossless copy of the first N frames (OpenCV's
INTER_AREA when shrinking, INTER_LINEAR when growing; HuffYUV .avi); the
tool's MOT boxes are scaled back to the video's own size and scored against
the ground truth of those frames. Prints one row per size; exits 1 when the
MOTA or IDF1 of a size is more than --max-drop points from the native run's
or below --min-mota / --min-idf1 (points, every size), 2 on bad input, 77
(skipped) without OpenCV's Python module.

One run is one draw: the tracker's figures on PETS09-S2L1 move by several
points when the clip starts a frame later (or when anything else moves a few
pixels of one frame's mask). --starts K1,K2,... runs every size once per start
(the clip without its first K frames, scored on the ground truth of the frames
it holds), prints each run and the size's mean, and checks the means.
"""
import argparse
import os
import shlex
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "eval"))
import mot_metrics  # noqa: E402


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
    ap.add_argument("--starts", default="0",
                    help="first frames left out, one run each (e.g. 0,1,2); the means are checked")
    ap.add_argument("--jobs", type=int, default=1, help="tool runs at a time")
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
    for s in filter(None, args.sizes.split(",")):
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
    starts = sorted({int(k) for k in args.starts.split(",")})
    if starts[0] < 0 or starts[-1] >= n:
        print(f"scale_check: --starts must lie in 0..{n - 1}", file=sys.stderr)
        return 2
    os.makedirs(work, exist_ok=True)
    with open(args.gt, encoding="utf-8") as f:
        gt_lines = [line for line in f if line.strip()]
    gt_cuts = {}
    for k in starts:
        # The ground truth of the frames the run holds, numbered as it numbers them.
        gt_cuts[k] = os.path.join(work, f"gt_from{k}.txt")
        with open(gt_cuts[k], "w", encoding="utf-8") as out:
            for line in gt_lines:
                p = line.split(",")
                if k < int(p[0]) <= n:
                    p[0] = str(int(p[0]) - k)
                    out.write(",".join(p))
    extra = shlex.split(args.track_args)
    running = []  # (process, video, mot, w, h, k)
    done = []

    def finish(entry):
        proc, video, mot, w, h, k = entry
        if proc.wait() != 0:
            raise subprocess.CalledProcessError(proc.returncode, args.track_bin)
        if not keep:
            os.remove(video)
        back = os.path.join(work, f"{w}x{h}_from{k}_native.txt")
        scale_mot(mot, back, width / w, height / h)
        done.append((w, h, k, mot_metrics.evaluate_files(gt_cuts[k], back)))

    for w, h in sizes:
        interp = cv2.INTER_AREA if w * h < width * height else cv2.INTER_LINEAR
        for k in starts:
            video = os.path.join(work, f"{w}x{h}_from{k}.avi")
            writer = cv2.VideoWriter(video, cv2.CAP_FFMPEG, cv2.VideoWriter_fourcc(*"HFYU"),
                                     args.fps, (w, h))
            if not writer.isOpened():
                print(f"scale_check: cannot write '{video}'", file=sys.stderr)
                return 2
            for f in frames[k:]:
                writer.write(f if (w, h) == (width, height)
                             else cv2.resize(f, (w, h), interpolation=interp))
            writer.release()
            mot = os.path.join(work, f"{w}x{h}_from{k}.txt")
            cmd = [args.track_bin, video, "--fps", str(args.fps), "--no-progress", "--mot", mot]
            running.append((subprocess.Popen(cmd + extra, stdout=subprocess.DEVNULL),
                            video, mot, w, h, k))
            while len(running) >= max(1, args.jobs):
                finish(running.pop(0))
    while running:
        finish(running.pop(0))

    def mean(w, h, key):
        vals = [m[key] for (sw, sh, _, m) in done if (sw, sh) == (w, h)]
        return sum(vals) / len(vals)

    native_mota, native_idf1 = mean(width, height, "mota"), mean(width, height, "idf1")
    failed = False
    print(f"{'size':>11} {'from':>4} {'MOTA':>7} {'IDF1':>7} {'IDsw':>5} {'FP':>6} {'FN':>6}")
    for w, h in sizes:
        for sw, sh, k, m in done:
            if (sw, sh) == (w, h) and len(starts) > 1:
                print(f"{w:>5}x{h:<5} {k:>4} {100 * m['mota']:7.2f} {100 * m['idf1']:7.2f} "
                      f"{m['id_switches']:5d} {m['fp']:6d} {m['fn']:6d}")
        mota, idf1 = mean(w, h, "mota"), mean(w, h, "idf1")
        drop = max(abs(100 * (native_mota - mota)), abs(100 * (native_idf1 - idf1)))
        why = []
        if drop > args.max_drop:
            why.append("more than %.1f points from native" % args.max_drop)
        if 100 * mota < args.min_mota or 100 * idf1 < args.min_idf1:
            why.append("below MOTA %.1f / IDF1 %.1f" % (args.min_mota, args.min_idf1))
        failed = failed or bool(why)
        label = "mean" if len(starts) > 1 else ""
        print(f"{w:>5}x{h:<5} {label:>4} {100 * mota:7.2f} {100 * idf1:7.2f} "
              f"{mean(w, h, 'id_switches'):5.1f} {mean(w, h, 'fp'):6.0f} {mean(w, h, 'fn'):6.0f}"
              f"{'  FAIL: ' + ', '.join(why) if why else ''}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
