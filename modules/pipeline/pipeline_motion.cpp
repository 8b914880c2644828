// The pipeline with its built-in motion detector. This build has no
// detector module yet: shardwatch_pipeline_process refuses every frame
// (logged) and hosts pass their own mask (shardwatch_pipeline_process_mask).
#include "ix.h"
#include "logger.h"
#include "pipeline_internal.h"

namespace swpipeline {

bool create_motion(shardwatch_pipeline *p) {
  p->detector = nullptr;
  return true;
}

void reset_motion(shardwatch_pipeline *) {}

void delete_motion(shardwatch_pipeline *) {}

} // namespace swpipeline

extern "C" int32_t shardwatch_pipeline_process(shardwatch_pipeline *p, const uint8_t *frame,
                                               int32_t stride, uint64_t time,
                                               shardwatch_pipeline_frame *out) {
  if (out != nullptr) {
    *out = shardwatch_pipeline_frame{};
  }
  if (!swpipeline::check_frame(p, frame, stride, "frame")) {
    return 0;
  }
  (void)time;
  LOGGER_EMIT(LOGGER_ERROR, "shardwatch_pipeline_process",
              "No built-in motion detector in this build; pass a mask "
              "(shardwatch_pipeline_process_mask).");
  return 0;
}
