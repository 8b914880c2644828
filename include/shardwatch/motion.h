/*
 * shardwatch motion — the motion mask and noise level the tracker needs, made
 * from grey frames in integer arithmetic (no floating-point hardware needed).
 *
 * METHOD
 * Sigma-Delta background estimation (A. Manzanera, J. Richefeu, "A new motion
 * detection algorithm based on Sigma-Delta background estimation", Pattern
 * Recognition Letters 28(3), 2007), per pixel and in bytes:
 *  - background M: moves one grey level per frame toward the frame (a running
 *    median), only where the pixel is not motion once the warm-up is over;
 *  - spread V: rises one level on each frame where gain * |I - M| is above
 *    it and falls one level on every 4th frame where it is below, clamped to
 *    [min_threshold, max_threshold]: it settles where gain * |I - M| exceeds
 *    it on a fifth of the frames, 1.28 sigma * gain of the pixel's temporal
 *    noise (5.1 sigma for gain 4), and a pixel that spends more than a fifth
 *    of its time elsewhere (a flapping tape, a waving branch) learns to
 *    ignore the jump, the job a second mode does in a mixture model;
 *    a blinking pixel (its motion flag flipped about every third frame of
 *    late, as on a flicker or a swaying edge; the flag before shadow
 *    suppression, so a lasting shadow is no blink) rises 8
 *    levels a frame instead of one, so that it is learned within seconds;
 *  - motion where |I - M| > V;
 *  - a pixel that stays motion for absorb_ms is taken into the background
 *    (M = I): a stopped object disappears after that time, and not before.
 *    A young scene absorbs sooner: the time is a quarter of the scene's age
 *    (the time since the first frame, the warm-up at least) until that
 *    reaches absorb_ms, as a mixture learning at a 1 / n rate takes in what
 *    stood still for a large share of the little it has seen. The warm-up's
 *    hold rule (below) goes on until the scene is 4 warm-ups old (while the
 *    absorb time sits at the warm-up): a pixel that is motion on two frames
 *    in a row and whose value has held for a fifth of the frames since the
 *    first is absorbed then, which is a quarter of the scene's age when the
 *    value appeared, without the warm-up as the least time. So the ground
 *    a person of the first frames uncovers as the warm-up ends (the median
 *    below still shows the person there) is no ghost for the warm-up's
 *    whole absorb time, and what stops in these seconds goes as soon.
 *    The background it had before is kept: when the frame matches it again
 *    (the object left) it is the background at once, so a parked object
 *    that drives off leaves no ghost of itself for another absorb_ms.
 *  - a second background mode per pixel (level and weight, bytes) for what
 *    sways or flutters in front of the background: a level the pixel returns
 *    to on more than about an eighth of the frames (the background ratio of
 *    the adaptive-mixture methods) is learned, and a frame at that level is
 *    not motion while the pixel keeps alternating between its two levels
 *    (its motion flag went back to clear within the last 11 frames, so a
 *    post that sways about once a second is background for all of its
 *    sway); a frame the second mode matches does not raise the spread V, so
 *    the pixel stays able to see a person in front of the swaying thing.
 *    The weight learns at a slow rate (1/32 of what it lacks a hit, one
 *    level off on each frame that does not match it): the mode explains nothing before
 *    about 10 hits, so a passer-by's few frames do not teach the ground
 *    their level, and whoever comes next over it (or the same person
 *    turning back) is seen. Once the pixel stops alternating (a person
 *    standing where the level was learned) the mode explains nothing, and
 *    the person is absorbed only after absorb_ms. It learns faster over the
 *    first 32 frames, like the mixtures' 1 / n rate, so that what sways
 *    from the start is known within a few seconds.
 * Warm-up: the first frame is the background; during warm_up_ms (and at
 * least 8 frames) every pixel, motion or not, moves a quarter of the way
 * toward each frame, and 5 frames spread evenly over the warm-up (the first
 * one included) are kept. A warm-up pixel is motion only where it also
 * differs from every kept frame at least warm_up_ms / 4 old: the chasing
 * background trails a walker by the ground covered in the last frames, and
 * the kept frames show that ground uncovered. Two rules of the first
 * frames of an adaptive mixture (learning at 1 / (2 n) with the 0.9
 * background ratio, where a level seen before is a mode of its own) clear
 * more of the warm-up's mask: a pixel whose value has held (within its
 * threshold of the frame before) for at least a fifth of the frames since
 * the first is not motion (such a value weighs about the mixture's 10 %
 * background share), so the ground a person stood on in the first frame is
 * background one frame after they leave it; and a pixel that comes back to
 * a level it had left (it differs from the frame before but matches the
 * frame before that or a kept frame: a tape, a swaying bar) is not motion
 * for the rest of the warm-up. A walker's new ground, a value of one
 * frame, stays motion. When the warm-up ends the
 * background becomes their
 * per-pixel median: whoever walked through the first seconds leaves no ghost;
 * only what stayed in place for most of the warm-up is taken as background.
 * A second mode within the threshold of that median is replaced then (the
 * chasing background has taught it the true background where something
 * flutters from the first frame on): the kept frame farthest from the
 * median, where it is beyond the threshold, becomes the second mode, with a
 * weight of its share of the kept frames (255 / 5 a kept frame within the
 * threshold of it), and the pixel counts as alternating; the second mode
 * learns at its first frames' fast rate again for 32 frames. So the level
 * a tape flutters to is background from its first return after the
 * warm-up, not after the mode has been learned afresh.
 * The raw mask is then cleaned: an opening, an optional closing, and the
 * removal of pieces under min_area pixels (rectangles, 8-connected pieces).
 *
 * METHOD 1 (config.method 1): Zivkovic's adaptive Gaussian mixture
 * (Z. Zivkovic, "Improved adaptive Gaussian mixture model for background
 * subtraction", ICPR 2004; Z. Zivkovic, F. van der Heijden, "Efficient
 * adaptive density estimation per image pixel for the task of background
 * subtraction", Pattern Recognition Letters 27(7), 2006; the rules of
 * OpenCV's MOG2), grey, 4 modes per pixel kept sorted by weight, in
 * integers: weights Q0.16 (65535 ~ 1), means Q8.8 grey levels, variances
 * Q10.6 grey levels^2 (uint16 each), squared distances Q12.4 (a distance
 * over 45 grey levels counts as 45: every threshold is below 35). Per frame:
 *  - the learning rate alpha = max(1 / (2 n), dt / tau), at most 1/2, for
 *    the n-th frame since the first and dt the time since the one before:
 *    the published 1 / min(2 n, history) with the history tau / dt taken
 *    from the timestamps, tau = absorb_ms / ln(1 / 0.9) (so that a mode
 *    matched on every frame reaches 10 % of the weight, and is background,
 *    after absorb_ms: a stopped object is absorbed after about absorb_ms,
 *    5 % later with the prior below; OpenCV's history 500 is absorb_ms
 *    7530 at 7 fps); a young scene absorbs sooner, as with MOG2;
 *  - a mode matches the frame within 3 sigma (Tg 9), the first in weight
 *    order; the pixel is background where, before the match, a mode within
 *    4 sigma (Tb 16) has modes before it whose decayed weights sum to under
 *    0.9 (TB);
 *  - weights: (1 - alpha) w - alpha CT (CT 0.05, the complexity-reduction
 *    prior; a mode under alpha CT is dropped), plus alpha for the matched
 *    mode, whose mean and variance move by k = alpha / w of the way to the
 *    frame (variance clamped to [4, 75]; k by a Newton reciprocal); then
 *    the weights are brought back to a sum of 1 (times 2 - sum); without a
 *    match the lightest mode becomes the frame (weight alpha, variance 15;
 *    weight 1 in a pixel without modes: the first frame, not motion); the
 *    matched or new mode then moves up past the lighter ones, as in MOG2;
 *  - products that move a quantity by less than one unit a frame (alpha is
 *    about 1/660 at 7 fps) are rounded with an offset that walks a
 *    low-discrepancy sequence over the frames (one per frame for all
 *    pixels), so that they are exact in the mean instead of stalling (a
 *    signed step k d goes through k (d + 2^15) - k 2^15, both halves
 *    rounded with the same offset, so that neither leans either way);
 *  - shadows: a pixel that is not background but darker than a mode of the
 *    updated background set by at most 1 - shadow_ratio of its mean is not
 *    motion (OpenCV's grey rule);
 *  - the background estimate is the heaviest mode's mean, rounded;
 *  - is_warm: warm_up_ms (and 8 frames) after the first frame; the masks
 *    come from the first frame on. gain, min_threshold and max_threshold
 *    are not used.
 * The same clean-up follows.
 *
 * UNITS: grey levels are 0..255; times are milliseconds in the configuration
 * and the frame's uint64 nanosecond timestamp in apply.
 *
 * MEMORY: method 0, 17 bytes per pixel of state (background, spread,
 * stillness counter, flip count, background before absorption, second
 * mode's level and weight, raw mask, cleaned mask with a 2-pixel border, 5
 * warm-up frames, and for the warm-up and the young scene after it the
 * frames before and a held count), allocated by create; method 1, 27 bytes
 * per pixel (4 modes of 6 bytes, rows padded to 16 pixels, the background,
 * the raw and the cleaned mask) and two uint16 rows. The
 * clean-up writes into the cleaned mask with the image layer's
 * write-into-caller morphology and segmentation; their working memory (a
 * few rows per step, and 16 bytes per run of set pixels for the piece
 * removal) is kept from frame to frame and grows only on a frame that needs
 * more than any before. Nothing is allocated per frame after that.
 *
 * THREADS: a detector is used by one thread at a time; detectors share
 * nothing. The functions here take no locks.
 *
 * This header compiles as C99 and as C++.
 */
