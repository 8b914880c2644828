"""CLEAR-MOT and identity metrics of MOTChallenge text files.

A MOTChallenge line is ``frame,id,left,top,width,height,conf,x,y,z``. Boxes
are compared by intersection over union (IoU) of the rectangles
[left, left + width) x [top, top + height); a ground-truth box and a
predicted box may be matched when their IoU is at least the threshold.

Ground-truth lines whose confidence flag (column 7) is 0 are ignored: they
are dropped, and so is every predicted box that the per-frame assignment
pairs with one of them, so that reporting or not reporting an ignored object
costs nothing. The confidence column of predictions is not used.

CLEAR MOT (Bernardin and Stiefelhagen 2008), frame by frame:
  1. a correspondence (gt, pred) of the previous frame is kept when both are
     present and their IoU still reaches the threshold;
  2. the remaining boxes are paired by a Hungarian assignment that first
     maximises the number of valid pairs, then minimises the sum of 1 - IoU;
  3. a match whose prediction id differs from the last one that gt object was
     matched to (in any earlier frame) is an ID switch; unmatched gt boxes are
     misses (FN), unmatched predicted boxes false positives (FP).
MOTA = 1 - (FN + FP + IDSW) / (number of gt boxes); MOTP = mean IoU of the
matches. Over the frames in which a gt object is present, its tracked ratio
(matched frames / present frames) makes it mostly tracked (>= 0.8), mostly
lost (< 0.2) or partially tracked, and every return to tracked after being
untracked is a fragmentation.

Identity metrics (Ristani et al. 2016): whole gt and predicted trajectories
are matched one to one so that the number of frames in which a matched pair
has IoU >= threshold (IDTP) is largest; this is the min-cost bipartite
matching of the usual formulation, whose cost IDFN + IDFP equals
(gt boxes + predicted boxes - 2 IDTP). IDP = IDTP / predicted boxes,
IDR = IDTP / gt boxes, IDF1 = 2 IDTP / (gt boxes + predicted boxes).

Ratios with a zero denominator are None.
"""

from collections import defaultdict

import numpy as np
from scipy.optimize import linear_sum_assignment

# Cost of an invalid pair in the assignment: larger than any sum of valid
# costs (each at most 1), so that the number of valid pairs comes first.
_INVALID = 1.0e9


class Boxes:
    """Boxes of one file for one frame: ids (n,) int64, boxes (n, 4) float64
    as left, top, width, height."""

    __slots__ = ("ids", "boxes")

    def __init__(self, ids, boxes):
        self.ids = np.asarray(ids, dtype=np.int64).reshape(-1)
        self.boxes = np.asarray(boxes, dtype=np.float64).reshape(-1, 4)


def parse_mot(lines, is_gt, source="<input>"):
    """Parses MOTChallenge lines into {frame: Boxes} of the kept boxes and,
    for ground truth, {frame: boxes (m, 4)} of the ignored (flag 0) boxes.

    Raises ValueError on a malformed line or a repeated (frame, id)."""
    kept = defaultdict(lambda: ([], []))
    ignored = defaultdict(list)
    seen = set()
    for number, line in enumerate(lines, 1):
        line = line.strip()
        if not line:
            continue
        fields = [f.strip() for f in line.split(",")]
        if len(fields) < 6:
            raise ValueError(f"{source}:{number}: expected at least 6 fields, got {len(fields)}")
        try:
            frame = int(float(fields[0]))
            ident = int(float(fields[1]))
            box = [float(v) for v in fields[2:6]]
            flag = float(fields[6]) if len(fields) > 6 else 1.0
        except ValueError as err:
            raise ValueError(f"{source}:{number}: {err}") from None
        if box[2] < 0 or box[3] < 0:
            raise ValueError(f"{source}:{number}: negative width or height")
        if (frame, ident) in seen:
            raise ValueError(f"{source}:{number}: id {ident} appears twice in frame {frame}")
        seen.add((frame, ident))
        if is_gt and flag == 0:
            ignored[frame].append(box)
        else:
            kept[frame][0].append(ident)
            kept[frame][1].append(box)
    frames = {f: Boxes(ids, boxes) for f, (ids, boxes) in kept.items()}
    return frames, {f: np.asarray(b, dtype=np.float64).reshape(-1, 4) for f, b in ignored.items()}


