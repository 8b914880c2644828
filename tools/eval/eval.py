#!/usr/bin/python3
"""Scores a MOTChallenge tracking file against ground truth.

    eval.py --gt GT.txt --pred PRED.txt [--iou 0.5] [--json OUT]

Prints a table of the CLEAR-MOT and identity metrics (see mot_metrics.py
for the definitions) and, with --json, writes them as one JSON object
(OUT "-" is standard output). Exits 2 on unreadable or malformed input.
"""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import mot_metrics  # noqa: E402

# (key, label, kind): kind "pct" prints a ratio as a percentage.
ROWS = [
    ("mota", "MOTA", "pct"),
    ("motp", "MOTP (mean IoU)", "pct"),
    ("idf1", "IDF1", "pct"),
    ("idp", "IDP", "pct"),
    ("idr", "IDR", "pct"),
    ("id_switches", "ID switches", "int"),
    ("fragmentations", "fragmentations", "int"),
    ("mostly_tracked", "mostly tracked", "int"),
    ("partially_tracked", "partially tracked", "int"),
    ("mostly_lost", "mostly lost", "int"),
    ("fp", "false positives", "int"),
    ("fn", "false negatives", "int"),
    ("matches", "matches", "int"),
    ("idtp", "IDTP", "int"),
    ("idfp", "IDFP", "int"),
    ("idfn", "IDFN", "int"),
    ("gt_boxes", "gt boxes", "int"),
    ("pred_boxes", "predicted boxes", "int"),
    ("gt_tracks", "gt trajectories", "int"),
    ("pred_tracks", "predicted trajectories", "int"),
    ("ignored_gt_boxes", "ignored gt boxes", "int"),
    ("ignored_pred_boxes", "predictions on ignored", "int"),
    ("frames", "frames", "int"),
]


def format_table(metrics):
    lines = [f"IoU threshold {metrics['iou_threshold']:g}"]
    for key, label, kind in ROWS:
        value = metrics[key]
        if value is None:
            text = "n/a"
        elif kind == "pct":
            text = f"{100.0 * value:.2f} %"
        else:
            text = str(value)
        lines.append(f"  {label:<24}{text:>12}")
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--gt", required=True, help="ground truth, MOTChallenge text")
    parser.add_argument("--pred", required=True, help="tracker output, MOTChallenge text")
    parser.add_argument("--iou", type=float, default=0.5,
                        help="least IoU of a match (default 0.5)")
    parser.add_argument("--json", metavar="OUT", help="also write the metrics as JSON")
    args = parser.parse_args(argv)
    if not 0.0 < args.iou <= 1.0:
        parser.error("--iou must be in (0, 1]")
    try:
        metrics = mot_metrics.evaluate_files(args.gt, args.pred, args.iou)
    except (OSError, ValueError) as err:
        print(f"eval: {err}", file=sys.stderr)
        return 2
    # With --json -, the JSON owns standard output and the table goes to stderr.
    print(format_table(metrics), file=sys.stderr if args.json == "-" else sys.stdout)
    if args.json:
        text = json.dumps(metrics, indent=2, sort_keys=True) + "\n"
        if args.json == "-":
            sys.stdout.write(text)
        else:
            with open(args.json, "w", encoding="utf-8") as out:
                out.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