#ifndef SHARDWATCH_MOTION_H
#define SHARDWATCH_MOTION_H

#include <stdint.h>

#include "export.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ix_image; /* ix.h */

typedef struct shardwatch_motion shardwatch_motion;

/* Settings of a detector; shardwatch_motion_get_default_config gives the
 * defaults for a frame size. create copies the block and keeps no pointer. */
typedef struct shardwatch_motion_config {
  /* Time a pixel must stay motion before it becomes background, ms (10000:
   * a person waiting a few seconds stays foreground; a parked object is
   * gone after 10 s). Until the scene is 4 * absorb_ms old the time is a
   * quarter of its age as it goes, at least warm_up_ms (1 ns when that is
   * 0): a person who stops 8 s into the scene is absorbed after about
   * 2.3 s, as with MOG2 early in a clip (its 1 / (2 n) learning rate), and
   * until the scene is 4 * warm_up_ms old what holds still is absorbed
   * after a quarter of the age at which it stopped (0.5 s at 2 s), and
   * the tracker, which holds a still object for stationary_max once the
   * motion under it is gone, sees it as still. A time, not a frame count:
   * OpenCV's MOG2 with history 500 and background ratio 0.9 takes a still
   * object in after about 53 frames, 5.3 s at 10 fps but 7.5 s at 7 fps
   * and 2 s at 25 fps. A shorter absorb_ms is no gain for a tracker that
   * keeps still objects itself (shardwatch_param.stationary_max): measured
   * at 5000, PETS09-S2L1 lost about one MOTA and one IDF1 point (mean of
   * four sizes and start frames). 1 .. 86400000. */
  int32_t absorb_ms;
  /* Warm-up, ms (2000: people walking through the first frames have moved
   * on by the later samples); is_warm says 0 until it is over, the masks
   * until then are rough. 0 .. absorb_ms. */
  int32_t warm_up_ms;
  /* Spread gain: V moves toward gain * |I - M|; 1, 2, 4 or 8 (4). A larger
   * gain detects only larger differences. */
  int32_t gain;
  /* Least and greatest motion threshold, grey levels. Least: 0 (the
   * default) takes 2 sigma of shardwatch_noise_estimate on the first frame,
   * at least 2 (a fine random texture reads as noise there and raises this
   * floor); else 1 .. 255. Greatest: 255 (the default: a swaying edge may
   * need its whole jump); a lower cap keeps every pixel able to see a
   * difference of that size. min <= max. */
  int32_t min_threshold;
  int32_t max_threshold;
  /* Grey-level shadow suppression: a motion pixel darker than its background
   * M with I >= shadow_ratio * M is not motion (0: off; 0 < ratio < 1; 0.5
   * the default: a shadow that takes up to half of the light away, the
   * darkening bound the published adaptive-mixture detectors use, OpenCV's
   * MOG2 among them). A shadow still counts as motion for the model: the
   * background does not learn it until absorb_ms. Measured on PETS09-S2L1,
   * mean of eight inputs made from the video (sizes and start frames): off,
   * 0.5, 0.6, 0.7 and 0.8 gave MOTA 46.2, 50.5, 53.5, 53.9, 50.8 and IDF1
   * 48.2, 50.2, 50.0, 49.6, 45.8; the bound is not fitted to that view. */
  float shadow_ratio;
  /* Clean-up, in this order: opening with an open_size square (3; 1: none),
   * closing with a close_size square (1: none), removal of the 8-connected
   * pieces of fewer than min_area pixels (0: none). The opening treats the
   * outside as neutral (it does not eat pieces at the edge); the closing
   * counts the outside as clear (it does not grow pieces out of the edge).
   * Sizes 1 .. 255; min_area 0 .. width * height. */
  int32_t open_size;
  int32_t close_size;
  int32_t min_area;
  /* The model (see METHOD): 0, the Sigma-Delta model (the default); 1, the
   * adaptive Gaussian mixture, which uses absorb_ms, warm_up_ms,
   * shadow_ratio and the clean-up, and ignores gain, min_threshold and
   * max_threshold (still checked). */
  int32_t method;
} shardwatch_motion_config;

