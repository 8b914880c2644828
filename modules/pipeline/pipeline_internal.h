// The pipeline's state, shared by pipeline.cpp and the built-in motion
// detector's part (pipeline_motion.cpp).
#ifndef SHARDWATCH_PIPELINE_INTERNAL_H
#define SHARDWATCH_PIPELINE_INTERNAL_H

#include <cstdint>
#include <vector>

#include "pipeline.h"

struct ix_image;

namespace swpipeline {

// A square closing of side 2 radius + 1 on a frame-sized mask, with its
// buffers made at creation.
struct Closing {
  int32_t width = 0, height = 0, radius = 0;
  std::vector<uint8_t> a, b;
  std::vector<int32_t> run;
};

// Closes the mask (nonzero = set; rows stride apart) in place; set pixels
// become 255.
void close_mask(Closing *c, uint8_t *mask, int32_t stride);

} // namespace swpipeline

struct shardwatch_pipeline {
  int32_t width = 0, height = 0;
  shardwatch_pipeline_config config{};
  shardwatch_tracker *tracker = nullptr;
  shardwatch_refine *refine = nullptr;
  ix_image *image = nullptr;  // the frame, copied from the host
  ix_image *motion = nullptr; // the frame's mask, closed; the tracker pads it
  swpipeline::Closing closing;
  void *detector = nullptr;           // the built-in motion detector (shardwatch_motion)
  ix_image *detector_frame = nullptr; // the frame as the detector takes it
  bool seeded = false;                // seed_background: the tracker has started
  std::vector<uint8_t> empty_mask;    // seed_background: the seeding frame's mask
  uint64_t time = 0;
  int64_t frames = 0;
};

namespace swpipeline {

// The built-in motion detector's part of creation, reset and deletion.
bool create_motion(shardwatch_pipeline *p);
void reset_motion(shardwatch_pipeline *p);
void delete_motion(shardwatch_pipeline *p);

// Runs one frame on a given mask and noise level (Q16).
int32_t run_frame(shardwatch_pipeline *p, const uint8_t *frame, int32_t stride,
                  const uint8_t *mask, int32_t mask_stride, int32_t noise, uint64_t time,
                  shardwatch_pipeline_frame *out);

bool check_frame(const shardwatch_pipeline *p, const uint8_t *frame, int32_t stride,
                 const char *what);

// Copies a host plane into an image of the pipeline (binary: nonzero -> 255)
// and sets its time.
bool copy_plane(ix_image *img, const uint8_t *src, int32_t stride, uint64_t time, bool binary);

} // namespace swpipeline

#endif