def load_mot(path, is_gt):
    with open(path, encoding="utf-8") as stream:
        return parse_mot(stream, is_gt, source=str(path))


def iou_matrix(a, b):
    """IoU of every box of a (n, 4) with every box of b (m, 4): (n, m)."""
    a = np.asarray(a, dtype=np.float64).reshape(-1, 4)
    b = np.asarray(b, dtype=np.float64).reshape(-1, 4)
    ax0, ay0 = a[:, 0:1], a[:, 1:2]
    ax1, ay1 = ax0 + a[:, 2:3], ay0 + a[:, 3:4]
    bx0, by0 = b[:, 0], b[:, 1]
    bx1, by1 = bx0 + b[:, 2], by0 + b[:, 3]
    iw = np.clip(np.minimum(ax1, bx1) - np.maximum(ax0, bx0), 0, None)
    ih = np.clip(np.minimum(ay1, by1) - np.maximum(ay0, by0), 0, None)
    inter = iw * ih
    union = (a[:, 2:3] * a[:, 3:4]) + (b[:, 2] * b[:, 3]) - inter
    with np.errstate(divide="ignore", invalid="ignore"):
        iou = np.where(union > 0, inter / union, 0.0)
    return iou


def _assign(iou, valid):
    """Hungarian assignment on the valid pairs of iou: list of (row, col)."""
    if iou.size == 0 or not valid.any():
        return []
    cost = np.where(valid, 1.0 - iou, _INVALID)
    rows, cols = linear_sum_assignment(cost)
    return [(r, c) for r, c in zip(rows, cols) if valid[r, c]]


def match_frame(g_ids, p_ids, iou, valid, previous):
    """One frame's (gt row, pred column) pairs, CLEAR MOT style: the pairs of
    the previous frame (gt id -> pred id) that still overlap enough are kept,
    the rest are assigned by IoU."""
    g_row = {int(i): r for r, i in enumerate(g_ids)}
    p_col = {int(j): c for c, j in enumerate(p_ids)}
    pairs = []
    for gid, pid in previous.items():
        r, c = g_row.get(gid), p_col.get(pid)
        if r is not None and c is not None and valid[r, c]:
            pairs.append((r, c))
    free_r = np.setdiff1d(np.arange(len(g_ids)), [r for r, _ in pairs])
    free_c = np.setdiff1d(np.arange(len(p_ids)), [c for _, c in pairs])
    sub = np.ix_(free_r, free_c)
    return pairs + [(free_r[r], free_c[c]) for r, c in _assign(iou[sub], valid[sub])]


def _drop_ignored(gt, ignored, pred, threshold):
    """Returns pred without the boxes that a per-frame assignment against all
    gt boxes (kept and ignored) pairs with an ignored one, and their count."""
    out = dict(pred)
    removed = 0
    for frame, ign in ignored.items():
        p = pred.get(frame)
        if p is None or len(p.ids) == 0:
            continue
        g = gt.get(frame)
        g_boxes = g.boxes if g is not None else np.zeros((0, 4))
        all_boxes = np.vstack([g_boxes, ign])
        iou = iou_matrix(all_boxes, p.boxes)
        drop = [c for r, c in _assign(iou, iou >= threshold) if r >= len(g_boxes)]
        if drop:
            keep = np.setdiff1d(np.arange(len(p.ids)), drop)
            out[frame] = Boxes(p.ids[keep], p.boxes[keep])
            removed += len(drop)
    return out, removed


def _ratio(num, den):
    return None if den == 0 else num / den


