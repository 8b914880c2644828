"""The low-level Tracker: identity with the C library, input layouts,
refusals, callbacks, logging and the GIL."""

import logging
import time

import numpy as np
import pytest

import shardwatch
from c_library import CTracker
from conftest import assert_threads_match_sequential, Recorder, assert_other_threads_run, make_scene


def run_python(scene, frame_view=lambda a: a, motion_view=lambda a: a, reset_at=None):
    rec = Recorder()
    h, w = scene[0][0].shape
    with shardwatch.Tracker(w, h, **rec.callbacks()) as t:
        for n, (grey, motion, noise, ns) in enumerate(scene, 1):
            t.analyze(frame_view(grey), motion_view(motion), noise, ns)
            if n == reset_at:
                t.reset(ns)
    return rec.events


def test_scene_has_every_kind_of_event(scene):
    kinds = {e[0] for e in run_python(scene)}
    assert kinds == {"object", "merge", "split", "delete"}


def test_events_equal_the_c_library(scene, clib):
    c = CTracker(clib, 160, 120)
    for n, (grey, motion, noise, ns) in enumerate(scene, 1):
        assert c.analyze(grey, motion, noise, ns) == 1
        if n == 40:
            c.reset(ns)
    c.close()
    assert run_python(scene, reset_at=40) == c.events


def _padded(a):
    big = np.zeros((a.shape[0] + 6, a.shape[1] + 9), a.dtype)
    big[3:-3, 4:-5] = a
    return big[3:-3, 4:-5]


LAYOUTS = {
    "row padding": _padded,
    "fortran order": np.asfortranarray,
    "negative strides": lambda a: a[::-1, ::-1].copy()[::-1, ::-1],
    "every other column": lambda a: np.repeat(a, 2, axis=1)[:, ::2],
    "read-only": lambda a: np.frombuffer(a.tobytes(), np.uint8).reshape(a.shape),
}


@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_any_strides_give_the_same_events(scene, layout):
    short = scene[:35]
    assert run_python(short, layout, layout) == run_python(short)


@pytest.mark.parametrize("width", [160, 157])  # 157: rows that do not end on 8 bytes
def test_bool_and_any_nonzero_motion_count_as_set(width):
    short = make_scene(width=width, frames=35)
    rng = np.random.default_rng(2)
    expected = run_python(short)
    assert run_python(short, motion_view=lambda m: m > 0) == expected
    # Every byte value from 1 to 255 counts as set.
    assert run_python(short, motion_view=lambda m: np.where(
        m > 0, rng.integers(1, 256, m.shape), 0).astype(np.uint8)) == expected


FRAME = np.zeros((120, 160), np.uint8)
REFUSALS = [
    # (frame, motion, error, words in the message)
    (FRAME.astype(np.int16), FRAME, TypeError, "dtype uint8"),
    (FRAME.tolist(), FRAME, TypeError, "numpy array"),
    (FRAME.astype(bool), FRAME, TypeError, "dtype uint8"),
    (FRAME, FRAME.astype(np.float32), TypeError, "uint8 or bool"),
    (FRAME[:, :100], FRAME, ValueError, "100 x 120"),
    (FRAME, FRAME[:60], ValueError, "160 x 60"),
    (np.zeros((120, 160, 3), np.uint8), FRAME, ValueError, "3 dimensions"),
    (FRAME[0], FRAME, ValueError, "1 dimensions"),
]


@pytest.mark.parametrize("frame,motion,error,words", REFUSALS)
def test_refused_input_raises_and_changes_nothing(scene, frame, motion, error, words):
    rec = Recorder()
    with shardwatch.Tracker(160, 120, **rec.callbacks()) as t:
        for n, (grey, mask, noise, ns) in enumerate(scene[:35], 1):
            if n == 20:
                with pytest.raises(error, match=words):
                    t.analyze(frame, motion, noise, ns)
                assert t.time_ns == scene[18][3]
            t.analyze(grey, mask, noise, ns)
    assert rec.events == run_python(scene[:35])


@pytest.mark.parametrize("width,height", [(0, 120), (160, -1), (70000, 10), (65535, 65535)])
def test_refused_size_raises_with_the_library_message(width, height, caplog):
    with pytest.raises(ValueError, match=rf"shardwatch_create: Invalid frame size {width}x{height}"):
        shardwatch.Tracker(width, height)
    assert any(r.name == "shardwatch" and r.levelno == logging.ERROR for r in caplog.records)


