"""shardwatch: follows moving objects through the video of a network camera.

The package binds the shardwatch C library (compiled into ``shardwatch._core``).
``Pipeline`` is frame in, tracks out: ``Pipeline(width, height).process(frame,
time_s)`` returns the frame's boxes (``Object``: ids, boxes, centroids and
velocities in pixels and seconds, masks on request) and events. ``Tracker`` is
the tracker core: grey frame, motion mask and noise level in, events out
through four callbacks; ``MotionDetector`` and ``noise_estimate`` make the
mask and the noise level from grey frames. At this lower level units follow
the C library: times in nanoseconds, velocities in Q16 pixels per second,
stationary times in Q16 seconds, noise levels in Q16 grey levels (Q16:
65536 = 1.0).

The library's log messages go to the Python logger ``"shardwatch"``;
``set_log_level`` chooses which the library emits at all.
"""

import logging as _logging

from ._core import (Event, Frame, MotionConfig, MotionDetector, Object, Params, Pipeline,
                    PipelineConfig, RefineConfig, Tracker, get_log_level, noise_estimate,
                    set_log_level, version)

__all__ = ["Event", "Frame", "MotionConfig", "MotionDetector", "Object", "Params", "Pipeline",
           "PipelineConfig", "RefineConfig", "Tracker", "get_log_level", "noise_estimate",
           "set_log_level", "Q16", "__version__"]

# The C library's version; the package's own (importlib.metadata) is the same.
__version__ = version()

# Q16 fixed point: 65536 = 1.0.
Q16 = 65536

_logging.getLogger("shardwatch").addHandler(_logging.NullHandler())
