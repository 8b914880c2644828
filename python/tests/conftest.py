"""Shared fixtures: a synthetic scene in numpy, event recorders, and the C
library itself through ctypes as the reference the binding must equal."""

import ctypes
import glob
import os
import pathlib

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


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


@pytest.fixture(scope="session")
def scene():
    return make_scene()


# ---- the C library through ctypes --------------------------------------------

class _Velocity(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int32), ("y", ctypes.c_int32)]


_OBJ = ctypes.CFUNCTYPE(None, ctypes.c_int32, ctypes.c_void_p, ctypes.POINTER(_Velocity),
                        ctypes.c_int32, ctypes.c_void_p)
_GROUP = ctypes.CFUNCTYPE(None, ctypes.c_int32, ctypes.POINTER(ctypes.c_int32), ctypes.c_int32,
                          ctypes.c_void_p)
_DEL = ctypes.CFUNCTYPE(None, ctypes.c_int32, ctypes.c_void_p)


def _find_library():
    env = os.environ.get("SHARDWATCH_C_LIBRARY")
    if env:
        return env
    found = sorted(glob.glob(str(ROOT / "build" / "*" / "libshardwatch.so")))
    return found[0] if found else None


@pytest.fixture(scope="session")
def clib():
    path = _find_library()
    if path is None:
        pytest.skip("no libshardwatch.so (build with CMake or set SHARDWATCH_C_LIBRARY)")
    lib = ctypes.CDLL(path)
    vp, i32, u32, u64 = ctypes.c_void_p, ctypes.c_int32, ctypes.c_uint32, ctypes.c_uint64
    sigs = {
        "shardwatch_create": (vp, [i32, i32, i32, _OBJ, _GROUP, _GROUP, _DEL, vp, vp]),
        "shardwatch_analyze": (i32, [vp, vp, vp, i32]),
        "shardwatch_reset": (None, [vp, u64]),
        "shardwatch_delete": (None, [vp]),
        "ix_image_import": (vp, [u64, i32, i32, u32, u32, vp, ctypes.c_size_t]),
        "ix_image_delete": (None, [vp]),
        "ix_image_get_width": (u32, [vp]),
        "ix_image_get_height": (u32, [vp]),
        "ix_image_get_xpos": (i32, [vp]),
        "ix_image_get_ypos": (i32, [vp]),
        "ix_image_read_pixels_c": (vp, [vp, i32, ctypes.POINTER(i32)]),
    }
    for name, (res, args) in sigs.items():
        fn = getattr(lib, name)
        fn.restype, fn.argtypes = res, args
    return lib


class CTracker:
    """A C host of the library (through ctypes) with the default parameters,
    recording events in Recorder's format."""

    def __init__(self, lib, width, height, log_offset=16):
        self.lib, self.width, self.height = lib, width, height
        self.events = []

        def on_object(id, mask, velocity, stationary, _):
            w, h = lib.ix_image_get_width(mask), lib.ix_image_get_height(mask)
            stride = ctypes.c_int32()
            base = lib.ix_image_read_pixels_c(mask, 0, ctypes.byref(stride))
            data = b"".join(ctypes.string_at(base + j * stride.value, w) for j in range(h))
            v = velocity.contents
            self.events.append(("object", id, (lib.ix_image_get_xpos(mask),
                                               lib.ix_image_get_ypos(mask)), (h, w), data,
                                (v.x, v.y), stationary))

        def group(kind):
            return lambda id, ids, count, _: self.events.append((kind, id, tuple(ids[:count])))

        self._cbs = (_OBJ(on_object), _GROUP(group("split")), _GROUP(group("merge")),
                     _DEL(lambda id, _: self.events.append(("delete", id))))
        self.tracker = lib.shardwatch_create(width, height, log_offset, *self._cbs, None, None)
        assert self.tracker

    def analyze(self, grey, motion, noise, time_ns):
        grey, motion = np.ascontiguousarray(grey), np.ascontiguousarray(motion)
        img = self.lib.ix_image_import(time_ns, 7, 5, self.width, self.height, grey.ctypes.data,
                                       self.width)
        mot = self.lib.ix_image_import(time_ns, 7, 4, self.width, self.height, motion.ctypes.data,
                                       self.width)
        try:
            return self.lib.shardwatch_analyze(self.tracker, img, mot, noise)
        finally:
            self.lib.ix_image_delete(img)
            self.lib.ix_image_delete(mot)

    def reset(self, time_ns):
        self.lib.shardwatch_reset(self.tracker, time_ns)

    def close(self):
        self.lib.shardwatch_delete(self.tracker)
