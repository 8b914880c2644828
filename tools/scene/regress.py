#!/usr/bin/python3
"""End-to-end regression of the tracking tool on one synthetic scene.

    regress.py --scene-bin shardwatch-scene --track-bin shardwatch-track \\
        --scene NAME [--scene-args "..."] [--track-args "..."] \\
        [--expect "mota>=0.8" ...] [--keep DIR]

Generates the scene (video and ground truth), runs the tracker on it with
--fps of the scene, scores its MOT output with the evaluation tool and checks
every --expect against the metrics. An expectation is KEY>=VALUE or
KEY<=VALUE, KEY one of the evaluation tool's JSON keys (mota, idf1, fp,
id_switches, mostly_tracked, ...). A ratio that is undefined (None) fails a
>= expectation. Exits 0 when all hold, 1 when one does not, 2 when a step
fails to run.
"""

import argparse
import os
import re
import shlex
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "eval"))

import eval as eval_tool  # noqa: E402
import mot_metrics  # noqa: E402

EXPECT = re.compile(r"^\s*([a-z_0-9]+)\s*(>=|<=)\s*(-?[0-9.]+)\s*$")


def parse_expectation(text):
    m = EXPECT.match(text)
    if not m:
        raise argparse.ArgumentTypeError(f"expected KEY>=VALUE or KEY<=VALUE, got '{text}'")
    return m.group(1), m.group(2), float(m.group(3))


def check(metrics, expectations):
    """List of (text, passed) for every expectation."""
    out = []
    for key, op, bound in expectations:
        if key not in metrics:
            raise KeyError(f"no metric '{key}' (known: {', '.join(sorted(metrics))})")
        value = metrics[key]
        if value is None:
            passed = False
        elif op == ">=":
            passed = value >= bound
        else:
            passed = value <= bound
        out.append((f"{key} = {value if value is not None else 'n/a'} (want {op} {bound:g})",
                    passed))
    return out


def scene_fps(scene_args):
    args = shlex.split(scene_args)
    for i, a in enumerate(args):
        if a == "--fps" and i + 1 < len(args):
            return args[i + 1]
        if a.startswith("--fps="):
            return a.split("=", 1)[1]
    return "10"  # the generator's default


def run(cmd):
    proc = subprocess.run(cmd, capture_output=True, text=True, check=False)
    if proc.returncode != 0:
        sys.stderr.write(f"failed ({proc.returncode}): {shlex.join(cmd)}\n"
                         f"{proc.stdout}{proc.stderr}")
        return False
    return True


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scene-bin", required=True)
    parser.add_argument("--track-bin", required=True)
    parser.add_argument("--scene", required=True)
    parser.add_argument("--scene-args", default="", help="more flags for shardwatch-scene")
    parser.add_argument("--track-args", default="", help="more flags for shardwatch-track")
    parser.add_argument("--expect", action="append", default=[], type=parse_expectation)
    parser.add_argument("--iou", type=float, default=0.5)
    parser.add_argument("--keep", metavar="DIR", help="write the files into DIR and keep them")
    args = parser.parse_args(argv)

    with tempfile.TemporaryDirectory() as tmp:
        work = args.keep or tmp
        os.makedirs(work, exist_ok=True)
        video = os.path.join(work, f"{args.scene}.avi")
        gt = os.path.join(work, f"{args.scene}_gt.txt")
        pred = os.path.join(work, f"{args.scene}_mot.txt")
        events = os.path.join(work, f"{args.scene}_events.jsonl")
        if not run([args.scene_bin, args.scene, "--out", video, "--gt", gt,
                    *shlex.split(args.scene_args)]):
            return 2
        if not run([args.track_bin, video, "--fps", scene_fps(args.scene_args), "--mot", pred,
                    "--events", events, "--no-progress", *shlex.split(args.track_args)]):
            return 2
        try:
            metrics = mot_metrics.evaluate_files(gt, pred, args.iou)
        except (OSError, ValueError) as err:
            sys.stderr.write(f"evaluation failed: {err}\n")
            return 2

    print(f"scene {args.scene} {args.scene_args} | track {args.track_args}")
    print(eval_tool.format_table(metrics))
    try:
        results = check(metrics, args.expect)
    except KeyError as err:
        sys.stderr.write(f"{err.args[0]}\n")
        return 2
    for text, passed in results:
        print(f"  {'ok  ' if passed else 'FAIL'} {text}")
    return 0 if all(p for _, p in results) else 1


if __name__ == "__main__":
    sys.exit(main())
