# Type stubs of the compiled module (python/src/binding.cpp). Units: pixels,
# nanoseconds for tracker times, Q16 fixed point (65536 = 1.0) where noted.
from typing import Callable, Optional, Tuple, List, Any

import numpy as np
import numpy.typing as npt

# on_object(id, mask, origin, velocity, stationary): mask (h, w) uint8 (255 =
# object), origin (x, y) px of mask[0, 0], velocity (vx, vy) Q16 px/s,
# stationary Q16 s.
ObjectCallback = Callable[[int, npt.NDArray[np.uint8], Tuple[int, int], Tuple[int, int], int], Any]
GroupCallback = Callable[[int, List[int]], Any]
DeleteCallback = Callable[[int], Any]

def set_log_level(level: int) -> None:
    """Least Python logging level the library emits (process-wide)."""

def get_log_level() -> int: ...

class Params:
    """The tracker's parameter block; Params() holds the library's defaults."""

    log_scaling: bool
    threshold: float  # fraction of full grey scale
    threshold_greedy: float  # fraction of full grey scale
    threshold_edges: float  # fraction of full grey scale
    threshold_noise: float  # weight of the noise level
    min_size: int  # pixels
    amplification: int
    stationary_max: float  # seconds
    silhouette_expand: float  # fraction of the longer frame side
    def __init__(self, **fields: Any) -> None: ...
    def to_dict(self) -> dict: ...

class Tracker:
    """The tracker core; events through the callbacks during analyze()/reset()."""

    def __init__(
        self,
        width: int,
        height: int,
        params: Optional[Params] = None,
        *,
        log_offset: int = 16,
        on_object: Optional[ObjectCallback] = None,
        on_split: Optional[GroupCallback] = None,
        on_merge: Optional[GroupCallback] = None,
        on_delete: Optional[DeleteCallback] = None,
    ) -> None: ...
    def analyze(
        self,
        frame: npt.NDArray[np.uint8],
        motion: npt.NDArray[Any],
        noise: int,
        time_ns: int,
    ) -> None:
        """frame (h, w) uint8; motion (h, w) uint8/bool; noise Q16 grey levels; time_ns ns."""
    def reset(self, time_ns: int) -> None: ...
    @property
    def time_ns(self) -> int: ...
    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...
    @property
    def closed(self) -> bool: ...
    @property
    def analyze_seconds(self) -> float:
        """Wall time of the library call of the last analyze(), s."""
    def close(self) -> None: ...
    def __enter__(self) -> "Tracker": ...
    def __exit__(self, *exc: Any) -> None: ...

def version() -> str:
    """The C library's version, "major.minor.patch"."""

def noise_estimate(frame: npt.NDArray[np.uint8]) -> int:
    """Sensor noise sigma of a grey (h, w) uint8 frame, Q16 grey levels."""

class MotionConfig:
    """Motion detector settings; MotionConfig(width, height) holds the defaults."""

    absorb_ms: int  # ms a pixel stays motion before it becomes background
    warm_up_ms: int  # ms
    gain: int  # 1, 2, 4 or 8
    min_threshold: int  # grey levels (0: from the first frame's noise)
    max_threshold: int  # grey levels
    shadow_ratio: float  # 0: off
    open_size: int  # px
    close_size: int  # px
    min_area: int  # px
    method: int  # 0: Sigma-Delta, 1: adaptive Gaussian mixture
    def __init__(self, width: int, height: int, **fields: Any) -> None: ...
    def to_dict(self) -> dict: ...

class MotionDetector:
    """Grey frames in, each frame's binary motion mask out."""

    def __init__(self, width: int, height: int, config: Optional[MotionConfig] = None,
                 **fields: Any) -> None: ...
    def apply(self, frame: npt.NDArray[np.uint8], time_ns: int) -> npt.NDArray[np.uint8]:
        """The frame's motion mask, (h, w) uint8, 255 = motion; time_ns in ns."""
    @property
    def background(self) -> npt.NDArray[np.uint8]: ...
    @property
    def is_warm(self) -> bool: ...
    def reset(self) -> None: ...
    @property
    def closed(self) -> bool: ...
    def close(self) -> None: ...
    def __enter__(self) -> "MotionDetector": ...
    def __exit__(self, *exc: Any) -> None: ...

