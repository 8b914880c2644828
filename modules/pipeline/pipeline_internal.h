// The pipeline's state, shared by pipeline.cpp and the built-in motion
// detector's part (pipeline_motion.cpp).
#ifndef SHARDWATCH_PIPELINE_INTERNAL_H
#define SHARDWATCH_PIPELINE_INTERNAL_H

#include <cstdint>
#include <vector>

#include "pipeline.h"

struct ix_image;

namespace swpipeline {

// A square closing of side 2 radius + 1 on a frame-sized mask, on
// bit-packed rows (`words` 64-bit words a row) with `pad` clear rows above
// and below the frame; radius may change between frames up to pad. Buffers
// made at creation.
struct Closing {
  int32_t width = 0, height = 0, radius = 0, pad = 0, words = 0;
  int32_t prior = 0; // the radius made at creation
  std::vector<uint64_t> bits, tmp;
  uint64_t spread[256] = {}; // 8 bits -> 8 bytes of 0 or 255, in memory order
  bool little_endian = true; // packing reads 8 mask bytes as one word

  bool create(int32_t width, int32_t height, int32_t radius, int32_t max_radius);
};

// The frame's noise level measured as the spread of the frame around a
// running background of sample points `step` pixels apart (about 16384 of
// them), outside the motion mask. Buffers are made at creation.
struct NoiseMeter {
  int32_t width = 0, height = 0, step = 1, cols = 0, rows = 0;
  std::vector<uint16_t> background; // Q8 grey levels per sample point
  std::vector<int32_t> histogram;   // residuals of one frame
  int64_t frames = 0;
  int32_t level = 0; // Q16 grey levels, the last frame's

  bool create(int32_t width, int32_t height);
  void reset();
  // The frame's level, Q16 grey levels: `given` until the background has
  // seen a few frames (or when nearly all samples are moving), the measured
  // spread after. Learns the frame into the background.
  int32_t measure(const uint8_t *frame, int32_t stride, const uint8_t *mask, int32_t mask_stride,
                  int32_t given);
};

// The odd integer nearest to a Q8 value (ties up; 1 for values below 2).
int32_t nearest_odd_q8(int64_t v_q8);

// The default side of the square opening of the motion mask for a view
// (pipeline.h, the motion block).
int32_t default_open_size(int32_t width, int32_t height);

// Closes the mask (nonzero = set; rows stride apart) in place; set pixels
// become 255.
void close_mask(Closing *c, const uint8_t *in, int32_t in_stride, uint8_t *out, int32_t out_stride);

} // namespace swpipeline

struct shardwatch_pipeline {
  int32_t width = 0, height = 0;
  shardwatch_pipeline_config config{};
  shardwatch_tracker *tracker = nullptr;
  shardwatch_refine *refine = nullptr;
  ix_image *image = nullptr;  // the frame, copied from the host
  ix_image *motion = nullptr; // the frame's mask, closed; the tracker pads it
  swpipeline::Closing closing;
  swpipeline::NoiseMeter noise;       // measure_noise
  void *detector = nullptr;           // the built-in motion detector (shardwatch_motion)
  ix_image *detector_frame = nullptr; // the frame as the detector takes it
  bool seeded = false;                // seed_background: the tracker has started
  std::vector<uint8_t> empty_mask;    // seed_background: the seeding frame's mask
  // ENDED events of the ids a reset ended, given with the next frame's
  // events (reset has no output); `events` is that frame's combined list.
  std::vector<shardwatch_refine_event> ended_at_reset;
  std::vector<shardwatch_refine_event> events;
  uint64_t time = 0;
  int64_t frames = 0;
};

namespace swpipeline {

// The built-in motion detector's part of creation, reset and deletion.
bool create_motion(shardwatch_pipeline *p);
void reset_motion(shardwatch_pipeline *p);
void delete_motion(shardwatch_pipeline *p);

// Runs one frame on a given mask and noise level (Q16).
int32_t run_frame(shardwatch_pipeline *p, const uint8_t *frame, int32_t stride, const uint8_t *mask,
                  int32_t mask_stride, int32_t noise, uint64_t time,
                  shardwatch_pipeline_frame *out);

bool check_frame(const shardwatch_pipeline *p, const uint8_t *frame, int32_t stride,
                 const char *what);

// Copies a host plane into an image of the pipeline (binary: nonzero -> 255)
// and sets its time.
bool copy_plane(ix_image *img, const uint8_t *src, int32_t stride, uint64_t time, bool binary);

} // namespace swpipeline

#endif
