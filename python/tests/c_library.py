"""The C library through ctypes: the reference the binding is compared with
(tests) and timed against (python/bench/overhead.py)."""

import ctypes
import glob
import os
import pathlib
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[2]

# ---- the C library through ctypes --------------------------------------------

class _Velocity(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int32), ("y", ctypes.c_int32)]


_OBJ = ctypes.CFUNCTYPE(None, ctypes.c_int32, ctypes.c_void_p, ctypes.POINTER(_Velocity),
                        ctypes.c_int32, ctypes.c_void_p)
_GROUP = ctypes.CFUNCTYPE(None, ctypes.c_int32, ctypes.POINTER(ctypes.c_int32), ctypes.c_int32,
                          ctypes.c_void_p)
_DEL = ctypes.CFUNCTYPE(None, ctypes.c_int32, ctypes.c_void_p)


def find_library():
    """Path of libshardwatch.so: SHARDWATCH_C_LIBRARY, else a CMake build under
    build/; None when there is none."""
    env = os.environ.get("SHARDWATCH_C_LIBRARY")
    if env:
        return env
    found = sorted(glob.glob(str(ROOT / "build" / "*" / "libshardwatch.so")))
    return found[0] if found else None


def load_library(path):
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
        "shardwatch_motion_get_default_config": (None, [i32, i32, vp]),
        "shardwatch_motion_create": (vp, [i32, i32, vp]),
        "shardwatch_motion_apply": (vp, [vp, vp]),
        "shardwatch_motion_delete": (None, [vp]),
        "shardwatch_noise_estimate": (i32, [vp]),
    }
    for name, (res, args) in sigs.items():
        fn = getattr(lib, name)
        fn.restype, fn.argtypes = res, args
    return lib


class CTracker:
    """A C host of the library (through ctypes) with the default parameters,
    recording events in Recorder's format."""

    def __init__(self, lib, width, height, log_offset=16, record=True):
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

        if record:
            self._cbs = (_OBJ(on_object), _GROUP(group("split")), _GROUP(group("merge")),
                         _DEL(lambda id, _: self.events.append(("delete", id))))
        else:  # no callbacks: what the library costs on its own
            self._cbs = (_OBJ(), _GROUP(), _GROUP(), _DEL())
        self.tracker = lib.shardwatch_create(width, height, log_offset, *self._cbs, None, None)
        assert self.tracker

    def analyze(self, grey, motion, noise, time_ns):
        grey, motion = np.ascontiguousarray(grey), np.ascontiguousarray(motion)
        img = self.lib.ix_image_import(time_ns, 7, 5, self.width, self.height, grey.ctypes.data,
                                       self.width)
        mot = self.lib.ix_image_import(time_ns, 7, 4, self.width, self.height, motion.ctypes.data,
                                       self.width)
        try:
            t0 = time.perf_counter()
            ok = self.lib.shardwatch_analyze(self.tracker, img, mot, noise)
            self.seconds = time.perf_counter() - t0  # of the library call alone
            return ok
        finally:
            self.lib.ix_image_delete(img)
            self.lib.ix_image_delete(mot)

    def reset(self, time_ns):
        self.lib.shardwatch_reset(self.tracker, time_ns)

    def close(self):
        self.lib.shardwatch_delete(self.tracker)


def image_bytes(lib, img):
    """Channel 0 of an ix image as (height, width) uint8."""
    w, h = lib.ix_image_get_width(img), lib.ix_image_get_height(img)
    stride = ctypes.c_int32()
    base = lib.ix_image_read_pixels_c(img, 0, ctypes.byref(stride))
    data = b"".join(ctypes.string_at(base + j * stride.value, w) for j in range(h))
    return np.frombuffer(data, np.uint8).reshape(h, w)


def import_grey(lib, grey, time_ns=0):
    grey = np.ascontiguousarray(grey)
    h, w = grey.shape
    return lib.ix_image_import(time_ns, 7, 5, w, h, grey.ctypes.data, w)


class _MotionConfig(ctypes.Structure):
    """shardwatch_motion_config, field for field."""
    _fields_ = [(name, ctypes.c_int32) for name in
                ("absorb_ms", "warm_up_ms", "gain", "min_threshold", "max_threshold")] + \
        [("shadow_ratio", ctypes.c_float)] + \
        [(name, ctypes.c_int32) for name in ("open_size", "close_size", "min_area", "method")]


