#!/usr/bin/env python3
"""Tracks the moving objects of a video with shardwatch and writes what it saw.

    python3 examples/track_video.py VIDEO --fps 7 --mot tracks.txt [--video annotated.avi]

Per frame, as the tracking tool shardwatch-track does: the frame becomes grey
(cv2); the motion mask comes from OpenCV's MOG2 background subtractor
(shadows are not motion) cleaned by an opening, the noise level from the
library's estimate; shardwatch.Pipeline takes the three and returns the
frame's boxes (the tracker's objects, confirmed, with ids kept across groups).
Every reported box is written as a MOTChallenge row
"frame,id,left,top,width,height,1,-1,-1,-1" and drawn with its id into
--video. With --motion builtin the pipeline makes the mask itself (the
library's own motion detector).

With the same settings this writes the rows that
`shardwatch-track VIDEO --fps F --mot FILE` writes. --gt scores them with
shardwatch.metrics.
"""

import argparse
import math
import sys

import cv2
import numpy as np

import shardwatch


class MotionMask:
    """MOG2 with shadow detection; shadow pixels are not motion; then an
    opening with an open_size square and a closing with a close_size square
    (<= 1: none), as the tool cleans its masks."""

    def __init__(self, history=500, var_threshold=16.0, open_size=3, close_size=1):
        self.mog2 = cv2.createBackgroundSubtractorMOG2(history, var_threshold, True)
        self.open_size, self.close_size = open_size, close_size

    def apply(self, grey):
        fg = self.mog2.apply(grey, learningRate=-1.0)
        mask = np.where(fg > self.mog2.getShadowValue(), 255, 0).astype(np.uint8)
        if self.open_size > 1:
            kernel = cv2.getStructuringElement(cv2.MORPH_RECT, (self.open_size,) * 2)
            mask = cv2.morphologyEx(mask, cv2.MORPH_OPEN, kernel)
        if self.close_size > 1:
            kernel = cv2.getStructuringElement(cv2.MORPH_RECT, (self.close_size,) * 2)
            mask = cv2.morphologyEx(mask, cv2.MORPH_CLOSE, kernel, borderType=cv2.BORDER_CONSTANT,
                                    borderValue=0)
        return mask


def colour(track_id):
    """A stable colour per id (BGR)."""
    rng = np.random.default_rng(track_id)
    return tuple(int(c) for c in rng.integers(64, 256, 3))


def draw(frame, o):
    x, y, w, h = o.box
    cv2.rectangle(frame, (x, y), (x + w - 1, y + h - 1), colour(o.id), 2)
    cv2.putText(frame, str(o.id), (x, max(y - 4, 10)), cv2.FONT_HERSHEY_SIMPLEX, 0.5,
                colour(o.id), 1, cv2.LINE_AA)


def track(args):
    cap = cv2.VideoCapture(args.input)
    ok, frame = cap.read()
    if not ok:
        raise SystemExit(f"track_video: cannot read a frame from '{args.input}'")
    height, width = frame.shape[:2]
    motion = None
    if args.motion == "mog2":
        motion = MotionMask(args.mog2_history, args.mog2_var_threshold, args.open, args.close)
    mot = open(args.mot, "w", encoding="ascii") if args.mot else None
    video = None
    if args.video:
        video = cv2.VideoWriter(args.video, cv2.VideoWriter_fourcc(*"MJPG"), args.fps,
                                (width, height))
    n = 0
    with shardwatch.Pipeline(width, height, log_offset=args.log_offset) as pipeline:
        while ok and (args.max_frames == 0 or n < args.max_frames):
            n += 1
            grey = frame if frame.ndim == 2 else cv2.cvtColor(frame, cv2.COLOR_BGR2GRAY)
            time_ns = int(math.floor(n * 1e9 / args.fps + 0.5))  # frame n at n / fps s
            if motion is None:
                result = pipeline.process(grey, time_ns=time_ns)
            else:
                result = pipeline.process(grey, time_ns=time_ns, motion=motion.apply(grey),
                                          noise=shardwatch.noise_estimate(grey))
            for o in result.reported:
                x, y, w, h = o.box
                if mot:
                    mot.write(f"{n},{o.id},{x},{y},{w},{h},1,-1,-1,-1\n")
                if video is not None:
                    draw(frame, o)
            if video is not None:
                video.write(frame if frame.ndim == 3 else cv2.cvtColor(frame, cv2.COLOR_GRAY2BGR))
            ok, frame = cap.read()
    if mot:
        mot.close()
    if video is not None:
        video.release()
    print(f"{n} frames of {width} x {height} tracked", file=sys.stderr)
    if args.gt and args.mot:
        from shardwatch import metrics

        print(metrics.format_table(metrics.evaluate_files(args.gt, args.mot)))


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("input", help="a video (or image pattern) cv2.VideoCapture reads")
    p.add_argument("--fps", type=float, required=True,
                   help="frame rate: frame n (from 1) is at n / fps seconds")
    p.add_argument("--mot", help="write MOTChallenge rows here")
    p.add_argument("--video", help="write the annotated frames here (.avi, MJPG)")
    p.add_argument("--gt", help="score --mot against this MOTChallenge ground truth")
    p.add_argument("--max-frames", type=int, default=0, help="stop after N frames (0: all)")
    p.add_argument("--motion", choices=("mog2", "builtin"), default="mog2",
                   help="motion mask: OpenCV's MOG2 (the tool's default) or the library's own")
    p.add_argument("--mog2-history", type=int, default=500, help="MOG2 history, frames (500)")
    p.add_argument("--mog2-var-threshold", type=float, default=16.0,
                   help="MOG2 variance threshold, squared Mahalanobis distance (16)")
    p.add_argument("--open", type=int, default=3, help="side of the square opening (3; 1: none)")
    p.add_argument("--close", type=int, default=1, help="side of the square closing (1: none)")
    p.add_argument("--log-offset", type=int, default=16,
                   help="intensity offset of the logarithmic threshold scaling, grey levels (16)")
    args = p.parse_args(argv)
    if not args.fps > 0:
        p.error("--fps must be positive")
    track(args)


if __name__ == "__main__":
    main()
