#!/usr/bin/python3
"""Reads masks in the MOTS text format and checks them.

    mots.py FILE [--check DUMP]

A MOTS line is "frame id class height width rle": rle is the frame-size
mask in COCO's compressed run-length encoding as pycocotools writes it
(pixels in column-major order, run lengths alternating unset / set from an
unset run, counts from the third on stored as the difference to the count
two before, 5-bit groups least significant first as characters 48 + group,
+32 while more groups follow).

Prints the number of masks, frames and ids, and the pixels that more than one
mask of a frame claims. With --check, compares every mask with the raw crops
that shardwatch-track's --mask-dump wrote for the same run and exits 1 unless
each decodes to exactly its crop. Exits 2 on unreadable or malformed input.
"""

import argparse
import struct
import sys
from collections import defaultdict

import numpy as np


class MotsError(ValueError):
    pass


def rle_counts(rle):
    """The run lengths of a compressed COCO string (a list of ints)."""
    counts = []
    p = 0
    data = rle.encode("ascii") if isinstance(rle, str) else rle
    while p < len(data):
        x = 0
        k = 0
        more = True
        c = 0
        while more:
            if p >= len(data):
                raise MotsError("run length cut off")
            c = data[p] - 48
            if c < 0 or c > 63:
                raise MotsError(f"character {chr(data[p])!r} is no run length digit")
            x |= (c & 0x1F) << (5 * k)
            more = bool(c & 0x20)
            p += 1
            k += 1
        if c & 0x10:
            x -= 1 << (5 * k)  # sign extension of the last group
        if len(counts) > 2:
            x += counts[-2]
        counts.append(x)
    return counts


def rle_decode(rle, height, width):
    """The mask (height x width, bool) of a compressed COCO string."""
    counts = rle_counts(rle)
    if any(c < 0 for c in counts) or sum(counts) != height * width:
        raise MotsError(
            f"run lengths sum to {sum(counts)} (negative: {any(c < 0 for c in counts)}), "
            f"the frame has {height * width} pixels")
    values = np.zeros(len(counts), dtype=bool)
    values[1::2] = True
    flat = np.repeat(values, counts)
    # Column-major: the first column top to bottom, then the next.
    return flat.reshape(width, height).T


def parse_line(line, where="<input>"):
    fields = line.split()
    if len(fields) != 6:
        raise MotsError(f"{where}: expected 6 fields, got {len(fields)}")
    try:
        frame, ident, cls, height, width = (int(f) for f in fields[:5])
    except ValueError as e:
        raise MotsError(f"{where}: {e}") from None
    if height <= 0 or width <= 0:
        raise MotsError(f"{where}: frame size {width} x {height}")
    return frame, ident, cls, height, width, fields[5]


def load_mots(path):
    rows = []
    with open(path, encoding="ascii") as f:
        for n, line in enumerate(f, 1):
            if line.strip():
                rows.append(parse_line(line, f"{path}:{n}"))
    return rows


def read_dump(path):
    """The records of shardwatch-track --mask-dump: (frame, id, x, y, crop)."""
    with open(path, "rb") as f:
        data = f.read()
    out = []
    p = 0
    while p < len(data):
        if p + 24 > len(data):
            raise MotsError(f"{path}: record header cut off at byte {p}")
        frame, ident, x, y, w, h = struct.unpack_from("<6i", data, p)
        p += 24
        if w < 0 or h < 0 or p + w * h > len(data):
            raise MotsError(f"{path}: crop of {w} x {h} cut off at byte {p}")
        crop = np.frombuffer(data, dtype=np.uint8, count=w * h, offset=p).reshape(h, w) != 0
        p += w * h
        out.append((frame, ident, x, y, crop))
    return out


def place(crop, x, y, height, width):
    """The frame-size mask holding crop at (x, y); parts outside are cut off."""
    mask = np.zeros((height, width), dtype=bool)
    h, w = crop.shape
    x0, y0 = max(0, x), max(0, y)
    x1, y1 = min(width, x + w), min(height, y + h)
    if x1 > x0 and y1 > y0:
        mask[y0:y1, x0:x1] = crop[y0 - y:y1 - y, x0 - x:x1 - x]
    return mask


def check(rows, dump):
    """Problems (a list of strings) between the decoded masks and the dump."""
    problems = []
    if len(rows) != len(dump):
        problems.append(f"{len(rows)} MOTS lines, {len(dump)} dumped masks")
    for n, (row, rec) in enumerate(zip(rows, dump), 1):
        frame, ident, _, height, width, rle = row
        if (frame, ident) != rec[:2]:
            problems.append(f"mask {n}: frame {frame} id {ident} in MOTS, "
                            f"frame {rec[0]} id {rec[1]} in the dump")
            continue
        decoded = rle_decode(rle, height, width)
        expected = place(rec[4], rec[2], rec[3], height, width)
        if not np.array_equal(decoded, expected):
            diff = int(np.count_nonzero(decoded != expected))
            problems.append(f"mask {n} (frame {frame} id {ident}): {diff} pixels differ")
    return problems


def overlaps(rows):
    """Pixels claimed by more than one mask of a frame, summed over frames."""
    by_frame = defaultdict(list)
    for row in rows:
        by_frame[row[0]].append(row)
    total = 0
    for frame_rows in by_frame.values():
        if len(frame_rows) < 2:
            continue
        _, _, _, h, w, _ = frame_rows[0]
        count = np.zeros((h, w), dtype=np.int32)
        for row in frame_rows:
            count += rle_decode(row[5], row[3], row[4])
        total += int(np.count_nonzero(count > 1))
    return total


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("mots", help="MOTS text file")
    ap.add_argument("--check", metavar="DUMP",
                    help="raw masks of the same run (shardwatch-track --mask-dump)")
    args = ap.parse_args(argv)
    try:
        rows = load_mots(args.mots)
        problems = check(rows, read_dump(args.check)) if args.check else []
        shared = overlaps(rows)
    except (OSError, MotsError) as e:
        print(f"mots.py: {e}", file=sys.stderr)
        return 2
    frames = len({r[0] for r in rows})
    ids = len({r[1] for r in rows})
    print(f"{len(rows)} masks in {frames} frames, {ids} ids; "
          f"{shared} pixels claimed by more than one mask of a frame")
    if args.check:
        if problems:
            for p in problems[:20]:
                print(f"mismatch: {p}", file=sys.stderr)
            print(f"round trip: {len(problems)} problems", file=sys.stderr)
            return 1
        print(f"round trip: all {len(rows)} masks decode exactly to the dumped crops")
    return 0


if __name__ == "__main__":
    sys.exit(main())