class CMotion:
    """The C motion detector with its defaults, and the given method."""

    def __init__(self, lib, width, height, method=0):
        self.lib = lib
        cfg = _MotionConfig()
        lib.shardwatch_motion_get_default_config(width, height, ctypes.byref(cfg))
        cfg.method = method
        self.m = lib.shardwatch_motion_create(width, height, ctypes.byref(cfg))
        assert self.m

    def apply(self, grey, time_ns):
        img = import_grey(self.lib, grey, time_ns)
        try:
            return image_bytes(self.lib, self.lib.shardwatch_motion_apply(self.m, img)).copy()
        finally:
            self.lib.ix_image_delete(img)

    def close(self):
        self.lib.shardwatch_motion_delete(self.m)


def c_noise(lib, grey):
    img = import_grey(lib, grey)
    try:
        return lib.shardwatch_noise_estimate(img)
    finally:
        lib.ix_image_delete(img)


# ---- the pipeline ------------------------------------------------------------------

class _Object(ctypes.Structure):
    _fields_ = [(n, ctypes.c_int32) for n in
                ("id", "tracker_id", "x", "y", "width", "height", "centroid_x", "centroid_y",
                 "velocity_x", "velocity_y", "area", "stationary", "flags")]


class _Event(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int32), ("id", ctypes.c_int32), ("tracker_id", ctypes.c_int32),
                ("ids", ctypes.POINTER(ctypes.c_int32)), ("count", ctypes.c_int32)]


class _Frame(ctypes.Structure):
    _fields_ = [("objects", ctypes.POINTER(_Object)), ("object_count", ctypes.c_int32),
                ("events", ctypes.POINTER(_Event)), ("event_count", ctypes.c_int32)]


EVENT_NAMES = {1: "new", 2: "merged", 3: "split", 4: "ended"}


def _pipeline_signatures(lib):
    vp, i32, u64 = ctypes.c_void_p, ctypes.c_int32, ctypes.c_uint64
    u8p = ctypes.c_void_p
    sigs = {
        "shardwatch_pipeline_create": (vp, [i32, i32, vp]),
        "shardwatch_pipeline_delete": (None, [vp]),
        "shardwatch_pipeline_reset": (None, [vp, u64]),
        "shardwatch_pipeline_process": (i32, [vp, u8p, i32, u64, ctypes.POINTER(_Frame)]),
        "shardwatch_pipeline_process_mask": (i32, [vp, u8p, i32, u8p, i32, i32, u64,
                                                    ctypes.POINTER(_Frame)]),
    }
    for name, (res, args) in sigs.items():
        fn = getattr(lib, name)
        fn.restype, fn.argtypes = res, args


def records(frame):
    """A frame's objects and events as comparable tuples, in the units the
    binding reports (px, px/s, s from Q16)."""
    q = 65536.0
    objects = [(o.id, o.tracker_id, (o.x, o.y, o.width, o.height),
                (o.centroid_x / q, o.centroid_y / q), (o.velocity_x / q, o.velocity_y / q),
                o.area, o.stationary / q, o.flags)
               for o in (frame.objects[i] for i in range(frame.object_count))]
    events = [(EVENT_NAMES.get(e.type, "unknown"), e.id, e.tracker_id, list(e.ids[:e.count]))
              for e in (frame.events[i] for i in range(frame.event_count))]
    return objects, events


class CPipeline:
    """The C pipeline with its defaults."""

    def __init__(self, lib, width, height):
        _pipeline_signatures(lib)
        self.lib = lib
        self.p = lib.shardwatch_pipeline_create(width, height, None)
        assert self.p

    def process(self, grey, time_ns, motion=None, noise=0):
        grey = np.ascontiguousarray(grey)
        out = _Frame()
        t0 = time.perf_counter()
        if motion is None:
            ok = self.lib.shardwatch_pipeline_process(self.p, grey.ctypes.data, grey.shape[1],
                                                      time_ns, ctypes.byref(out))
        else:
            motion = np.ascontiguousarray(motion)
            ok = self.lib.shardwatch_pipeline_process_mask(
                self.p, grey.ctypes.data, grey.shape[1], motion.ctypes.data, motion.shape[1],
                noise, time_ns, ctypes.byref(out))
        self.seconds = time.perf_counter() - t0  # of the library call alone
        assert ok == 1
        return records(out)

    def reset(self, time_ns):
        self.lib.shardwatch_pipeline_reset(self.p, time_ns)

    def close(self):
        self.lib.shardwatch_pipeline_delete(self.p)