def test_closed_tracker_refuses_calls():
    t = shardwatch.Tracker(16, 16)
    t.close()
    assert t.closed
    with pytest.raises(ValueError, match="closed"):
        t.analyze(np.zeros((16, 16), np.uint8), np.zeros((16, 16), np.uint8), 0, 1)
    with pytest.raises(ValueError, match="closed"):
        t.reset(0)
    t.close()  # closing twice is fine


def test_params_keywords_and_refusals():
    p = shardwatch.Params(threshold=0.05, min_size=7)
    assert (p.threshold, p.min_size) == (pytest.approx(0.05), 7)
    assert p != shardwatch.Params() and shardwatch.Params() == shardwatch.Params()
    with pytest.raises(TypeError, match="unknown tracker parameter 'treshold'"):
        shardwatch.Params(treshold=0.05)


def test_parameters_reach_the_library(scene):
    # A min_size above every box's area leaves no fragment, so no object.
    rec = Recorder()
    with shardwatch.Tracker(160, 120, shardwatch.Params(min_size=100000), **rec.callbacks()) as t:
        for grey, motion, noise, ns in scene[:20]:
            t.analyze(grey, motion, noise, ns)
    assert rec.events == [] and run_python(scene[:20]) != []


def test_library_warnings_reach_python_logging(caplog):
    caplog.set_level(logging.WARNING, logger="shardwatch")
    shardwatch.Tracker(16, 16, shardwatch.Params(threshold=float("nan"))).close()
    [record] = [r for r in caplog.records if r.name == "shardwatch"]
    assert record.levelno == logging.WARNING
    assert "Parameter threshold is not a number" in record.getMessage()
    assert record.c_file == "src/shardwatch.cpp" and record.c_line > 0


def test_log_level_filters_in_the_library(caplog):
    caplog.set_level(logging.DEBUG, logger="shardwatch")
    before = shardwatch.get_log_level()
    try:
        shardwatch.set_log_level(logging.ERROR)
        assert shardwatch.get_log_level() == logging.ERROR
        shardwatch.Tracker(16, 16, shardwatch.Params(threshold=float("nan"))).close()
        assert not [r for r in caplog.records if r.name == "shardwatch"]
    finally:
        shardwatch.set_log_level(before)


def test_callback_exception_is_raised_after_the_frame(scene):
    seen = []

    def on_object(id, *rest):
        seen.append(id)
        if len(seen) == 1:
            raise KeyError("from the callback")

    t = shardwatch.Tracker(160, 120, on_object=on_object)
    with pytest.raises(KeyError, match="from the callback"):
        for grey, motion, noise, ns in scene[:30]:
            t.analyze(grey, motion, noise, ns)
    assert len(seen) == 1  # the rest of that frame's callbacks were skipped
    assert t.time_ns == ns  # the frame itself was analysed
    t.analyze(*scene[30])  # and the tracker goes on
    assert len(seen) > 1


def test_callback_must_not_reenter_the_tracker(scene):
    errors = []

    def on_object(id, *rest):
        try:
            t.reset(0)
        except ValueError as e:
            errors.append(str(e))

    t = shardwatch.Tracker(160, 120, on_object=on_object)
    for grey, motion, noise, ns in scene[:30]:
        t.analyze(grey, motion, noise, ns)
    assert errors and all("in use" in e for e in errors)


def test_callbacks_must_be_callable():
    with pytest.raises(TypeError, match="callable"):
        shardwatch.Tracker(16, 16, on_delete=42)


def test_gil_is_released_during_analyze():
    # A big frame full of motion keeps the library busy for tens of ms.
    w, h = 1920, 1080
    rng = np.random.default_rng(1)
    frames = [rng.integers(0, 255, (h, w), dtype=np.uint8) for _ in range(4)]
    motion = np.full((h, w), 255, np.uint8)
    with shardwatch.Tracker(w, h) as t:
        assert_other_threads_run([lambda f=f, n=n: t.analyze(f, motion, 65536, n * 10**8)
                                  for n, f in enumerate(frames, 1)])


def test_trackers_on_threads_match_sequential_runs():
    assert_threads_match_sequential(run_python)
