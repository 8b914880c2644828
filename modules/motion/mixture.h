// The adaptive Gaussian mixture of shardwatch_motion (method 1, see motion.h
// for the model and its Q formats): its per-pixel state and frame kernel.
// motion.cpp owns the detector, the frame checks, the mask images and the
// clean-up; this part only turns a frame into the raw mask and the
// background estimate.
#ifndef SHARDWATCH_MOTION_MIXTURE_H
#define SHARDWATCH_MOTION_MIXTURE_H

#include <cstdint>

#include "shardwatch/motion.h"

namespace swmotion {

struct Mixture;

// State for width x height frames (sizes already checked) under config c
// (already validated); shadow: 1 - shadow_ratio in Q8, 0 for none (what the
// caller converted at creation). Null when memory runs out (the caller logs it).
Mixture *mixture_create(int32_t width, int32_t height, const shardwatch_motion_config &c,
                        uint16_t shadow);

// Accepts null.
void mixture_delete(Mixture *mx);

// Forgets the scene: the next frame is a first frame again.
void mixture_reset(Mixture *mx);

// One frame taken at now_ns: in, rows fs bytes apart; writes the raw mask
// (0 / 255 bytes, rows rs apart) and the background estimate (the heaviest
// mode's mean rounded to grey levels, rows bs apart). Integers only, no
// allocation.
void mixture_apply(Mixture *mx, const uint8_t *in, int32_t fs, uint64_t now_ns, uint8_t *raw,
                   int32_t rs, uint8_t *bg, int32_t bs);

// Whether the warm-up (warm_up_ms, and 8 frames at least) is over.
bool mixture_is_warm(const Mixture *mx);

} // namespace swmotion

#endif
