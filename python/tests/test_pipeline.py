"""Pipeline: identity with the C library for every input layout, masks,
events, refusals."""

import cv2
import numpy as np
import pytest

import shardwatch
from c_library import CPipeline
from conftest import assert_threads_match_sequential, assert_other_threads_run, make_scene


def py_records(frame):
    objects = [(o.id, o.tracker_id, o.box, o.centroid, o.velocity, o.area, o.stationary, o.flags)
               for o in frame.objects]
    events = [(e.type, e.id, e.tracker_id, list(e.ids)) for e in frame.events]
    return objects, events


def run(scene, view=lambda g: g, host_motion=False, reset_at=None, reset_time=True, **config):
    h, w = scene[0][0].shape
    out = []
    with shardwatch.Pipeline(w, h, **config) as p:
        for n, (grey, motion, noise, ns) in enumerate(scene, 1):
            if host_motion:
                f = p.process(view(grey), time_ns=ns, motion=motion, noise=noise)
            else:
                f = p.process(view(grey), time_ns=ns)
            assert f.time_ns == ns
            out.append(py_records(f))
            if n == reset_at:
                p.reset(time_ns=ns) if reset_time else p.reset()  # no time: the last frame's
    return out


@pytest.fixture(scope="module")
def long_scene():
    return make_scene(frames=90)


@pytest.mark.parametrize("host_motion", [False, True], ids=["built-in motion", "host motion"])
def test_records_equal_the_c_library(clib, long_scene, host_motion):
    h, w = long_scene[0][0].shape
    c = CPipeline(clib, w, h)
    expected = []
    for n, (grey, motion, noise, ns) in enumerate(long_scene, 1):
        expected.append(c.process(grey, ns, motion if host_motion else None, noise))
        if n == 60:
            c.reset(ns)
    c.close()
    got = run(long_scene, host_motion=host_motion, reset_at=60)
    assert got == expected
    assert run(long_scene, host_motion=host_motion, reset_at=60, reset_time=False) == expected
    assert any(o[0] > 0 for objects, _ in got for o in objects)  # some boxes were reported
    assert {e[0] for _, events in got for e in events} >= {"new", "ended"}


def _bgr(grey):
    # A BGR frame whose cv2 grey conversion is `grey` exactly: equal channels.
    return np.repeat(grey[:, :, None], 3, axis=2)


LAYOUTS = {
    "row padding": lambda g: np.pad(g, ((0, 0), (0, 13)))[:, :g.shape[1]],
    "fortran order": np.asfortranarray,
    "negative strides": lambda g: g[::-1, ::-1].copy()[::-1, ::-1],
    "BGR": _bgr,
    "BGR, channels last in memory": lambda g: np.ascontiguousarray(
        _bgr(g).transpose(2, 0, 1)).transpose(1, 2, 0),
}


@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_every_layout_gives_the_same_records(layout):
    scene = make_scene(frames=40)
    assert run(scene, layout) == run(scene)


def test_bgr_is_converted_as_cv2_does():
    # Colour frames of the scene (a random blue channel makes every rounding
    # case of the luma occur) against cv2's grey of the same frames.
    rng = np.random.default_rng(9)
    scene = make_scene(frames=40)
    colour = [np.dstack([rng.integers(0, 256, g.shape, dtype=np.uint8), g, g])
              for g, _, _, _ in scene]
    grey = [(cv2.cvtColor(c, cv2.COLOR_BGR2GRAY),) + s[1:] for c, s in zip(colour, scene)]
    frames = iter(colour)
    assert run(grey, view=lambda g: next(frames)) == run(grey)
    assert any(o[0] > 0 for objects, _ in run(grey) for o in objects)


def test_masks_on_request(long_scene):
    h, w = long_scene[0][0].shape
    seen = 0
    with shardwatch.Pipeline(w, h) as p:
        for grey, _, _, ns in long_scene:
            plain = p.process(grey, time_ns=ns)
            assert all(o.mask is None and o.mask_origin is None for o in plain.objects)
            break
    with shardwatch.Pipeline(w, h) as p:
        for grey, _, _, ns in long_scene:
            for o in p.process(grey, time_ns=ns, masks=True).objects:
                mx, my = o.mask_origin
                mh, mw = o.mask.shape
                x, y, bw, bh = o.box
                # The box lies inside the whole object's mask, which holds its area.
                assert mx <= x and my <= y and x + bw <= mx + mw and y + bh <= my + mh
                inside = o.mask[y - my:y - my + bh, x - mx:x - mx + bw]
                assert np.count_nonzero(inside) == o.area
                assert set(np.unique(o.mask)) <= {0, 255}
                seen += 1
    assert seen > 0