def evaluate(gt, pred, threshold=0.5, ignored=None):
    """Metrics of pred {frame: Boxes} against gt {frame: Boxes}, with the
    ignored gt boxes {frame: (m, 4)}. Returns a dict (see the module text)."""
    removed = 0
    if ignored:
        pred, removed = _drop_ignored(gt, ignored, pred, threshold)
    empty = Boxes([], np.zeros((0, 4)))
    frames = sorted(set(gt) | set(pred))

    gt_ids = sorted({int(i) for t in gt.values() for i in t.ids})
    pred_ids = sorted({int(i) for t in pred.values() for i in t.ids})
    g_index = {g: k for k, g in enumerate(gt_ids)}
    p_index = {p: k for k, p in enumerate(pred_ids)}
    id_tp = np.zeros((len(gt_ids), len(pred_ids)), dtype=np.int64)

    previous = {}  # gt id -> pred id matched in the previous frame
    last = {}  # gt id -> pred id of its last match in any earlier frame
    status = defaultdict(list)  # gt id -> matched?, per frame of presence
    n_gt = n_pred = matches = fp = fn = switches = 0
    iou_sum = 0.0

    for frame in frames:
        g = gt.get(frame, empty)
        p = pred.get(frame, empty)
        n_gt += len(g.ids)
        n_pred += len(p.ids)
        iou = iou_matrix(g.boxes, p.boxes)
        valid = iou >= threshold

        if valid.any():
            rows, cols = np.nonzero(valid)
            np.add.at(id_tp, ([g_index[int(i)] for i in g.ids[rows]],
                              [p_index[int(j)] for j in p.ids[cols]]), 1)

        pairs = match_frame(g.ids, p.ids, iou, valid, previous)

        previous = {}
        for r, c in pairs:
            gid, pid = int(g.ids[r]), int(p.ids[c])
            if gid in last and last[gid] != pid:
                switches += 1
            last[gid] = pid
            previous[gid] = pid
            iou_sum += float(iou[r, c])
        matched = {int(g.ids[r]) for r, _ in pairs}
        for gid in g.ids:
            status[int(gid)].append(int(gid) in matched)
        matches += len(pairs)
        fn += len(g.ids) - len(pairs)
        fp += len(p.ids) - len(pairs)

    mostly_tracked = partially_tracked = mostly_lost = fragmentations = 0
    for seq in status.values():
        seq = np.asarray(seq, dtype=bool)
        ratio = seq.mean()
        if ratio >= 0.8:
            mostly_tracked += 1
        elif ratio < 0.2:
            mostly_lost += 1
        else:
            partially_tracked += 1
        # Returns to tracked (False -> True) after the first tracked frame.
        fragmentations += int(np.count_nonzero(~seq[:-1] & seq[1:]))
        if seq.size and not seq[0]:
            fragmentations -= int(seq.any())

    idtp = 0
    if id_tp.size:
        rows, cols = linear_sum_assignment(id_tp, maximize=True)
        idtp = int(id_tp[rows, cols].sum())
    mota = None if n_gt == 0 else 1.0 - (fn + fp + switches) / n_gt

    return {
        "iou_threshold": threshold,
        "frames": len(frames),
        "gt_boxes": n_gt,
        "pred_boxes": n_pred,
        "gt_tracks": len(gt_ids),
        "pred_tracks": len(pred_ids),
        "ignored_gt_boxes": int(sum(len(b) for b in (ignored or {}).values())),
        "ignored_pred_boxes": removed,
        "matches": matches,
        "fp": fp,
        "fn": fn,
        "id_switches": switches,
        "fragmentations": fragmentations,
        "mostly_tracked": mostly_tracked,
        "partially_tracked": partially_tracked,
        "mostly_lost": mostly_lost,
        "mota": mota,
        "motp": _ratio(iou_sum, matches),
        "idtp": idtp,
        "idfp": n_pred - idtp,
        "idfn": n_gt - idtp,
        "idf1": _ratio(2 * idtp, n_gt + n_pred),
        "idp": _ratio(idtp, n_pred),
        "idr": _ratio(idtp, n_gt),
    }


def evaluate_files(gt_path, pred_path, threshold=0.5):
    gt, ignored = load_mot(gt_path, is_gt=True)
    pred, _ = load_mot(pred_path, is_gt=False)
    return evaluate(gt, pred, threshold, ignored)
