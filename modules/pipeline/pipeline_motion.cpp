// The pipeline with its built-in motion detector (shardwatch/motion.h) and
// the library's noise estimate: shardwatch_pipeline_process.
#include <new>
#include <vector>

#include "ix.h"
#include "logger.h"
#include "pipeline_internal.h"
#include "shardwatch/motion.h"

namespace swpipeline {

// Stores both pointers in p before testing them, so after a false return p still holds whichever
// of the two was created.
bool create_motion(shardwatch_pipeline *p) {
  shardwatch_motion *m = shardwatch_motion_create(p->width, p->height, &p->config.motion);
  p->detector = m;
  p->detector_frame =
      ix_image_create(0, IX_FORMAT_MONO, IX_TYPE_UINT8, static_cast<uint32_t>(p->width),
                      static_cast<uint32_t>(p->height), 0);
  return m != nullptr && p->detector_frame != nullptr;
}

// Clearing seeded makes shardwatch_pipeline_process wait for a warm background and seed the
// tracker again, if seed_background is set.
void reset_motion(shardwatch_pipeline *p) {
  shardwatch_motion_reset(static_cast<shardwatch_motion *>(p->detector));
  p->seeded = false;
}

void delete_motion(shardwatch_pipeline *p) {
  shardwatch_motion_delete(static_cast<shardwatch_motion *>(p->detector));
  ix_image_delete(p->detector_frame);
  p->detector = nullptr;
  p->detector_frame = nullptr;
}

} // namespace swpipeline

extern "C" int32_t shardwatch_pipeline_process(shardwatch_pipeline *p, const uint8_t *frame,
                                               int32_t stride, uint64_t time,
                                               shardwatch_pipeline_frame *out) {
  // Cleared before any check, so a refused or warm-up frame leaves an empty result instead of the
  // caller's old values.
  if (out != nullptr) {
    *out = shardwatch_pipeline_frame{};
  }
  if (!swpipeline::check_frame(p, frame, stride, "frame")) {
    return 0;
  }
  // The first frame may carry any time; after that an equal time is refused as well as an earlier
  // one.
  if (p->frames > 0 && time <= p->time) {
    LOGGER_EMIT(LOGGER_ERROR, "shardwatch_pipeline_process",
                "Frame time does not increase; frame refused.");
    return 0;
  }
  if (!swpipeline::copy_plane(p->detector_frame, frame, stride, time, false)) {
    return 0;
  }
  ix_image *mask =
      shardwatch_motion_apply(static_cast<shardwatch_motion *>(p->detector), p->detector_frame);
  const int32_t noise = shardwatch_noise_estimate(p->detector_frame);
  auto *detector = static_cast<shardwatch_motion *>(p->detector);
  if (p->config.seed_background != 0 && !p->seeded) {
    // During warm-up a frame with a mask returns 1 although the tracker has not run, so 1 with an
    // empty out is normal here.
    if (mask == nullptr || shardwatch_motion_is_warm(detector) == 0) {
      return mask != nullptr ? 1 : 0; // the tracker waits for the background
    }
    // The detector's background as the tracker's first frame, just before
    // this one, with nothing moving.
    const ix_image *bg = shardwatch_motion_get_background(detector);
    int32_t bg_stride = 0;
    const uint8_t *bg_px = bg != nullptr ? ix_image_read_pixels_c(bg, 0, &bg_stride) : nullptr;
    // time is unsigned: at 0, time - 1 would wrap to the largest value. Seeding is then skipped
    // for good, as seeded is set either way.
    if (bg_px != nullptr && time > 0) {
      std::vector<uint8_t> &empty = p->empty_mask;
      empty.assign(static_cast<size_t>(p->width) * static_cast<size_t>(p->height), 0);
      // On the seeding call the tracker runs twice: for time 1000, the background goes in at 999
      // with its result dropped, then the real frame at 1000.
      swpipeline::run_frame(p, bg_px, bg_stride, empty.data(), p->width, noise, time - 1, nullptr);
    }
    p->seeded = true;
  }
  int32_t mask_stride = 0;
  const uint8_t *mask_px =
      mask != nullptr ? ix_image_read_pixels_c(mask, 0, &mask_stride) : nullptr;
  if (mask_px == nullptr || noise < 0) {
    return 0; // refused and logged by the detector
  }
  return swpipeline::run_frame(p, frame, stride, mask_px, mask_stride, noise, time, out);
}
