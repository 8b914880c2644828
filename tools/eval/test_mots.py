"""Tests of the MOTS decoder: worked COCO strings, malformed input, the
placement of a crop and the --check comparison."""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import mots  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


class DecodeTest(unittest.TestCase):
    def test_worked_strings(self):
        # "122O": counts 1, 2, 2, and 1 stored as 1 - 2 = -1 (one group, sign
        # bit set); "T3": 100 in two groups; "lL": -100 in two groups.
        for rle, counts in [("122O", [1, 2, 2, 1]), ("T3", [100]), ("lL", [-100]),
                            ("01U3", [0, 1, 101]), ("515T30", [5, 1, 5, 101, 5]),
                            ("", [])]:
            with self.subTest(rle=rle):
                self.assertEqual(mots.rle_counts(rle), counts)
        # By columns: 0 1 1 down the first, 0 0 1 down the second.
        mask = mots.rle_decode("122O", 3, 2)
        np.testing.assert_array_equal(mask, [[False, False], [True, False], [True, True]])

    def test_malformed(self):
        for rle, h, w in [("T", 3, 2),        # cut off inside a count
                          ("1 2", 3, 2),      # no run-length digit
                          ("122O", 4, 2),     # sums to 6, the frame has 8 pixels
                          ("2O", 1, 1)]:      # a negative run
            with self.subTest(rle=rle):
                with self.assertRaises(mots.MotsError):
                    mots.rle_decode(rle, h, w)
        for line in ["1 2 3 4 5", "1 2 3 x 5 00", "1 2 3 0 5 0"]:
            with self.subTest(line=line):
                with self.assertRaises(mots.MotsError):
                    mots.parse_line(line)

    def test_place_cuts_off_what_is_outside(self):
        crop = np.ones((3, 4), dtype=bool)
        m = mots.place(crop, -2, 5, 7, 6)
        self.assertEqual(int(m.sum()), 2 * 2)  # columns 0..1, rows 5..6
        self.assertTrue(m[5:7, 0:2].all())
        self.assertFalse(mots.place(crop, 10, 10, 7, 6).any())


class CheckTest(unittest.TestCase):
    def run_check(self, mots_text, records):
        with tempfile.TemporaryDirectory() as d:
            mf, df = os.path.join(d, "m.txt"), os.path.join(d, "d.bin")
            with open(mf, "w") as f:
                f.write(mots_text)
            with open(df, "wb") as f:
                for frame, ident, x, y, crop in records:
                    c = np.asarray(crop, dtype=np.uint8)
                    f.write(struct.pack("<6i", frame, ident, x, y, c.shape[1], c.shape[0]))
                    f.write(c.tobytes())
            return subprocess.run([sys.executable, os.path.join(HERE, "mots.py"), mf,
                                   "--check", df], capture_output=True, text=True, timeout=60)

    def test_exact_match_and_each_kind_of_mismatch(self):
        # The 3 x 2 frame of "122O": the crop [[1, 0], [1, 1]] at (0, 1).
        crop = [[1, 0], [1, 1]]
        ok = self.run_check("4 7 1 3 2 122O\n", [(4, 7, 0, 1, crop)])
        self.assertEqual(ok.returncode, 0, ok.stderr)
        self.assertIn("all 1 masks decode exactly", ok.stdout)
        for text, records, message in [
                ("4 7 1 3 2 122O\n", [(4, 7, 0, 1, [[1, 1], [1, 1]])], "pixels differ"),
                ("4 7 1 3 2 122O\n", [(4, 8, 0, 1, crop)], "id 8 in the dump"),
                ("4 7 1 3 2 122O\n4 8 1 3 2 6\n", [(4, 7, 0, 1, crop)], "2 MOTS lines, 1"),
        ]:
            with self.subTest(message=message):
                r = self.run_check(text, records)
                self.assertEqual(r.returncode, 1)
                self.assertIn(message, r.stderr)

    def test_overlaps_are_counted(self):
        rows = [mots.parse_line("1 1 1 3 2 122O"), mots.parse_line("1 2 1 3 2 24"),
                mots.parse_line("2 1 1 3 2 122O")]
        # "24": the last four pixels (by columns) set; shared with "122O": 2.
        self.assertEqual(mots.overlaps(rows), 2)


if __name__ == "__main__":
    unittest.main()
