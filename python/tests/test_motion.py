"""MotionDetector and noise_estimate: identity with the C library, refusals."""

import numpy as np
import pytest

import shardwatch
from c_library import CMotion, c_noise
from conftest import make_scene


@pytest.mark.parametrize("method", [0, 1])
def test_masks_equal_the_c_library(clib, method):
    scene = make_scene(frames=40)
    h, w = scene[0][0].shape
    c = CMotion(clib, w, h, method)
    masks = []
    with shardwatch.MotionDetector(w, h, shardwatch.MotionConfig(w, h, method=method)) as d:
        for grey, _, _, ns in scene:
            mask = d.apply(grey, ns)
            assert mask.shape == (h, w) and mask.dtype == np.uint8
            np.testing.assert_array_equal(mask, c.apply(grey, ns))
            masks.append(mask)
        assert d.is_warm
        assert d.background.shape == (h, w)
    c.close()
    moving = np.array([m.any() for m in masks[10:]])
    assert moving.all()  # the scene's boxes are seen once the warm-up is over


@pytest.mark.parametrize("shape,sigma", [((120, 160), 0.0), ((120, 160), 3.0), ((61, 97), 7.5),
                                         ((3, 3), 2.0), ((2, 50), 2.0)])
def test_noise_estimate_equals_the_c_library(clib, shape, sigma):
    rng = np.random.default_rng(4)
    grey = np.clip(rng.normal(128, sigma, shape) + np.arange(shape[1]) * 0.3, 0, 255).astype(np.uint8)
    q16 = shardwatch.noise_estimate(grey)
    assert q16 == c_noise(clib, grey)
    assert shardwatch.noise_estimate(np.asfortranarray(grey)) == q16
    if min(shape) >= 20 and sigma > 0:  # the estimate is near the true sigma
        assert q16 / 65536 == pytest.approx(sigma, rel=0.2)


def test_settings_and_refusals():
    cfg = shardwatch.MotionConfig(160, 120, gain=8)
    assert cfg.gain == 8 and cfg != shardwatch.MotionConfig(160, 120)
    with pytest.raises(TypeError, match="unknown motion setting 'gian'"):
        shardwatch.MotionDetector(160, 120, gian=8)
    with pytest.raises(ValueError, match="shardwatch_motion_create"):
        shardwatch.MotionDetector(160, 120, gain=3)
    with pytest.raises(ValueError, match="shardwatch_motion_create"):
        shardwatch.MotionDetector(160, 120, method=2)
    with pytest.raises(ValueError, match="shardwatch_motion_create"):
        shardwatch.MotionDetector(0, 120)
    d = shardwatch.MotionDetector(160, 120, cfg)
    with pytest.raises(TypeError, match="dtype uint8"):
        d.apply(np.zeros((120, 160), np.float32), 1)
    with pytest.raises(ValueError, match="expected 160 x 120"):
        d.apply(np.zeros((160, 120), np.uint8), 1)
    d.close()
    with pytest.raises(ValueError, match="closed"):
        d.apply(np.zeros((120, 160), np.uint8), 1)
    with pytest.raises(ValueError, match="2 dimensions|dimensions"):
        shardwatch.noise_estimate(np.zeros((4, 4, 3), np.uint8))
    with pytest.raises(TypeError, match="dtype uint8"):
        shardwatch.noise_estimate(np.zeros((4, 4), np.int32))