/* The defaults above for width x height frames (the sizes are kept for
 * future defaults that scale with the frame; today none does: the noise
 * floor is learned from the first frame, the rest are times and per-pixel
 * rules). Null out does nothing. */
SHARDWATCH_API void shardwatch_motion_get_default_config(int32_t width, int32_t height,
                                                         shardwatch_motion_config *out);

/* New detector for mono uint8 frames of width x height pixels (1 .. 65535
 * each, at most 2^28 pixels). Null config selects the defaults. Null (logged)
 * for a bad size, a setting out of range, or when memory runs out. */
SHARDWATCH_API shardwatch_motion *shardwatch_motion_create(int32_t width, int32_t height,
                                                           const shardwatch_motion_config *config);

/* Feeds one frame: a mono uint8 image of the detector's size at level 0 (its
 * frame position is ignored), frames in timestamp order. Returns the frame's
 * binary motion mask (frame size, position 0,0, the frame's timestamp), owned
 * by the detector and valid until the next apply, reset or delete. The
 * caller may change it (shardwatch_analyze pads it in place: the mask
 * already has a 2-pixel border, so that costs no allocation); the next apply
 * overwrites it. Null (logged, the detector unchanged) for a null detector, a
 * null frame, or a frame of another size, format, type or level. A timestamp
 * at or before the previous one counts as no time passed. */