class RefineConfig:
    """Confirmation, ids across groups and boxes of the pipeline (C header units)."""

    confirm_frames: int  # frames
    confirm_area: int  # px
    confirm_move: int  # px
    move_per_size: int  # Q8
    motion_permille: int  # 1/1000
    ghost_seconds: int  # Q16 s
    restore_gate: int  # px
    split_ratio: int  # Q8 (0: never)
    split_learn: int  # objects
    trim_permille: int  # 1/1000
    def to_dict(self) -> dict: ...

class PipelineConfig:
    """The pipeline's settings; PipelineConfig(width, height) holds the defaults."""

    tracker: Params
    refine: RefineConfig
    motion: MotionConfig  # the built-in detector's
    log_offset: int  # grey levels
    mask_close: int  # px, odd; 0 or 1: none
    def __init__(self, width: int, height: int, **fields: Any) -> None: ...
    def to_dict(self) -> dict: ...

class Object:
    """One box of a frame."""

    @property
    def id(self) -> int: ...  # 0 while held
    @property
    def tracker_id(self) -> int: ...
    @property
    def box(self) -> Tuple[int, int, int, int]: ...  # x, y, width, height px
    @property
    def centroid(self) -> Tuple[float, float]: ...  # px
    @property
    def velocity(self) -> Tuple[float, float]: ...  # px/s
    @property
    def area(self) -> int: ...  # px
    @property
    def stationary(self) -> float: ...  # s
    @property
    def flags(self) -> int: ...
    @property
    def held(self) -> bool: ...
    @property
    def ghost(self) -> bool: ...
    @property
    def group(self) -> bool: ...
    @property
    def slice(self) -> bool: ...
    @property
    def mask(self) -> Optional[npt.NDArray[np.uint8]]: ...
    @property
    def mask_origin(self) -> Optional[Tuple[int, int]]: ...

class Event:
    """An event of a frame, in reported ids."""

    @property
    def type(self) -> str: ...  # "new", "merged", "split", "ended"
    @property
    def id(self) -> int: ...
    @property
    def tracker_id(self) -> int: ...
    @property
    def ids(self) -> List[int]: ...

class Frame:
    """What Pipeline.process returns."""

    @property
    def time_ns(self) -> int: ...
    @property
    def objects(self) -> List[Object]: ...
    @property
    def events(self) -> List[Event]: ...
    @property
    def reported(self) -> List[Object]: ...

class Pipeline:
    """Frame in, the frame's boxes and events out."""

    def __init__(self, width: int, height: int, config: Optional[PipelineConfig] = None,
                 **fields: Any) -> None: ...
    def process(
        self,
        frame: npt.NDArray[np.uint8],
        time_s: Optional[float] = None,
        *,
        time_ns: Optional[int] = None,
        motion: Optional[npt.NDArray[Any]] = None,
        noise: Optional[int] = None,
        masks: bool = False,
    ) -> Frame:
        """frame (h, w) grey or (h, w, 3) BGR uint8; time in s or ns; motion and noise
        (Q16 grey levels) from the host, or None for the built-in detector."""
    def reset(self, time_s: Optional[float] = None, *, time_ns: Optional[int] = None) -> None:
        """Forgets the scene; the time (none: the last frame's) becomes the pipeline's."""
    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...
    @property
    def process_seconds(self) -> float: ...
    @property
    def closed(self) -> bool: ...
    def close(self) -> None: ...
    def __enter__(self) -> "Pipeline": ...
    def __exit__(self, *exc: Any) -> None: ...
