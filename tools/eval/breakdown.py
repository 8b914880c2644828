#!/usr/bin/env python3
"""Where a tracker's errors come from: the CLEAR-MOT errors of a MOTChallenge
prediction against ground truth, broken down by cause.

    breakdown.py --gt GT --pred MOT.txt [--events EVENTS.jsonl] [--tracks N]

Uses the same per-frame matching as mot_metrics.evaluate (kept pairs first,
then a Hungarian assignment at IoU >= threshold; ignored gt boxes dropped the
same way), then sorts each error into a kind:

- false positive: "group" (its box overlaps two or more gt boxes by at least
  a quarter of each gt box), "loose" (best IoU with some gt box in
  [0.2, threshold): a box on a person that is too large, too small or
  shifted), "double" (IoU >= threshold with a gt box already matched to
  another prediction) or "empty" (nothing of a person there: ghosts,
  flicker, noise);
- miss: "in group" (its gt box lies inside a prediction by at least half of
  its area), "loose" (best IoU with a prediction in [0.2, threshold)) or
  "none";
- id switch: the new id "fresh" (its first match ever) or "taken" (matched to
  another gt object before), and whether either box is a group box (flags
  from --events, 4 = group, 8 = slice).

Prints the totals, then the prediction tracks with the most false positives
(boxes, false positives by kind, the box size and where the track is).
"""

import argparse
import json
import os
import sys
from collections import Counter, defaultdict

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mot_metrics as mm  # noqa: E402


def load_flags(path):
    """{(frame, id): flags} from the tool's JSON lines events."""
    flags = {}
    if not path:
        return flags
    with open(path, encoding="utf-8") as stream:
        for line in stream:
            e = json.loads(line)
            if e.get("type") == "object" and e.get("id", 0) > 0:
                flags[(e["frame"], e["id"])] = e.get("flags", 0)
    return flags


def coverage(a, b):
    """Share of each box of a (n, 4) that lies inside each box of b (m, 4)."""
    a = np.asarray(a, dtype=np.float64).reshape(-1, 4)
    b = np.asarray(b, dtype=np.float64).reshape(-1, 4)
    iw = np.clip(np.minimum(a[:, 0:1] + a[:, 2:3], b[:, 0] + b[:, 2])
                 - np.maximum(a[:, 0:1], b[:, 0]), 0, None)
    ih = np.clip(np.minimum(a[:, 1:2] + a[:, 3:4], b[:, 1] + b[:, 3])
                 - np.maximum(a[:, 1:2], b[:, 1]), 0, None)
    area = np.maximum(a[:, 2:3] * a[:, 3:4], 1e-9)
    return iw * ih / area


