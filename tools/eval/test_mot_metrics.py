"""Hand-computed cases for mot_metrics and the eval.py command line.

Boxes are written as (frame, id, left, top, width, height[, flag]). Unless a
case says otherwise every box is 10 x 10, so that IoU values are easy to
derive by hand: two 10 x 10 boxes shifted by d along x have IoU
(10 - d) * 10 / (200 - (10 - d) * 10).
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import mot_metrics  # noqa: E402

EVAL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "eval.py")


def lines(rows):
    out = []
    for r in rows:
        flag = r[6] if len(r) > 6 else 1
        out.append(",".join(str(v) for v in (*r[:6], flag, -1, -1, -1)))
    return out


def score(gt_rows, pred_rows, threshold=0.5):
    gt, ignored = mot_metrics.parse_mot(lines(gt_rows), is_gt=True)
    pred, _ = mot_metrics.parse_mot(lines(pred_rows), is_gt=False)
    return mot_metrics.evaluate(gt, pred, threshold, ignored)


def box(frame, ident, x, y=0, w=10, h=10, flag=1):
    return (frame, ident, x, y, w, h, flag)


class IouTest(unittest.TestCase):
    def test_values(self):
        # (a, b, IoU): identical; shift 5 -> 50 / 150; disjoint; touching
        # edges share no area; b inside a (25 / 100).
        cases = [
            ((0, 0, 10, 10), (0, 0, 10, 10), 1.0),
            ((0, 0, 10, 10), (5, 0, 10, 10), 1.0 / 3.0),
            ((0, 0, 10, 10), (20, 20, 10, 10), 0.0),
            ((0, 0, 10, 10), (10, 0, 10, 10), 0.0),
            ((0, 0, 10, 10), (2, 2, 5, 5), 0.25),
        ]
        for a, b, expected in cases:
            with self.subTest(a=a, b=b):
                self.assertAlmostEqual(mot_metrics.iou_matrix([a], [b])[0, 0], expected)

    def test_empty_sides(self):
        self.assertEqual(mot_metrics.iou_matrix([], [(0, 0, 1, 1)]).shape, (0, 1))
        self.assertEqual(mot_metrics.iou_matrix([(0, 0, 1, 1)], []).shape, (1, 0))


class ClearMotTest(unittest.TestCase):
    # Two objects over three frames, far apart: 6 gt boxes.
    GT = [box(f, i, 100 * i) for f in (1, 2, 3) for i in (1, 2)]

    def test_perfect_tracker(self):
        # Same boxes under other ids: 6 matches, nothing else.
        # MOTA = 1 - 0/6 = 1; MOTP = mean IoU 1; IDTP = 6 -> IDF1 = 12/12.
        pred = [(f, i + 10, *rest) for f, i, *rest in self.GT]
        m = score(self.GT, pred)
        self.assertEqual((m["matches"], m["fp"], m["fn"], m["id_switches"]), (6, 0, 0, 0))
        self.assertEqual((m["mota"], m["motp"], m["idf1"], m["idp"], m["idr"]),
                         (1.0, 1.0, 1.0, 1.0, 1.0))
        self.assertEqual((m["mostly_tracked"], m["partially_tracked"], m["mostly_lost"]),
                         (2, 0, 0))
        self.assertEqual((m["gt_tracks"], m["pred_tracks"], m["frames"]), (2, 2, 3))

    def test_empty_prediction(self):
        # Every gt box is missed: FN = 6, MOTA = 1 - 6/6 = 0; no match, so
        # MOTP and IDP (0/0) are undefined; IDF1 = 0 / (6 + 0) = 0.
        m = score(self.GT, [])
        self.assertEqual((m["fn"], m["fp"], m["matches"]), (6, 0, 0))
        self.assertEqual(m["mota"], 0.0)
        self.assertIsNone(m["motp"])
        self.assertIsNone(m["idp"])
        self.assertEqual((m["idf1"], m["idr"]), (0.0, 0.0))
        self.assertEqual(m["mostly_lost"], 2)

    def test_false_positives_only(self):
        # Perfect on the 6 gt boxes plus a spurious id 9 in frames 1 and 2
        # away from everything: FP = 2, FN = 0, MOTA = 1 - 2/6 = 2/3.
        # IDTP = 6 of 8 predicted boxes: IDP = 6/8, IDR = 1,
        # IDF1 = 12 / (6 + 8) = 6/7.
        pred = list(self.GT) + [box(1, 9, 500), box(2, 9, 500)]
        m = score(self.GT, pred)
        self.assertEqual((m["fp"], m["fn"], m["id_switches"]), (2, 0, 0))
        self.assertAlmostEqual(m["mota"], 2.0 / 3.0)
        self.assertAlmostEqual(m["idp"], 0.75)
        self.assertAlmostEqual(m["idr"], 1.0)
        self.assertAlmostEqual(m["idf1"], 6.0 / 7.0)

    def test_no_ground_truth(self):
        # Nothing to find: MOTA is undefined, every predicted box is an FP,
        # IDF1 = 0 / (0 + 3) = 0.
        m = score([], [box(1, 4, 0), box(2, 4, 0), box(2, 5, 50)])
        self.assertEqual((m["fp"], m["fn"], m["gt_boxes"]), (3, 0, 0))
        self.assertIsNone(m["mota"])
        self.assertEqual(m["idf1"], 0.0)

    def test_id_switch(self):
        # One object, frames 1-4; the tracker calls it 5, then 6 from frame 3.
        # 4 matches, one switch (frame 3): MOTA = 1 - 1/4 = 0.75; tracked in
        # every frame: no fragmentation. Trajectory matching: id 5 or 6 has
        # 2 common frames -> IDTP 2, IDF1 = 4 / (4 + 4) = 0.5.
        gt = [box(f, 1, 0) for f in (1, 2, 3, 4)]
        pred = [box(1, 5, 0), box(2, 5, 0), box(3, 6, 0), box(4, 6, 0)]
        m = score(gt, pred)
        self.assertEqual((m["matches"], m["id_switches"], m["fragmentations"]), (4, 1, 0))
        self.assertEqual(m["mota"], 0.75)
        self.assertEqual((m["idtp"], m["idf1"], m["idp"], m["idr"]), (2, 0.5, 0.5, 0.5))

    def test_fragmentation(self):
        # One object, frames 1-6; tracked (same id) in frames 2, 5 and 6.
        # The first acquisition (frame 2) is no fragmentation; losing it in
        # 3-4 and regaining it in 5 is one. Matches 3, FN 3: MOTA = 0.5;
        # ratio 3/6 -> partially tracked; IDF1 = 6 / (6 + 3) = 2/3.
        gt = [box(f, 1, 0) for f in range(1, 7)]
        pred = [box(f, 5, 0) for f in (2, 5, 6)]
        m = score(gt, pred)
        self.assertEqual((m["matches"], m["fn"], m["id_switches"], m["fragmentations"]),
                         (3, 3, 0, 1))
        self.assertEqual(m["mota"], 0.5)
        self.assertEqual(m["partially_tracked"], 1)
        self.assertAlmostEqual(m["idf1"], 2.0 / 3.0)

    def test_switch_across_a_gap(self):
        # Matched to 5 in frame 1, missed in frame 2, matched to 6 in frame 3:
        # the last match was 5, so one switch, and one fragmentation.
        # MOTA = 1 - (1 FN + 1 IDSW) / 3 = 1/3.
        gt = [box(f, 1, 0) for f in (1, 2, 3)]
        m = score(gt, [box(1, 5, 0), box(3, 6, 0)])
        self.assertEqual((m["id_switches"], m["fragmentations"], m["fn"]), (1, 1, 1))
        self.assertAlmostEqual(m["mota"], 1.0 / 3.0)

    def test_previous_correspondence_is_kept(self):
        # Frame 1: id 1 sits exactly on the object. Frame 2: id 1 is 2 px
        # off (IoU 80 / 120 = 2/3, still valid) and id 2 sits exactly on it.
        # The previous pair (gt 1, id 1) stays; id 2 is an FP; no switch.
        # MOTP = (1 + 2/3) / 2 = 5/6; MOTA = 1 - 1/2 = 0.5.
        gt = [box(1, 1, 0), box(2, 1, 0)]
        pred = [box(1, 1, 0), box(2, 1, 2), box(2, 2, 0)]
        m = score(gt, pred)
        self.assertEqual((m["id_switches"], m["fp"], m["matches"]), (0, 1, 2))
        self.assertAlmostEqual(m["motp"], 5.0 / 6.0)
        self.assertEqual(m["mota"], 0.5)

    def test_assignment_maximises_matches(self):
        # One frame, objects A at x 0 and B at x bx (10 wide), predictions a
        # and b at ax and bx_pred. In both rows, pairing a with A (the best
        # IoU) would leave b and B unmatched; the assignment must pair b-A
        # and a-B: 2 matches.
        # Row 1, threshold 0.5: IoU(a,A) = 9.5/10.5, IoU(a,B) = 8.5/11.5,
        #   IoU(b,A) = 7/13, IoU(b,B) = 5/15 (invalid).
        # Row 2, threshold 0.25: IoU(a,A) = 9.5/10.5, IoU(a,B) = 4.5/15.5,
        #   IoU(b,A) = 5/15, IoU(b,B) = 0. Here the two valid pairs cost
        #   (1 - 4.5/15.5) + (1 - 5/15) = 1.38, more than a-A alone (0.10)
        #   plus any cost of an invalid pair that is not large.
        cases = [(2, 0.5, -3, 0.5, (8.5 / 11.5 + 7.0 / 13.0) / 2.0),
                 (6, 0.5, -5, 0.25, (4.5 / 15.5 + 5.0 / 15.0) / 2.0)]
        for bx, ax, bx_pred, threshold, motp in cases:
            with self.subTest(threshold=threshold):
                gt = [box(1, 1, 0), box(1, 2, bx)]
                pred = [box(1, 7, ax), box(1, 8, bx_pred)]
                m = score(gt, pred, threshold)
                self.assertEqual((m["matches"], m["fp"], m["fn"]), (2, 0, 0))
                self.assertAlmostEqual(m["motp"], motp)

    def test_iou_threshold_boundary(self):
        # gt 10 x 10 at the origin; prediction of height h at the origin has
        # IoU h / 10. A match needs IoU >= threshold, so h 5 matches at 0.5
        # exactly (50 / 100); h 4.9 (0.49) does not: 1 FP + 1 FN,
        # MOTA = 1 - 2/1 = -1; at threshold 0.4 it matches again.
        cases = [(5, 0.5, 1, 1.0), (4.9, 0.5, 0, -1.0), (4.9, 0.4, 1, 1.0)]
        for h, threshold, matches, mota in cases:
            with self.subTest(h=h, threshold=threshold):
                m = score([box(1, 1, 0)], [box(1, 3, 0, h=h)], threshold)
                self.assertEqual(m["matches"], matches)
                self.assertAlmostEqual(m["mota"], mota)

    def test_tracked_ratio_classes(self):
        # Four objects over frames 1-10, tracked in their first 8, 7, 2 and 1
        # frames: ratios 0.8 (mostly tracked, >= 0.8), 0.7 and 0.2 (partially),
        # 0.1 (mostly lost, < 0.2).
        gt, pred = [], []
        for k, n in enumerate((8, 7, 2, 1)):
            gt += [box(f, k + 1, 100 * k) for f in range(1, 11)]
            pred += [box(f, k + 1, 100 * k) for f in range(1, n + 1)]
        m = score(gt, pred)
        self.assertEqual((m["mostly_tracked"], m["partially_tracked"], m["mostly_lost"]),
                         (1, 2, 1))
        self.assertEqual(m["fragmentations"], 0)


class IdentityTest(unittest.TestCase):
    def test_swap_uses_whole_trajectories(self):
        # Objects 1 (x 0) and 2 (x 100), frames 1-4. Predictions 5 and 6 follow
        # them in frames 1-3 and swap in frame 4. Common frames:
        # (1,5)=3 (1,6)=1 (2,5)=1 (2,6)=3 -> best matching 1-5, 2-6, IDTP 6,
        # IDF1 = 12 / 16 = 0.75. CLEAR: two switches in frame 4,
        # MOTA = 1 - 2/8 = 0.75.
        gt = [box(f, i, 100 * (i - 1)) for f in (1, 2, 3, 4) for i in (1, 2)]
        pred = [box(f, 5, 0) for f in (1, 2, 3)] + [box(f, 6, 100) for f in (1, 2, 3)]
        pred += [box(4, 5, 100), box(4, 6, 0)]
        m = score(gt, pred)
        self.assertEqual((m["idtp"], m["idfp"], m["idfn"]), (6, 2, 2))
        self.assertEqual(m["idf1"], 0.75)
        self.assertEqual((m["id_switches"], m["mota"]), (2, 0.75))

    def test_one_prediction_per_object(self):
        # One prediction id 5 covers object 1 in frames 1-2 and object 2 in
        # frames 3-4 (frames 1-4 for both objects). It may be matched to one
        # of them only: IDTP 2, IDF1 = 4 / (8 + 4) = 1/3.
        gt = [box(f, i, 100 * (i - 1)) for f in (1, 2, 3, 4) for i in (1, 2)]
        pred = [box(1, 5, 0), box(2, 5, 0), box(3, 5, 100), box(4, 5, 100)]
        m = score(gt, pred)
        self.assertEqual(m["idtp"], 2)
        self.assertAlmostEqual(m["idf1"], 1.0 / 3.0)


class IgnoredGroundTruthTest(unittest.TestCase):
    def test_flag_zero(self):
        # Frame 1: object 1 and an ignored box 2 (flag 0) at x 100. The
        # tracker reports both and an FP at x 300: the box on the ignored
        # object is dropped, so 1 match, 1 FP, no FN; MOTA = 1 - 1/1 = 0.
        gt = [box(1, 1, 0), box(1, 2, 100, flag=0)]
        pred = [box(1, 7, 0), box(1, 8, 100), box(1, 9, 300)]
        m = score(gt, pred)
        self.assertEqual((m["gt_boxes"], m["ignored_gt_boxes"], m["ignored_pred_boxes"]),
                         (1, 1, 1))
        self.assertEqual((m["matches"], m["fp"], m["fn"], m["mota"]), (1, 1, 0, 0.0))
        self.assertEqual((m["pred_boxes"], m["gt_tracks"]), (2, 1))


class ParseTest(unittest.TestCase):
    def test_bad_input(self):
        cases = [
            (["1,1,0,0,10"], "at least 6 fields"),
            (["1,1,0,0,10,x,1"], "could not convert"),
            (["1,1,0,0,10,-2,1"], "negative"),
            (["1,1,0,0,10,10,1", "1,1,5,5,10,10,1"], "appears twice"),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                with self.assertRaisesRegex(ValueError, message):
                    mot_metrics.parse_mot(text, is_gt=True)

    def test_blank_lines_and_spaces(self):
        frames, _ = mot_metrics.parse_mot(["", " 2, 3, 1.5, 2, 10, 20, 1, -1, -1, -1 "], True)
        self.assertEqual(list(frames), [2])
        self.assertEqual(frames[2].ids.tolist(), [3])
        self.assertEqual(frames[2].boxes.tolist(), [[1.5, 2, 10, 20]])


class CommandLineTest(unittest.TestCase):
    def run_eval(self, gt_rows, pred_rows, *extra):
        with tempfile.TemporaryDirectory() as tmp:
            paths = []
            for name, rows in (("gt.txt", gt_rows), ("pred.txt", pred_rows)):
                paths.append(os.path.join(tmp, name))
                with open(paths[-1], "w", encoding="utf-8") as out:
                    out.write("\n".join(lines(rows)) + "\n")
            out_json = os.path.join(tmp, "m.json")
            proc = subprocess.run(
                [sys.executable, EVAL, "--gt", paths[0], "--pred", paths[1],
                 "--json", out_json, *extra],
                capture_output=True, text=True, check=False)
            metrics = None
            if os.path.exists(out_json):
                with open(out_json, encoding="utf-8") as stream:
                    metrics = json.load(stream)
            return proc, metrics

    def test_table_and_json(self):
        # The id-switch case again, through the command line.
        gt = [box(f, 1, 0) for f in (1, 2, 3, 4)]
        pred = [box(1, 5, 0), box(2, 5, 0), box(3, 6, 0), box(4, 6, 0)]
        proc, m = self.run_eval(gt, pred)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertRegex(proc.stdout, r"MOTA\s+75\.00 %")
        self.assertRegex(proc.stdout, r"ID switches\s+1\n")
        self.assertEqual((m["mota"], m["idf1"], m["id_switches"]), (0.75, 0.5, 1))

    def test_iou_flag(self):
        # IoU 0.49 (see the boundary case): missed at 0.5, matched at 0.4.
        proc, m = self.run_eval([box(1, 1, 0)], [box(1, 3, 0, h=4.9)], "--iou", "0.4")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual((m["matches"], m["iou_threshold"]), (1, 0.4))
        proc, m = self.run_eval([box(1, 1, 0)], [box(1, 3, 0, h=4.9)])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual((m["matches"], m["iou_threshold"]), (0, 0.5))
        # Thresholds outside (0, 1] are a usage error: no metrics are written.
        for bad in ("0", "1.5"):
            with self.subTest(iou=bad):
                proc, m = self.run_eval([box(1, 1, 0)], [box(1, 1, 0)], "--iou", bad)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertIn("--iou must be in (0, 1]", proc.stderr)
                self.assertIsNone(m)

    def test_malformed_file(self):
        with tempfile.TemporaryDirectory() as tmp:
            bad = os.path.join(tmp, "bad.txt")
            with open(bad, "w", encoding="utf-8") as out:
                out.write("1,1,0,0\n")
            proc = subprocess.run([sys.executable, EVAL, "--gt", bad, "--pred", bad],
                                  capture_output=True, text=True, check=False)
        self.assertEqual(proc.returncode, 2)
        self.assertIn("bad.txt:1", proc.stderr)


if __name__ == "__main__":
    unittest.main()