SHARDWATCH_API struct ix_image *shardwatch_motion_apply(shardwatch_motion *m,
                                                        const struct ix_image *frame);

/* The current background estimate: mono uint8, frame size, position 0,0,
 * the last frame's timestamp; owned by the detector, valid until delete,
 * updated by apply; all 0 before the first frame. Null for null. */
SHARDWATCH_API const struct ix_image *shardwatch_motion_get_background(const shardwatch_motion *m);

/* 1 once the warm-up is over (the background estimate can be trusted), else
 * 0 (also for null). */
SHARDWATCH_API int32_t shardwatch_motion_is_warm(const shardwatch_motion *m);

/* Forgets the scene: the next frame starts a new warm-up. Null does nothing. */
SHARDWATCH_API void shardwatch_motion_reset(shardwatch_motion *m);

/* Accepts null. */
SHARDWATCH_API void shardwatch_motion_delete(shardwatch_motion *m);

/* Immerkaer's estimate of the sensor noise sigma of a mono uint8 image
 * (J. Immerkaer, "Fast Noise Variance Estimation", CVIU 64(2), 1996):
 * sqrt(pi / 2) / (6 (W - 2) (H - 2)) times the sum over the inner pixels of
 * |I * [1 -2 1; -2 4 -2; 1 -2 1]|, in Q16 grey levels (65536 = one grey
 * level), rounded down; the tracker's noise argument. 0 for an image under
 * 3 x 3 pixels; -1 (logged) for null or an image that is not mono uint8.
 * Integer only; the sum is exact in 64 bits. */
SHARDWATCH_API int32_t shardwatch_noise_estimate(const struct ix_image *grey);

#ifdef __cplusplus
}
#endif

#endif /* SHARDWATCH_MOTION_H */
