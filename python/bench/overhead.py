#!/usr/bin/env python3
"""What the Python binding costs per frame on top of the C library.

    python python/bench/overhead.py [--frames N] [--repeat R]

Decodes the first N frames of vtest.avi (768 x 576) and builds their motion
masks (MOG2, as examples/track_video.py does) and noise levels once, up front.
Then, for R rounds, feeds every frame to a C host and to the binding side by
side, frame by frame, so that both see the same machine state:

  C       the C call through ctypes, timed around that call alone (inputs
          are prepared outside the timed span);
  Python  the binding's call, timed around the whole Python call (argument
          checks, copies or conversions of the arrays, releasing and taking
          back the GIL, building the result objects); the binding also
          times its own library call (analyze_seconds, process_seconds), so
          that its own cost is told apart from differences between the two
          builds of the library (the extension compiles the sources with
          Python's flags).

Cases: Tracker.analyze without callbacks and with an on_object callback that
takes the masks; Pipeline.process with its built-in motion detector and with
the host's MOG2 mask, each on grey frames (read in place) and on BGR frames
(converted by the binding). A benchmark, not a test: times on a shared
machine move; compare within one run.
"""

import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples"))

import cv2  # noqa: E402

import shardwatch  # noqa: E402
from c_library import CPipeline, CTracker, find_library, load_library  # noqa: E402
from track_video import MotionMask  # noqa: E402

VIDEO = "/usr/share/doc/opencv-doc/examples/data/vtest.avi"


def load(frames):
    cap = cv2.VideoCapture(VIDEO)
    motion = MotionMask()
    out = []
    for n in range(1, frames + 1):
        ok, frame = cap.read()
        if not ok:
            break
        grey = cv2.cvtColor(frame, cv2.COLOR_BGR2GRAY)
        out.append((grey, motion.apply(grey), shardwatch.noise_estimate(grey), round(n * 1e9 / 7),
                    frame))
    return out


def run(lib, data, with_callback):
    h, w = data[0][0].shape
    c = CTracker(lib, w, h, record=False)
    objects = []

    def on_object(track_id, mask, origin, velocity, stationary):
        objects.append(mask)

    py = shardwatch.Tracker(w, h, on_object=on_object if with_callback else None)
    c_times, py_times, inner_times = [], [], []
    for grey, mask, noise, ns, _ in data:
        c.analyze(grey, mask, noise, ns)
        c_times.append(c.seconds)
        objects.clear()
        t0 = time.perf_counter()
        py.analyze(grey, mask, noise, ns)
        py_times.append(time.perf_counter() - t0)
        inner_times.append(py.analyze_seconds)
    c.close()
    py.close()
    return c_times, py_times, inner_times


def run_pipeline(lib, data, host_motion, bgr):
    """Pipeline.process next to the C pipeline, frame by frame."""
    h, w = data[0][0].shape
    c = CPipeline(lib, w, h)
    py = shardwatch.Pipeline(w, h)
    c_times, py_times, inner_times = [], [], []
    for grey, mask, noise, ns, colour in data:
        frame = colour if bgr else grey
        if host_motion:
            c.process(grey, ns, mask, noise)
            t0 = time.perf_counter()
            py.process(frame, time_ns=ns, motion=mask, noise=noise)
        else:
            c.process(grey, ns)
            t0 = time.perf_counter()
            py.process(frame, time_ns=ns)
        py_times.append(time.perf_counter() - t0)
        c_times.append(c.seconds)
        inner_times.append(py.process_seconds)
    c.close()
    py.close()
    return c_times, py_times, inner_times


def report(label, c_all, py_all, inner_all):
    c_med, py_med, inner_med = (statistics.median(x) for x in (c_all, py_all, inner_all))
    # The binding's own cost: the Python call minus its library call.
    own = statistics.median(p - i for p, i in zip(py_all, inner_all))
    # Against a C host of the CMake-built library, frame by frame.
    vs_c = statistics.median(p - c for p, c in zip(py_all, c_all))
    print(f"  {label}: C host {1e3 * c_med:.3f} ms; Python {1e3 * py_med:.3f} ms, "
          f"of which the library call {1e3 * inner_med:.3f} ms")
    print(f"    binding's own cost {1e6 * own:.1f} us = {100 * own / inner_med:.2f} % of the "
          f"library call; Python minus C host {1e6 * vs_c:.1f} us = {100 * vs_c / c_med:.2f} %")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--frames", type=int, default=300)
    p.add_argument("--repeat", type=int, default=3)
    args = p.parse_args()
    path = find_library()
    if path is None:
        raise SystemExit("no libshardwatch.so: build with CMake or set SHARDWATCH_C_LIBRARY")
    lib = load_library(path)
    data = load(args.frames)
    h, w = data[0][0].shape
    print(f"{len(data)} frames of {w} x {h}, {args.repeat} rounds; C library {path}")
    print("per frame, medians over all frames and rounds:")
    cases = [("Tracker.analyze, no callbacks", run, (False,)),
             ("Tracker.analyze, on_object callback", run, (True,))]
    for motion in ("built-in motion", "host motion"):
        for bgr in (False, True):
            cases.append((f"Pipeline.process, {motion}, {'BGR' if bgr else 'grey'} frames",
                          run_pipeline, (motion == "host motion", bgr)))
    for label, fn, extra in cases:
        c_all, py_all, inner_all = [], [], []
        for _ in range(args.repeat):
            c_times, py_times, inner_times = fn(lib, data, *extra)
            c_all += c_times
            py_all += py_times
            inner_all += inner_times
        report(label, c_all, py_all, inner_all)

if __name__ == "__main__":
    main()
