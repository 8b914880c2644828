"""Shared fixtures: a synthetic scene in numpy, an event recorder, and the C
library through ctypes (c_library.py) as the reference the binding must equal."""

import sys
import threading
import time

import numpy as np
import pytest

from c_library import find_library, load_library


def make_scene(width=160, height=120, frames=70, seed=3, fps=10.0):
    """Frames of a textured background with sensor noise and three boxes:
    A walks right, B walks left across A's path (they meet and part), C walks
    in from the bottom and out of the frame. Returns a list of (grey, motion,
    noise_q16, time_ns); the motion mask is the boxes' pixels."""
    rng = np.random.default_rng(seed)
    background = rng.integers(60, 120, size=(height, width)).astype(np.int16)
    actors = [  # (x0, y0, vx, vy, w, h, grey), positions in px, speeds in px/frame
        (5, 40, 2.0, 0.0, 14, 30, 210),
        (140, 45, -2.0, 0.0, 14, 30, 20),
        (70, 110, 0.0, -2.5, 12, 20, 180),
    ]
    out = []
    for n in range(1, frames + 1):
        grey = background + rng.normal(0, 2.0, size=background.shape).round().astype(np.int16)
        motion = np.zeros((height, width), np.uint8)
        for x0, y0, vx, vy, w, h, g in actors:
            x, y = int(round(x0 + vx * n)), int(round(y0 + vy * n))
            xs, ys = slice(max(x, 0), max(min(x + w, width), 0)), slice(max(y, 0), max(min(y + h, height), 0))
            grey[ys, xs] = g
            motion[ys, xs] = 255
        grey = np.clip(grey, 0, 255).astype(np.uint8)
        out.append((grey, motion, 2 * 65536, int(round(n * 1e9 / fps))))
    return out


class Recorder:
    """The four callbacks, recording every event as comparable tuples."""

    def __init__(self):
        self.events = []

    def on_object(self, id, mask, origin, velocity, stationary):
        self.events.append(("object", id, tuple(origin), mask.shape, mask.tobytes(),
                            tuple(velocity), stationary))

    def on_split(self, id, ids):
        self.events.append(("split", id, tuple(ids)))

    def on_merge(self, id, ids):
        self.events.append(("merge", id, tuple(ids)))

    def on_delete(self, id):
        self.events.append(("delete", id))

    def callbacks(self):
        return dict(on_object=self.on_object, on_split=self.on_split,
                    on_merge=self.on_merge, on_delete=self.on_delete)


def assert_other_threads_run(calls):
    """Runs each call while another Python thread spins. While a call holds
    the GIL, that thread can run at most at the call's edges (a switch
    interval), never in the middle third of it; each call must take several
    switch intervals. One call with Python running in its middle shows the
    release (a loaded machine may leave the spinner unscheduled for a whole
    call, so not every call has to)."""
    windows, ticks, stop = [], [], threading.Event()

    def spin():
        while not stop.is_set():
            ticks.append(time.perf_counter())

    interval = sys.getswitchinterval()
    sys.setswitchinterval(0.0005)
    spinner = threading.Thread(target=spin)
    spinner.start()
    try:
        for call in calls:
            t0 = time.perf_counter()
            call()
            windows.append((t0, time.perf_counter()))
    finally:
        stop.set()
        spinner.join()
        sys.setswitchinterval(interval)
    ticks = np.array(ticks)
    ran = [np.any((ticks > a + (b - a) / 3) & (ticks < b - (b - a) / 3)) for a, b in windows]
    assert any(ran), "no Python ran in the middle of any call: " + \
        ", ".join(f"{1e3 * (b - a):.1f} ms" for a, b in windows)


def assert_threads_match_sequential(run, seeds=(5, 6, 7)):
    """run(scene) on one thread per scene gives what it gives one after the
    other: objects of the binding share nothing across threads."""
    scenes = [make_scene(seed=s, frames=40) for s in seeds]
    expected = [run(s) for s in scenes]
    results = [None] * len(scenes)

    def work(i):
        results[i] = run(scenes[i])

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(scenes))]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert results == expected


@pytest.fixture(scope="session")
def scene():
    return make_scene()


@pytest.fixture(scope="session")
def clib():
    path = find_library()
    if path is None:
        pytest.skip("no libshardwatch.so (build with CMake or set SHARDWATCH_C_LIBRARY)")
    return load_library(path)