def analyse(gt, pred, threshold, flags):
    empty = mm.Boxes([], np.zeros((0, 4)))
    previous, last = {}, {}
    fp_kind, fn_kind, sw_kind = Counter(), Counter(), Counter()
    per_track = defaultdict(lambda: {"boxes": 0, "fp": Counter(), "w": [], "h": [],
                                     "x": [], "y": [], "frames": []})
    gt_of_pred = defaultdict(Counter)
    switches = []
    seen = set()  # prediction ids matched in any earlier frame
    for frame in sorted(set(gt) | set(pred)):
        g = gt.get(frame, empty)
        p = pred.get(frame, empty)
        iou = mm.iou_matrix(g.boxes, p.boxes)
        valid = iou >= threshold
        pairs = mm.match_frame(g.ids, p.ids, iou, valid, previous)
        previous = {}
        for r, c in pairs:
            gid, pid = int(g.ids[r]), int(p.ids[c])
            gt_of_pred[pid][gid] += 1
            if gid in last and last[gid] != pid:
                fresh = pid not in seen
                fl = flags.get((frame, pid), 0) | flags.get((frame, last[gid]), 0)
                kind = ("fresh" if fresh else "taken") + (" group" if fl & 12 else "")
                sw_kind[kind] += 1
                switches.append((frame, gid, last[gid], pid, kind))
            last[gid] = pid
            previous[gid] = pid
        seen.update(int(p.ids[c]) for _, c in pairs)
        matched_r = {r for r, _ in pairs}
        matched_c = {c for _, c in pairs}
        cov_gp = coverage(g.boxes, p.boxes)  # gt inside pred
        for c, pid in enumerate(p.ids):
            pid = int(pid)
            t = per_track[pid]
            t["boxes"] += 1
            b = p.boxes[c]
            t["w"].append(b[2])
            t["h"].append(b[3])
            t["x"].append(b[0] + b[2] / 2)
            t["y"].append(b[1] + b[3])
            t["frames"].append(frame)
            if c in matched_c:
                continue
            col = iou[:, c] if len(g.ids) else np.zeros(0)
            inside = cov_gp[:, c] if len(g.ids) else np.zeros(0)
            if np.count_nonzero(inside >= 0.25) >= 2:
                kind = "group"
            elif col.size and col.max() >= threshold:
                kind = "double"
            elif col.size and col.max() >= 0.2:
                kind = "loose"
            else:
                kind = "empty"
            fp_kind[kind] += 1
            t["fp"][kind] += 1
        for r in range(len(g.ids)):
            if r in matched_r:
                continue
            if len(p.ids) and cov_gp[r].max() >= 0.5 and iou[r].max() < 0.2:
                fn_kind["in group"] += 1
            elif len(p.ids) and iou[r].max() >= 0.2:
                fn_kind["loose"] += 1
            else:
                fn_kind["none"] += 1
    return fp_kind, fn_kind, sw_kind, per_track, gt_of_pred, switches


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--gt", required=True)
    ap.add_argument("--pred", required=True)
    ap.add_argument("--events", help="the tool's JSON lines events, for box flags")
    ap.add_argument("--threshold", type=float, default=0.5)
    ap.add_argument("--tracks", type=int, default=25, help="tracks listed (0: none)")
    ap.add_argument("--switches", action="store_true", help="list every id switch")
    a = ap.parse_args(argv)
    gt, ignored = mm.load_mot(a.gt, True)
    pred, _ = mm.load_mot(a.pred, False)
    pred, _ = mm._drop_ignored(gt, ignored, pred, a.threshold)
    fp, fn, sw, tracks, gt_of_pred, switches = analyse(gt, pred, a.threshold,
                                                        load_flags(a.events))
    print("false positives %5d  %s" % (sum(fp.values()), dict(fp.most_common())))
    print("misses          %5d  %s" % (sum(fn.values()), dict(fn.most_common())))
    print("id switches     %5d  %s" % (sum(sw.values()), dict(sw.most_common())))
    never = [pid for pid, t in tracks.items() if not gt_of_pred[pid]]
    print("tracks never matched: %d with %d boxes" %
          (len(never), sum(tracks[p]["boxes"] for p in never)))
    order = sorted(tracks, key=lambda pid: -sum(tracks[pid]["fp"].values()))
    if a.tracks:
        print("\n  id  boxes   fp frames      w x h (median)  bottom-centre (first -> last)"
              "  fp kinds / gt ids matched")
    for pid in order[:a.tracks]:
        t = tracks[pid]
        print("%4d %6d %4d %4d-%-4d %5.0f x %-5.0f  (%4.0f,%4.0f) -> (%4.0f,%4.0f)  %s / %s" % (
            pid, t["boxes"], sum(t["fp"].values()), t["frames"][0], t["frames"][-1],
            np.median(t["w"]), np.median(t["h"]), t["x"][0], t["y"][0], t["x"][-1],
            t["y"][-1], dict(t["fp"]), dict(gt_of_pred[pid].most_common(3))))
    if a.switches:
        print("\nframe  gt  from  to  kind")
        for s in switches:
            print("%5d %3d %5d %3d  %s" % s)


if __name__ == "__main__":
    main()