def test_time_in_seconds_is_rounded_to_nanoseconds():
    scene = make_scene(frames=30, fps=10.0)
    h, w = scene[0][0].shape
    with shardwatch.Pipeline(w, h) as a, shardwatch.Pipeline(w, h) as b:
        for n, (grey, _, _, ns) in enumerate(scene, 1):
            assert py_records(a.process(grey, n / 10.0)) == py_records(b.process(grey, time_ns=ns))


def test_settings_reach_the_library():
    cfg = shardwatch.PipelineConfig(160, 120, confirm_frames=7, threshold=0.05, mask_close=3)
    assert (cfg.refine.confirm_frames, cfg.mask_close) == (7, 3)
    assert cfg.tracker.threshold == pytest.approx(0.05)
    assert cfg.to_dict()["confirm_frames"] == 7
    scene = make_scene(frames=40)
    # An object must be seen in more frames than the scene has: nothing is reported.
    late = run(scene, confirm_frames=1000)
    assert all(o[0] == 0 for objects, _ in late for o in objects)
    assert any(o[0] > 0 for objects, _ in run(scene) for o in objects)


REFUSALS = [
    (dict(frame=np.zeros((120, 160), np.int16)), TypeError, "dtype uint8"),
    (dict(frame=np.zeros((120, 160, 4), np.uint8)), ValueError, "4 channels"),
    (dict(frame=np.zeros((100, 160), np.uint8)), ValueError, "160 x 100"),
    (dict(motion=np.zeros((120, 160), np.uint8)), TypeError, "noise"),
    (dict(noise=65536), TypeError, "noise only with a motion mask"),
    (dict(motion=np.zeros((120, 160), np.float64), noise=0), TypeError, "uint8 or bool"),
    (dict(time_s=float("nan")), ValueError, "finite"),
    (dict(time_s=-1.0), ValueError, ">= 0"),
    (dict(time_s=1.0, time_ns=10), TypeError, "time_s .* or time_ns"),
]


@pytest.mark.parametrize("kwargs,error,words", REFUSALS)
def test_refused_frames_raise_and_change_nothing(kwargs, error, words):
    scene = make_scene(frames=35)
    expected = run(scene)
    got = []
    with shardwatch.Pipeline(160, 120) as p:
        for n, (grey, _, _, ns) in enumerate(scene, 1):
            if n == 20:
                args = dict(frame=grey, time_ns=ns)
                args.update(kwargs)
                if "time_s" in kwargs and "time_ns" not in kwargs:
                    del args["time_ns"]
                with pytest.raises(error, match=words):
                    p.process(**args)
            got.append(py_records(p.process(grey, time_ns=ns)))
    assert got == expected


def test_library_refusals_carry_its_message():
    with pytest.raises(ValueError, match="shardwatch_pipeline_create"):
        shardwatch.Pipeline(0, 120)
    with pytest.raises(TypeError, match="unknown pipeline setting 'confirm_frame'"):
        shardwatch.Pipeline(160, 120, confirm_frame=3)
    p = shardwatch.Pipeline(160, 120)
    p.process(np.zeros((120, 160), np.uint8), time_ns=2000)
    with pytest.raises(ValueError, match="shardwatch_pipeline_process"):
        p.process(np.zeros((120, 160), np.uint8), time_ns=1000)  # time went back
    p.close()
    with pytest.raises(ValueError, match="closed"):
        p.process(np.zeros((120, 160), np.uint8), time_ns=3000)


def test_gil_is_released_during_process():
    # Whole 1920 x 1080 frames that change from one to the next keep the
    # library busy for tens of ms.
    w, h = 1920, 1080
    frames = []
    for n in range(1, 6):
        f = np.full((h, w), (n % 2) * 200, np.uint8)
        f[100:600, 50 * n:50 * n + 400] = 90
        frames.append(f)
    with shardwatch.Pipeline(w, h) as p:
        assert_other_threads_run([lambda f=f, n=n: p.process(f, time_ns=n * 10**8)
                                  for n, f in enumerate(frames, 1)])


def test_pipelines_on_threads_match_sequential_runs():
    assert_threads_match_sequential(run)
