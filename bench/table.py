#!/usr/bin/env python3
"""Markdown table of bench_primitives' JSON output (standard library only).

Benchmarks are named <row>/ours, <row>/opencv and optionally
<row>/opencv_<what> (an extra OpenCV reference, shown as its own row against
the same "ours"). Times are the median of the repetitions when the run has
aggregates, else the mean of the plain runs, in microseconds of manual
(timed-region) time.

usage: table.py primitives.json
"""
import json
import re
import sys
from collections import OrderedDict

SLOW = 2.0  # ours / OpenCV above this is marked
REFERENCES = {
    "pyrdown": "cv::pyrDown",
    "labels_only": "cv::connectedComponents (labels only)",
}
UNITS = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}


def load(path):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    has_median = any(b.get("aggregate_name") == "median" for b in data["benchmarks"])
    samples = OrderedDict()  # (row, side) -> list of microseconds, or None on error
    for b in data["benchmarks"]:
        if has_median and b.get("aggregate_name") != "median":
            continue
        if not has_median and b.get("run_type") == "aggregate":
            continue
        name = b.get("run_name", b["name"])
        if name.endswith("/manual_time"):
            name = name[: -len("/manual_time")]
        row, _, side = name.rpartition("/")
        key = (row, side)
        if b.get("error_occurred"):
            samples[key] = None
            continue
        us = b["real_time"] * UNITS[b.get("time_unit", "ns")]
        if samples.get(key, []) is not None:
            samples.setdefault(key, []).append(us)
    times = OrderedDict()
    for key, v in samples.items():
        times[key] = None if v is None else sum(v) / len(v)
    return data.get("context", {}), times


def natural(text):
    """Sort key that orders "disc 3" before "disc 19"."""
    return [int(t) if t.isdigit() else t for t in re.split(r"(\d+)", text)]


def fmt(us):
    if us is None:
        return "error"
    return f"{us:.1f}" if us < 1000 else f"{us:.0f}"


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    context, times = load(sys.argv[1])
    rows = []  # (label, ours, theirs)
    seen = OrderedDict((row, None) for row, _ in times)
    for row in seen:
        ours = times.get((row, "ours"))
        for (r, side), t in times.items():
            if r != row or not side.startswith("opencv"):
                continue
            label = row
            if side != "opencv":
                what = side[len("opencv_") :]
                label = f"{row} vs {REFERENCES.get(what, what)}"
            rows.append((label, ours, t))

    print("| primitive | ours (us) | OpenCV (us) | ratio ours/OpenCV |")
    print("| --- | ---: | ---: | ---: |")
    slow = []
    for label, ours, theirs in rows:
        if ours is None or theirs is None or theirs <= 0:
            ratio = "n/a"
        else:
            r = ours / theirs
            ratio = f"{r:.2f}"
            if r > SLOW:
                ratio = f"**{ratio} (>2x)**"
                slow.append((label, ours, theirs, r))
        print(f"| {label} | {fmt(ours)} | {fmt(theirs)} | {ratio} |")

    print()
    if slow:
        print(f"Ours more than {SLOW:g}x slower than OpenCV:")
        for label, ours, theirs, r in slow:
            print(f"- {label}: {fmt(ours)} us vs {fmt(theirs)} us ({r:.2f}x)")
    else:
        print(f"No row where ours is more than {SLOW:g}x slower than OpenCV.")

    failed = [label for label, ours, theirs in rows if ours is None or theirs is None]
    if failed:
        print()
        print("No result (call refused or failed): " + ", ".join(failed))

    print()
    keys = [
        "input_size",
        "mask_set_percent",
        "opencv_version",
        "opencv_threads",
        "opencv_optimized",
        "opencv_cpu_baseline",
        "opencv_cpu_dispatched",
        "opencv_cpu_features_in_use",
        "num_cpus",
        "mhz_per_cpu",
        "date",
    ]
    print("Context:")
    for k in keys:
        if k in context:
            print(f"- {k}: {context[k]}")
    checks = OrderedDict(
        (k[len("check ") :], v) for k, v in context.items() if k.startswith("check ")
    )
    # In the table's order, then the rest (kernel checks).
    rest = sorted((k for k in checks if k not in seen), key=natural)
    order = [r for r in seen if r in checks] + rest
    checks = [(k, checks[k]) for k in order]
    if checks:
        print()
        print("Output checks (ours vs OpenCV on the same input):")
        for k, v in checks:
            print(f"- {k}: {v}")


if __name__ == "__main__":
    main()
